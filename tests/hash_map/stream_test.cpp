// SPDX-License-Identifier: MIT
// Saving maps to streams and reading them back: the same pairs, packed, with nothing rebuilt;
// streams that are damaged, foreign or of another type refused with vesk_stream_error and the
// target left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "forged_streams.h"
#include "test_access.h"
#include "vesk_hash_map_view.h"

namespace {

using int_map = vesk_hash_map<std::uint64_t, std::uint32_t>;
using string_map = vesk_hash_map<std::string, std::int32_t>;

template <class Map>
std::string saved(const Map& m) {
    std::ostringstream out(std::ios::binary);
    vesk_save(m, out);
    return out.str();
}

int_map int_map_of(std::uint64_t n) {
    int_map m;
    for (std::uint64_t i = 0; i < n; ++i) m[i * 0x9e3779b97f4a7c15ULL] = static_cast<std::uint32_t>(i);
    m.pack();
    return m;
}

template <class Key>
Key key_of(int i) {
    if constexpr (std::is_same_v<Key, std::string>) {
        return std::to_string(i);
    } else {
        return static_cast<Key>(i);
    }
}

template <class Map>
std::unordered_map<typename Map::key_type, typename Map::mapped_type> reference_of(const Map& m) {
    return {m.begin(), m.end()};
}

// A map read back holds the same pairs, is packed, and was not rebuilt: its pairs come in
// the writer's order, the order of the writer's function.
template <class Map>
void expect_round_trip(const Map& m) {
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    vesk_save(m, stream);
    Map loaded;
    vesk_load(loaded, stream);
    EXPECT_TRUE(holds_exactly(loaded, reference_of(m)));
    EXPECT_TRUE(vesk_hash_map_inspector::slack(loaded).empty());
    EXPECT_EQ(vesk_hash_map_inspector::covered(loaded), m.size());
    if (vesk_hash_map_inspector::slack(m).empty() && vesk_hash_map_inspector::covered(m) == m.size()) {
        EXPECT_TRUE(std::equal(m.begin(), m.end(), loaded.begin(), loaded.end()));
    }
    EXPECT_EQ(stream.peek(), std::char_traits<char>::eof()) << "the reader stops at the map's last byte";
}

TEST(StreamRoundTrip, IntegerPairsOfEverySizeAndState) {
    for (const std::uint64_t n : {0u, 1u, 11u, 5000u}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        int_map m = int_map_of(n);
        expect_round_trip(m);
        // Not packed: pairs inserted since the rebuild, then pairs erased.
        for (std::uint64_t i = 0; i < 7; ++i) m[~i] = 7;
        expect_round_trip(m);
        if (n > 2) {
            m.erase(m.begin());
            m.erase(m.begin() + 1);
        }
        expect_round_trip(m);
    }
}

TEST(StreamRoundTrip, StringKeysIncludingEmptyAndLongOnes) {
    string_map m;
    m[""] = -1;
    m[std::string(70000, 'x')] = 70000;
    for (int i = 0; i < 3000; ++i) m["key-" + std::to_string(i)] = i;
    m.pack();
    expect_round_trip(m);
}

TEST(StreamRoundTrip, SavingAnUnpackedMapLeavesItAsItWas) {
    int_map m = int_map_of(1000);
    m[1] = 1;
    m.erase(m.begin());
    const map_state<int_map> before(m);
    saved(m);
    EXPECT_TRUE(map_state<int_map>(m) == before);
}

// What the target was told about its own rebuilds is its own, like its hasher: a stream holds
// no thread count, and a load must not reset the target's.
// A stream that cannot tell how many bytes it holds, such as a pipe, is read into an array
// that grows as the pairs arrive: enough pairs that it grows more than once, and every one
// arrives in the writer's order.
TEST(StreamRoundTrip, AStreamThatCannotSeek) {
    struct unseekable_buffer : std::streambuf {
        explicit unseekable_buffer(std::string bytes) : bytes_(std::move(bytes)) {
            setg(&bytes_[0], &bytes_[0], &bytes_[0] + bytes_.size());
        }
        std::string bytes_;
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    for (std::uint32_t i = 0; i < 600000; ++i) pairs.emplace_back(i * 0x9e3779b97f4a7c15ULL, i);
    const int_map m(pairs.begin(), pairs.end());
    unseekable_buffer buffer(saved(m));
    std::istream in(&buffer);
    int_map loaded;
    vesk_load(loaded, in);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), loaded.begin(), loaded.end()));
}

TEST(StreamRoundTrip, TheTargetKeepsItsBuildThreads) {
    const std::string bytes = saved(int_map_of(100));
    int_map target;
    target.set_build_threads(4);
    std::istringstream in(bytes, std::ios::binary);
    vesk_load(target, in);
    EXPECT_EQ(target.build_threads(), 4u);
}

TEST(StreamRoundTrip, MapsFollowOneAnotherInOneStream) {
    const int_map a = int_map_of(300), b = int_map_of(20);
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    vesk_save(a, stream);
    vesk_save(b, stream);
    int_map a2, b2;
    vesk_load(a2, stream);
    vesk_load(b2, stream);
    EXPECT_TRUE(a2 == a);
    EXPECT_TRUE(b2 == b);
}

// Streams committed by a 64-bit build, which every build, 32-bit included, must read.
// golden_500_strings.stream is of version 1, written before version 2 existed, and stays as it
// is: files written then must keep opening. The version-2 one must also be what this build
// writes for the same map, fingerprints included; after a deliberate format change (and a
// version bump), regenerate it with
//   VESK_WRITE_GOLDEN_STREAM=1 build/default/tests/hash_map/vesk_hash_map_stream_test --gtest_filter='Golden*'
std::string file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GoldenStream, VersionOneReadsInEveryBuild) {
    string_map m;
    for (int i = 0; i < 500; ++i) m["key-" + std::to_string(i)] = -i;
    std::istringstream golden_in(file_bytes(VESK_GOLDEN_STREAM), std::ios::binary);
    string_map loaded;
    vesk_load(loaded, golden_in);
    EXPECT_TRUE(holds_exactly(loaded, reference_of(m)));
}

TEST(GoldenStream, VersionTwoReadsInEveryBuildAndMatchesWhatThisBuildWrites) {
    vesk_fingerprinted_hash_map<std::string, std::string> m;
    for (int i = 0; i < 500; ++i) m["key-" + std::to_string(i)] = std::string(static_cast<std::size_t>(i % 7), 'v');
    m.pack();
    const std::string bytes = saved(m);
    if (std::getenv("VESK_WRITE_GOLDEN_STREAM") != nullptr)
        std::ofstream(VESK_GOLDEN_STREAM_V2, std::ios::binary) << bytes;
    const std::string golden = file_bytes(VESK_GOLDEN_STREAM_V2);
    EXPECT_EQ(golden, bytes);
    std::istringstream golden_in(golden, std::ios::binary);
    vesk_hash_map<std::string, std::string> loaded;
    vesk_load(loaded, golden_in);
    EXPECT_TRUE(holds_exactly(loaded, reference_of(m)));
}

// What a caller that picks its view's types from the file reads of a stream.
TEST(StreamKinds, NameTheVersionTypesAndFingerprints) {
    const std::pair<std::string, std::u16string> pair("a", u"b");
    const vesk_fingerprinted_hash_map<std::string, std::u16string> fingerprinted(&pair, &pair + 1);
    const struct {
        const char* what;
        std::string bytes;
        vesk_stream_kinds_t kinds;
    } cases[] = {
        {"integers", saved(int_map_of(20)), {2, 0x05000008, 0x05000004, false, 20}},
        {"strings with fingerprints", saved(fingerprinted), {2, 0x07000001, 0x07000002, true, 1}},
        {"version 1", file_bytes(VESK_GOLDEN_STREAM), {1, 0x07000001, 0x04000004, false, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const vesk_stream_kinds_t k = vesk_stream_kinds(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(k.version, c.kinds.version);
        EXPECT_EQ(k.key_tag, c.kinds.key_tag);
        EXPECT_EQ(k.mapped_tag, c.kinds.mapped_tag);
        EXPECT_EQ(k.fingerprints, c.kinds.fingerprints);
        EXPECT_EQ(k.count, c.kinds.count);
    }
    EXPECT_EQ(vesk_stream_tag<std::uint64_t>(), 0x05000008u);
    EXPECT_EQ(vesk_stream_tag<std::u32string>(), 0x07000004u);
    const std::string good = saved(int_map_of(20));
    EXPECT_THROW(vesk_stream_kinds(good.data(), 63), vesk_stream_error);
    std::string damaged = good;
    damaged[20] ^= 1;
    EXPECT_THROW(vesk_stream_kinds(damaged.data(), damaged.size()), vesk_stream_error);
}

// The trailer's checksum, made right again after a deliberate change.
void reseal_trailer(std::string& bytes) {
    vesk_detail::stream_checksum sum;
    sum.add(bytes.data(), bytes.size() - sizeof(std::uint64_t));
    const std::uint64_t trailer = sum.value();
    std::memcpy(&bytes[bytes.size() - sizeof trailer], &trailer, sizeof trailer);
}

// --- Streams that are not what the target can hold. The target has pairs of its own, which
// must survive every refusal.

class Refused : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { good_ = new std::string(saved(int_map_of(2000))); }
    static void TearDownTestSuite() { delete good_; }

    template <class Map = int_map>
    static void expect_refused(const std::string& bytes) {
        Map target;
        for (int i = 0; i < 50; ++i) target[key_of<typename Map::key_type>(i)] = {};
        const auto before = reference_of(target);
        std::istringstream in(bytes, std::ios::binary);
        EXPECT_THROW(vesk_load(target, in), vesk_stream_error);
        EXPECT_TRUE(holds_exactly(target, before));
    }

    // The header's own checksum, made right again after a deliberate change.
    static void reseal_header(std::string& bytes) {
        vesk_detail::stream_header h;
        std::memcpy(&h, bytes.data(), sizeof h);
        h.header_checksum = vesk_detail::header_checksum(h);
        std::memcpy(&bytes[0], &h, sizeof h);
    }

    static std::string* good_;
};

std::string* Refused::good_ = nullptr;

TEST_F(Refused, EveryTruncation) {
    for (std::size_t size = 0; size < good_->size(); size += (size < 200 ? 1 : 997)) {
        SCOPED_TRACE(size);
        expect_refused(good_->substr(0, size));
    }
    expect_refused(good_->substr(0, good_->size() - 1));
}

TEST_F(Refused, SingleBitFlips) {
    for (std::size_t bit = 0; bit < 8 * good_->size(); bit += (bit < 8 * 64 ? 1 : 101)) {
        SCOPED_TRACE(testing::Message() << "bit " << bit);
        std::string bytes = *good_;
        bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
        expect_refused(bytes);
    }
}

TEST_F(Refused, ForeignHeaders) {
    using header = vesk_detail::stream_header;
    struct {
        const char* what;
        void (*change)(header&);
    } const cases[] = {
        {"next format version", [](header& h) { ++h.version; }},
        {"other byte order", [](header& h) { h.byte_order = 0x04030201; }},
        {"one pair more", [](header& h) { ++h.count; }},
        {"no pairs, but a function", [](header& h) { h.count = 0; }},
        {"pairs longer than the stream", [](header& h) { h.pair_bytes += 12; }},
        {"lengths whose sum wraps", [](header& h) { h.image_bytes = ~std::uint64_t{0} - h.pair_bytes; }},
        {"a count beyond any map", [](header& h) { h.count = std::uint64_t{1} << 40; }},
        // A size the machine could hold but the stream does not: refused when the bytes run
        // out, without first allocating and clearing what the header claims.
        {"a function image of 16 GiB", [](header& h) { h.image_bytes = std::uint64_t{1} << 34; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = *good_;
        header h;
        std::memcpy(&h, bytes.data(), sizeof h);
        c.change(h);
        std::memcpy(&bytes[0], &h, sizeof h);
        reseal_header(bytes);
        expect_refused(bytes);
    }
    expect_refused("");
    expect_refused("not a map at all, but long enough to fill a header of sixty-four bytes......");
}

TEST_F(Refused, AnotherKeyOrMappedType) {
    expect_refused<vesk_hash_map<std::int64_t, std::uint32_t>>(*good_);
    expect_refused<vesk_hash_map<std::uint64_t, std::int32_t>>(*good_);
    expect_refused<vesk_hash_map<std::uint32_t, std::uint32_t>>(*good_);
    expect_refused<vesk_hash_map<std::uint64_t, float>>(*good_);
    expect_refused<vesk_hash_map<std::string, std::uint32_t>>(*good_);
}

// Streams made to pass every checksum, with the pairs rearranged: each would leave a pair that
// no lookup finds, or a key stored twice, so they are refused as damaged streams are.
TEST_F(Refused, PairsAwayFromTheirPositionsThoughTheChecksumsMatch) {
    vesk_detail::stream_header h;
    std::memcpy(&h, good_->data(), sizeof h);
    const std::size_t record = static_cast<std::size_t>(h.pair_bytes / h.count);
    const std::size_t pairs = sizeof h + static_cast<std::size_t>(h.image_bytes);
    const struct {
        const char* what;
        std::size_t from, to;  // the record at from is written over the one at to
        bool swap;
    } cases[] = {
        {"the first two pairs swapped", 0, 1, true},
        {"the last two pairs swapped", static_cast<std::size_t>(h.count) - 2, static_cast<std::size_t>(h.count) - 1,
         true},
        {"pairs of two blocks swapped", 3, 1500, true},
        {"a key stored twice", 7, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = *good_;
        char* const from = &bytes[pairs + c.from * record];
        char* const to = &bytes[pairs + c.to * record];
        if (c.swap) {
            std::swap_ranges(from, from + record, to);
        } else {
            std::memcpy(to, from, record);
        }
        reseal_trailer(bytes);
        expect_refused(bytes);
    }
}

TEST_F(Refused, AStreamThatFailsMidway) {
    struct failing_buffer : std::streambuf {
        explicit failing_buffer(std::string bytes) : bytes_(std::move(bytes)) {
            setg(&bytes_[0], &bytes_[0], &bytes_[0] + bytes_.size() / 2);
        }
        int_type underflow() override { throw std::ios_base::failure("device error"); }
        std::string bytes_;
    } buffer(*good_);
    std::istream in(&buffer);
    int_map target = int_map_of(10);
    const auto before = reference_of(target);
    EXPECT_THROW(vesk_load(target, in), vesk_stream_error);
    EXPECT_TRUE(holds_exactly(target, before));
}

// An allocator that refuses any block of more than 16 MiB, so that a load which allocates what
// a header claims fails with std::bad_alloc where one that allocates what arrives does not.
template <class T>
struct small_blocks {
    using value_type = T;
    small_blocks() = default;
    template <class U>
    small_blocks(const small_blocks<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > (std::size_t{1} << 24) / sizeof(T)) throw std::bad_alloc();
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    friend bool operator==(const small_blocks&, const small_blocks&) { return true; }
    friend bool operator!=(const small_blocks&, const small_blocks&) { return false; }
};

// A string key whose stored length says 2^30 characters, with pair lengths to match, in a
// stream that ends long before them: refused when the bytes run out, as an image that claims
// more than the stream holds is, without first allocating the characters the record claims.
TEST(StreamRefused, AKeyLongerThanTheStream) {
    using capped_string = std::basic_string<char, std::char_traits<char>, small_blocks<char>>;
    using capped_map = vesk_hash_map<capped_string, std::int32_t>;
    capped_map m;
    for (int i = 0; i < 20; ++i) m[capped_string(std::to_string(i).c_str())] = i;
    m.pack();
    std::ostringstream out(std::ios::binary);
    vesk_save(m, out);
    std::string bytes = out.str();
    vesk_detail::stream_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const std::uint32_t claimed = std::uint32_t{1} << 30;
    h.pair_bytes += claimed;
    h.header_checksum = vesk_detail::header_checksum(h);
    std::memcpy(&bytes[0], &h, sizeof h);
    std::memcpy(&bytes[sizeof h + h.image_bytes], &claimed, sizeof claimed);

    capped_map target;
    target[capped_string("kept")] = 1;
    std::istringstream in(bytes, std::ios::binary);
    EXPECT_THROW(vesk_load(target, in), vesk_stream_error);
    EXPECT_EQ(target.size(), 1u);
    EXPECT_EQ(target.at("kept"), 1);
}

// A stream told to throw on failure reports the early end as any other stream does.
TEST_F(Refused, ATruncationInAStreamThatThrowsOnFailure) {
    for (const std::size_t size : {std::size_t{10}, std::size_t{64}, good_->size() / 2, good_->size() - 1}) {
        SCOPED_TRACE(size);
        int_map target = int_map_of(10);
        const auto before = reference_of(target);
        std::istringstream in(good_->substr(0, size), std::ios::binary);
        in.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
        EXPECT_THROW(vesk_load(target, in), vesk_stream_error);
        EXPECT_TRUE(holds_exactly(target, before));
    }
}

TEST(StreamSave, AFailingStreamThrows) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    EXPECT_THROW(vesk_save(int_map_of(10), out), std::ios_base::failure);
}

// Bytes in an 8-byte aligned heap block of their size rounded up to a word, so that the
// address sanitizer sees a read past them and a view accepts their address.
struct aligned_bytes {
    std::size_t size;
    std::unique_ptr<std::uint64_t[]> words;
    explicit aligned_bytes(const std::string& bytes)
        : size(bytes.size()), words(new std::uint64_t[(bytes.size() + 7) / 8]()) {
        std::memcpy(words.get(), bytes.data(), bytes.size());
    }
    const void* data() const { return words.get(); }
};

// Image lengths of 2^64 - 8 and up make image_bytes + pair_bytes + 8 wrap to about pair_bytes:
// a reader that believed the sum would take the bytes after the header for an image of
// 2^64 - 8 bytes (2^32 - 8 in a 32-bit build), and read its header past the end of the bytes,
// or, in a 32-bit build, open the forged image and query far outside them. Both the load and
// the view must refuse the header, before any length is used.
TEST_F(Refused, LengthsWhoseSumWrapsPastTheLargestSize) {
    ASSERT_EQ(forged::image_length({33638, 33638, 65520, 31079}), (std::uint64_t{1} << 32) - 8);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an image of 2^64 - 8 bytes over one pair", forged::wrapping_lengths_over_one_pair(0)},
        {"an image of 2^64 - 7 bytes over one pair", forged::wrapping_lengths_over_one_pair(1)},
        {"an image of 2^64 - 1 bytes over one pair", forged::wrapping_lengths_over_one_pair(7)},
        {"an image of 2^64 - 8 bytes over a forged image of 2^32 - 8", forged::wrapping_lengths_over_a_forged_image()},
    };
    using map_type = vesk_hash_map<std::uint64_t, std::int32_t>;
    using view_type = vesk_hash_map_view<std::uint64_t, std::int32_t>;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused<map_type>(c.bytes);
        const aligned_bytes bytes(c.bytes);
        EXPECT_THROW(view_type(bytes.data(), bytes.size), vesk_stream_error);
    }
}

// A count of 2^32 - 1 pairs, and a function over as many keys, in a stream of 256 bytes:
// refused when the pairs run out, having allocated no more than the bytes that arrived call
// for. The allocator refuses blocks over 16 MiB, where the whole claim is 8 GiB (and more than
// a 32-bit build can hold, which refuses the count at once).
TEST(StreamRefused, ACountOfPairsBeyondTheStream) {
    using capped_map = vesk_hash_map<std::uint8_t, std::uint8_t, std::hash<std::uint8_t>, std::equal_to<std::uint8_t>,
                                     small_blocks<std::pair<std::uint8_t, std::uint8_t>>>;
    const std::string bytes = forged::count_beyond_its_bytes<std::uint8_t, std::uint8_t>();
    ASSERT_EQ(bytes.size(), 256u);
    const vesk_detail::stream_header& h = *reinterpret_cast<const vesk_detail::stream_header*>(bytes.data());
    const aligned_bytes image(bytes.substr(sizeof h));
    vesk_t* const f = vesk_deserialize(image.data(), image.size, 0);
    ASSERT_NE(f, nullptr) << "the function is sound: only the count is refused";
    EXPECT_EQ(vesk_size(f), UINT32_MAX);
    vesk_destroy(f);

    capped_map target;
    target[1] = 2;
    std::istringstream in(bytes, std::ios::binary);
    EXPECT_THROW(vesk_load(target, in), vesk_stream_error);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target.at(1), 2);
}

// A bool holds 0 or 1, and reading any other byte as one is undefined (at -O2 it may compare
// unequal to both true and false). A stream forged with a 7 there, checksums made right, is
// refused by the load, and the view, which does not read the pairs when it opens, refuses to
// return the pair. at is the offset of the bool in the first record.
template <class Key, class Data>
void expect_bool_byte_refused(const std::vector<std::pair<Key, Data>>& pairs, std::size_t at) {
    vesk_hash_map<Key, Data> m(pairs.begin(), pairs.end());
    m.pack();
    std::string bytes = saved(m);
    vesk_hash_map<Key, Data> loaded;
    std::istringstream clean(bytes, std::ios::binary);
    vesk_load(loaded, clean);
    EXPECT_TRUE(loaded == m) << "the stream as saved loads";
    vesk_detail::stream_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    bytes[sizeof h + static_cast<std::size_t>(h.image_bytes) + at] = 7;
    reseal_trailer(bytes);

    vesk_hash_map<Key, Data> target(pairs.begin(), pairs.end());
    std::istringstream in(bytes, std::ios::binary);
    EXPECT_THROW(vesk_load(target, in), vesk_stream_error);
    EXPECT_TRUE(target == m);

    const aligned_bytes stored(bytes);
    const vesk_hash_map_view<Key, Data> view(stored.data(), stored.size);
    EXPECT_THROW(*view.begin(), vesk_stream_error);
    if (at >= sizeof(Key)) {
        EXPECT_THROW(view.at(m.begin()->first), vesk_stream_error);
    }
}

TEST_F(Refused, BoolBytesOtherThanZeroAndOne) {
    {
        SCOPED_TRACE("a bool value");
        expect_bool_byte_refused<std::uint32_t, bool>({{1, true}, {2, false}, {3, true}}, sizeof(std::uint32_t));
    }
    {
        SCOPED_TRACE("a bool key");
        expect_bool_byte_refused<bool, std::uint32_t>({{true, 1}, {false, 2}}, 0);
    }
    {
        SCOPED_TRACE("the last bool of an array");
        using flags = std::array<bool, 3>;
        expect_bool_byte_refused<std::uint16_t, flags>({{1, {true, false, true}}, {2, {false, false, true}}},
                                                       sizeof(std::uint16_t) + 2);
    }
}

}  // namespace
