// SPDX-License-Identifier: MIT
// Saving and opening functions: images that round-trip in both modes, argument errors, the
// committed golden image, and damaged images, which a copying open refuses and a borrowed
// open answers below n without reading outside the image. Functions of one-byte pilots (format
// version 3), of wide pilots (version 4, from its golden image), of coded pilots (version 5, from
// committed images) and of line-coded pilots (version 6) are all tested.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "detail/settings.h"
#include "function_ptr.h"
#include "reseal.h"
#include "vesk.h"

namespace {

using vesk_test::load32;
using vesk_test::load64;
using vesk_test::store16;
using vesk_test::store32;
using vesk_test::store64;

// n keys of key_len bytes back to back; key i holds i * odd constant, then a fixed pattern.
struct key_set {
    std::uint32_t key_len, n;
    std::vector<unsigned char> bytes;

    key_set(std::uint32_t len, std::uint32_t count) : key_len(len), n(count), bytes(std::size_t{len} * count) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t v = i * 0x9e3779b97f4a7c15ULL;
            for (std::uint32_t b = 0; b < len; ++b) key(i)[b] = static_cast<unsigned char>(b < 8 ? v >> (8 * b) : b);
        }
    }
    const unsigned char* key(std::uint32_t i) const { return bytes.data() + std::size_t{i} * key_len; }
    unsigned char* key(std::uint32_t i) { return bytes.data() + std::size_t{i} * key_len; }

    function_ptr build(vesk_tradeoff_t tradeoff = VESK_BALANCED) const {
        vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(bytes.data(), key_len, 0, key_len, n);
        vesk_config_t* cfg = vesk_config_new(src);
        vesk_config_set_tradeoff(cfg, tradeoff);
        function_ptr f(vesk_new(cfg));
        vesk_config_destroy(cfg);
        vesk_io_struct_vector_adapter_destroy(src);
        EXPECT_NE(f, nullptr);
        return f;
    }
};

// An image in a heap block of exactly its size and 8-byte aligned, so that the address
// sanitizer catches any read outside it and a borrowed open accepts it.
struct image {
    std::size_t size = 0;
    std::unique_ptr<std::uint64_t[]> words;

    explicit image(std::size_t bytes) : size(bytes), words(new std::uint64_t[(bytes + 7) / 8]()) {}
    unsigned char* data() { return reinterpret_cast<unsigned char*>(words.get()); }
    std::vector<unsigned char> bytes() { return {data(), data() + size}; }
};

image save(const vesk_t* f) {
    image img(vesk_serialized_size(f));
    EXPECT_EQ(vesk_serialize(f, img.data(), img.size), img.size);
    return img;
}

image copy_of(const std::vector<unsigned char>& bytes) {
    image img(bytes.size());
    if (!bytes.empty()) std::memcpy(img.data(), bytes.data(), bytes.size());
    return img;
}

enum class mode : unsigned { copy = 0, borrow = VESK_BORROW };

// Opens img and returns the function with errno through err.
function_ptr open(image& img, mode m, int* err = nullptr) {
    errno = 0;
    function_ptr f(vesk_deserialize(img.data(), img.size, static_cast<unsigned>(m)));
    if (err != nullptr) *err = errno;
    return f;
}

// Every key of s gets the same position from opened as from built.
void expect_same_positions(const vesk_t* built, const vesk_t* opened, const key_set& s) {
    ASSERT_NE(opened, nullptr);
    ASSERT_EQ(vesk_size(opened), s.n);
    for (std::uint32_t i = 0; i < s.n; ++i) {
        ASSERT_EQ(vesk_search(opened, s.key(i), s.key_len), vesk_search(built, s.key(i), s.key_len)) << "key " << i;
    }
}

// Header offsets, as docs/image.md gives them; version 5 adds the low-part widths and two
// section lengths after the 96 bytes of the others, version 6 the buckets per line in their
// place and three lengths.
constexpr std::size_t kVersionAt = 8, kByteOrderAt = 12, kLengthAt = 16, kNAt = 44, kPartitionsAt = 48, kBucketsAt = 52,
                      kSpareAt = 56, kPilotBitsAt = 60, kSectionsAt = 64, kHeaderBytes = 96, kSegmentBytes = 64,
                      kLowWidthsAt = 96, kCodedSectionsAt = 112, kCodedHeaderBytes = 128, kLineHeaderBytes = 136;

std::size_t header_bytes(const std::vector<unsigned char>& image) {
    const std::uint32_t version = load32(&image[kVersionAt]);
    return version == 5 ? kCodedHeaderBytes : version == 6 ? kLineHeaderBytes : kHeaderBytes;
}

// The version a setting writes for a function of n keys: a function of none is always version 3.
std::uint32_t version_of(const vesk::detail::build_params& params, std::uint32_t n) {
    if (n == 0) return 3;
    if (params.coded) return 6;
    return params.pilot_bits != vesk::detail::kBytePilotBits ? 4 : 3;
}

TEST(RoundTrip, BothModesAnswerAsBuiltAndSaveTheSameBytes) {
    for (const vesk::detail::tradeoff_setting& setting : vesk::detail::kTradeoffSettings) {
        for (const std::uint32_t key_len : {4u, 8u, 24u}) {
            for (const std::uint32_t n : {0u, 1u, 10u, 8191u, 8192u, 100000u}) {
                SCOPED_TRACE(testing::Message() << setting.name << ", key length " << key_len << ", n = " << n);
                const key_set s(key_len, n);
                const function_ptr built = s.build(setting.tradeoff);
                image img = save(built.get());
                const std::uint32_t version = version_of(setting.params, n);
                EXPECT_EQ(load32(img.data() + kVersionAt), version);
                EXPECT_EQ(load32(img.data() + kPilotBitsAt) != 0, version != 3);
                for (const mode m : {mode::copy, mode::borrow}) {
                    SCOPED_TRACE(m == mode::copy ? "copy" : "borrow");
                    const function_ptr opened = open(img, m);
                    expect_same_positions(built.get(), opened.get(), s);
                    EXPECT_EQ(save(opened.get()).bytes(), img.bytes());
                }
            }
        }
    }
}

TEST(RoundTrip, ACopiedImageOutlivesItsBuffer) {
    const key_set s(8, 5000);
    const function_ptr built = s.build();
    function_ptr opened;
    {
        image img = save(built.get());
        opened = open(img, mode::copy);
    }
    expect_same_positions(built.get(), opened.get(), s);
}

TEST(Arguments, SerializeRefusesNullAndShortBuffersWritingNothing) {
    const key_set s(8, 100);
    const function_ptr f = s.build();
    const std::size_t size = vesk_serialized_size(f.get());
    EXPECT_EQ(vesk_serialized_size(nullptr), 0u);
    std::vector<unsigned char> buf(size + 1, 0xee);
    struct {
        const char* what;
        const vesk_t* f;
        void* buf;
        std::size_t size;
        int err;
    } const cases[] = {
        {"null function", nullptr, buf.data(), buf.size(), EINVAL},
        {"null buffer", f.get(), nullptr, size, EINVAL},
        {"one byte short", f.get(), buf.data(), size - 1, ERANGE},
        {"no room", f.get(), buf.data(), 0, ERANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(vesk_serialize(c.f, c.buf, c.size), 0u);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(buf, std::vector<unsigned char>(size + 1, 0xee));
    }
    EXPECT_EQ(vesk_serialize(f.get(), buf.data(), buf.size()), size);
    EXPECT_EQ(buf[size], 0xee);
}

TEST(Arguments, DeserializeRefusesNullUnknownFlagsAndMisalignedBorrows) {
    const key_set s(8, 100);
    const function_ptr f = s.build();
    image img = save(f.get());
    // The same image one byte into a buffer: fine to copy from, not to borrow.
    std::vector<std::uint64_t> shifted_words(img.size / 8 + 1);
    unsigned char* const shifted = reinterpret_cast<unsigned char*>(shifted_words.data()) + 1;
    std::memcpy(shifted, img.data(), img.size);
    struct {
        const char* what;
        const void* buf;
        unsigned flags;
    } const cases[] = {
        {"null buffer", nullptr, 0},
        {"null buffer, borrowed", nullptr, VESK_BORROW},
        {"unknown flag", img.data(), 2},
        {"misaligned borrow", shifted, VESK_BORROW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(vesk_deserialize(c.buf, img.size, c.flags), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    const function_ptr copied(vesk_deserialize(shifted, img.size, 0));
    expect_same_positions(f.get(), copied.get(), s);
}

std::vector<unsigned char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The committed images were written by a 64-bit build. Every build, 32-bit included, must open
// them and must write the same bytes for the same keys: the format is one for all word sizes,
// and the hash constants it pins have not changed. After a deliberate format change (and a
// version bump), regenerate them with
//   VESK_WRITE_GOLDEN_IMAGE=1 build/default/tests/src/vesk_image_test --gtest_filter='Golden*'
TEST(GoldenImage, OpensInEveryBuildAndMatchesWhatThisBuildWrites) {
    const struct {
        const char* path;
        vesk_tradeoff_t tradeoff;
        std::uint32_t version;
    } cases[] = {
        {VESK_GOLDEN_IMAGE, VESK_BALANCED, 3},
        {VESK_GOLDEN_LINE_IMAGE, VESK_COMPACT, 6},
    };
    const key_set s(8, 20000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const function_ptr built = s.build(c.tradeoff);
        image img = save(built.get());
        if (std::getenv("VESK_WRITE_GOLDEN_IMAGE") != nullptr) {
            std::ofstream(c.path, std::ios::binary)
                .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size));
        }
        const std::vector<unsigned char> golden = read_file(c.path);
        EXPECT_EQ(golden, img.bytes());
        EXPECT_EQ(load32(img.data() + kVersionAt), c.version);
        image golden_img = copy_of(golden);
        for (const mode m : {mode::copy, mode::borrow}) {
            const function_ptr opened = open(golden_img, m);
            expect_same_positions(built.get(), opened.get(), s);
        }
    }
}

// No setting writes 10-bit wide pilots (version 4) or coded pilots (version 5) any more, but
// their images stay readable: each committed one opens both ways, gives each of its keys a
// position of its own and saves the bytes it was opened from.
TEST(GoldenImage, EarlierVersionsStillOpen) {
    const struct {
        const char* path;
        std::uint32_t n, version;
    } cases[] = {
        {VESK_GOLDEN_WIDE_IMAGE, 10000, 4},
        {VESK_GOLDEN_CODED_IMAGE, 20000, 5},
        {VESK_DAMAGED_CODED_IMAGE, 9005, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const key_set s(8, c.n);
        const std::vector<unsigned char> golden = read_file(c.path);
        ASSERT_GE(golden.size(), kHeaderBytes);
        EXPECT_EQ(load32(&golden[kVersionAt]), c.version);
        image golden_img = copy_of(golden);
        for (const mode m : {mode::copy, mode::borrow}) {
            SCOPED_TRACE(m == mode::copy ? "copy" : "borrow");
            const function_ptr opened = open(golden_img, m);
            ASSERT_NE(opened, nullptr);
            ASSERT_EQ(vesk_size(opened.get()), s.n);
            std::vector<bool> seen(s.n);
            for (std::uint32_t i = 0; i < s.n; ++i) {
                const std::uint32_t pos = vesk_search(opened.get(), s.key(i), s.key_len);
                ASSERT_LT(pos, s.n);
                ASSERT_FALSE(seen[pos]) << "key " << i;
                seen[pos] = true;
            }
            EXPECT_EQ(save(opened.get()).bytes(), golden);
        }
    }
}

// --- Damaged images. Functions of several partitions, of one-byte, wide, coded and line-coded
// pilots, and one of no keys.

class Damaged : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new key_set(8, 10000);
        function_ptr f = keys_->build();
        image img = save(f.get());
        good_ = new std::vector<unsigned char>(img.bytes());
        // Of fewer keys than the others, so that its last low-part byte has bits to spare.
        coded_ = new std::vector<unsigned char>(read_file(VESK_DAMAGED_CODED_IMAGE));
        function_ptr l = key_set(8, 9005).build(VESK_COMPACT);
        image lined_img = save(l.get());
        lined_ = new std::vector<unsigned char>(lined_img.bytes());
        wide_ = new std::vector<unsigned char>(read_file(VESK_GOLDEN_WIDE_IMAGE));
        function_ptr empty = key_set(8, 0).build();
        image empty_img = save(empty.get());
        empty_ = new std::vector<unsigned char>(empty_img.bytes());
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete good_;
        delete wide_;
        delete coded_;
        delete lined_;
        delete empty_;
    }

    // A borrowed open of img either fails with EINVAL or gives a function whose every answer,
    // for the build keys and for others, is below its size; reads outside img are the
    // address sanitizer's to catch.
    static void expect_borrow_is_safe(image& img) {
        int err = 0;
        const function_ptr f = open(img, mode::borrow, &err);
        if (f == nullptr) {
            EXPECT_EQ(err, EINVAL);
            return;
        }
        const std::uint32_t n = vesk_size(f.get());
        for (std::uint32_t i = 0; i < keys_->n; i += 7) {
            ASSERT_LT(vesk_search(f.get(), keys_->key(i), keys_->key_len), std::max(n, 1u));
        }
        const char other[] = "a key of some other length";
        EXPECT_LT(vesk_search(f.get(), other, sizeof other), std::max(n, 1u));
    }

    static void expect_refused(image& img, mode m) {
        int err = 0;
        EXPECT_EQ(open(img, m, &err), nullptr);
        EXPECT_EQ(err, EINVAL);
    }

    // The bytes, copied into an image of their own, are refused by a copying and a borrowed open.
    static void expect_refused_in_both_modes(const std::vector<unsigned char>& bytes) {
        image img = copy_of(bytes);
        expect_refused(img, mode::copy);
        expect_refused(img, mode::borrow);
    }

    static key_set* keys_;
    static std::vector<unsigned char>* good_;
    static std::vector<unsigned char>* wide_;
    static std::vector<unsigned char>* coded_;
    static std::vector<unsigned char>* lined_;
    static std::vector<unsigned char>* empty_;

    static const char* kind(const std::vector<unsigned char>* whole) {
        return whole == wide_    ? ", wide pilots"
               : whole == coded_ ? ", coded pilots"
               : whole == lined_ ? ", line-coded pilots"
                                 : ", one-byte pilots";
    }
};

key_set* Damaged::keys_ = nullptr;
std::vector<unsigned char>* Damaged::good_ = nullptr;
std::vector<unsigned char>* Damaged::wide_ = nullptr;
std::vector<unsigned char>* Damaged::coded_ = nullptr;
std::vector<unsigned char>* Damaged::lined_ = nullptr;
std::vector<unsigned char>* Damaged::empty_ = nullptr;

TEST_F(Damaged, EveryTruncationOrExtensionIsRefused) {
    for (const std::vector<unsigned char>* whole : {good_, wide_, coded_, lined_, empty_}) {
        for (std::size_t size = 0; size < whole->size() + 16; size += (size < kHeaderBytes + 64 ? 1 : 61)) {
            if (size == whole->size()) continue;
            SCOPED_TRACE(testing::Message() << size << " of " << whole->size() << " bytes");
            std::vector<unsigned char> bytes(*whole);
            bytes.resize(size);
            expect_refused_in_both_modes(bytes);
        }
    }
}

TEST_F(Damaged, EverySingleBitFlipIsRefusedByACopyAndHarmlessBorrowed) {
    for (const std::vector<unsigned char>* whole : {good_, wide_, coded_, lined_, empty_}) {
        const std::size_t header = header_bytes(*whole);
        for (std::size_t bit = 0; bit < 8 * whole->size(); ++bit) {
            SCOPED_TRACE(testing::Message() << "bit " << bit << " of " << 8 * whole->size());
            std::vector<unsigned char> bytes(*whole);
            bytes[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            image img = copy_of(bytes);
            expect_refused(img, mode::copy);
            // A borrowed open skips the checksum but checks the segment table, since the
            // query's bucket index depends on it; elsewhere, a sample of the body.
            const std::size_t byte = bit / 8;
            if (byte >= header && byte < header + kSegmentBytes) {
                expect_refused(img, mode::borrow);
            } else if (byte < header || bit % 97 == 0) {
                expect_borrow_is_safe(img);
            }
        }
    }
}

// Header fields a borrowed open must check itself, since it trusts no checksum.
TEST_F(Damaged, ForeignHeadersAreRefusedInBothModes) {
    struct {
        const char* what;
        void (*damage)(std::vector<unsigned char>&);
    } const cases[] = {
        {"next format version", [](std::vector<unsigned char>& b) { ++b[kVersionAt]; }},
        {"format version 0", [](std::vector<unsigned char>& b) { std::memset(&b[kVersionAt], 0, 4); }},
        {"other byte order",
         [](std::vector<unsigned char>& b) { std::reverse(&b[kByteOrderAt], &b[kByteOrderAt + 4]); }},
        {"not an image", [](std::vector<unsigned char>& b) { b[0] = 'X'; }},
        {"length says 8 bytes more",
         [](std::vector<unsigned char>& b) { store64(&b[kLengthAt], load64(&b[kLengthAt]) + 8); }},
        // Two section lengths whose sum wraps to the true total.
        {"lengths whose sum overflows",
         [](std::vector<unsigned char>& b) {
             unsigned char* const pilots = &b[kSectionsAt + 16];
             unsigned char* const remap = &b[kSectionsAt + 24];
             store64(pilots, load64(pilots) + (std::uint64_t{1} << 63));
             store64(remap, load64(remap) + (std::uint64_t{1} << 63));
         }},
        {"a section length of 2^64 - 8",
         [](std::vector<unsigned char>& b) { store64(&b[kSectionsAt + 16], ~std::uint64_t{7}); }},
    };
    for (const std::vector<unsigned char>* whole : {good_, wide_, coded_, lined_}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << kind(whole));
            std::vector<unsigned char> bytes(*whole);
            c.damage(bytes);
            expect_refused_in_both_modes(bytes);
        }
    }
}

// The pilot width decides the length of the pilot section and how the query reads it, so a
// borrowed open checks it against the version and the section lengths. The wide image has
// 10-bit pilots; the coded image's widths of low parts size its pilot section.
TEST_F(Damaged, PilotWidthsAreCheckedInBothModes) {
    const auto set_width = [](std::uint32_t w) {
        return [w](std::vector<unsigned char>& b) { store32(&b[kPilotBitsAt], w); };
    };
    // The pilot section 8 bytes shorter and the remap 8 bytes longer: the total still matches.
    const auto shift_pilot_bytes = [](std::vector<unsigned char>& b) {
        store64(&b[kSectionsAt + 16], load64(&b[kSectionsAt + 16]) - 8);
        store64(&b[kSectionsAt + 24], load64(&b[kSectionsAt + 24]) + 8);
    };
    const auto set_version = [](std::uint32_t v) {
        return [v](std::vector<unsigned char>& b) { store32(&b[kVersionAt], v); };
    };
    // The widest low part of the coded image one bit wider, or 17 bits.
    const auto widen_low_part = [](std::uint8_t to) {
        return [to](std::vector<unsigned char>& b) {
            unsigned char* const widest = std::max_element(&b[kLowWidthsAt], &b[kLowWidthsAt + 16]);
            *widest = to == 0 ? static_cast<unsigned char>(*widest + 1) : to;
        };
    };
    const auto set_coded_length = [](int section, std::int64_t change) {
        return [section, change](std::vector<unsigned char>& b) {
            unsigned char* const at = &b[kCodedSectionsAt + 8 * section];
            store64(at, load64(at) + static_cast<std::uint64_t>(change));
        };
    };
    struct {
        const char* what;
        const std::vector<unsigned char>* whole;
        std::function<void(std::vector<unsigned char>&)> damage;
    } const cases[] = {
        {"version 3 with a width", good_, set_width(10)},
        {"version 4 with no width", good_, set_version(4)},
        {"version 3 over wide pilots", wide_, set_version(3)},
        {"width 8", wide_, set_width(8)},
        {"width 9 over 10-bit pilots", wide_, set_width(9)},
        {"width 11 over 10-bit pilots", wide_, set_width(11)},
        {"width 17", wide_, set_width(17)},
        {"width 2^31", wide_, set_width(1u << 31)},
        {"one-byte pilot section shifted", good_, shift_pilot_bytes},
        {"wide pilot section shifted", wide_, shift_pilot_bytes},
        {"version 5 over wide pilots", wide_, set_version(5)},
        {"version 4 over coded pilots", coded_, set_version(4)},
        {"version 3 over coded pilots", coded_, set_version(3)},
        {"coded pilots of width 10", coded_, set_width(10)},
        {"a low part one bit wider", coded_, widen_low_part(0)},
        {"a low part of 17 bits", coded_, widen_low_part(17)},
        {"coded pilot section shifted", coded_, shift_pilot_bytes},
        // Fewer bytes of high parts than one bit per bucket, and the samples' bytes moved to them.
        {"no high parts", coded_,
         [&](std::vector<unsigned char>& b) {
             const std::uint64_t high = load64(&b[kCodedSectionsAt]);
             set_coded_length(0, -static_cast<std::int64_t>(high))(b);
             set_coded_length(1, static_cast<std::int64_t>(high))(b);
         }},
        {"high parts not of whole words", coded_, set_coded_length(0, -4)},
        {"version 5 over line-coded pilots", lined_, set_version(5)},
        {"version 4 over line-coded pilots", lined_, set_version(4)},
        {"line-coded pilots of width 10", lined_, set_width(10)},
        // The buckets per line size the line section.
        {"one bucket to a line", lined_, [](std::vector<unsigned char>& b) { b[kLowWidthsAt + 15] = 1; }},
        {"no buckets to a line", lined_, [](std::vector<unsigned char>& b) { b[kLowWidthsAt + 15] = 0; }},
        {"128 buckets to a line", lined_, [](std::vector<unsigned char>& b) { b[kLowWidthsAt + 15] = 128; }},
        {"overflow of half a pilot", lined_, set_coded_length(2, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> bytes(*c.whole);
        c.damage(bytes);
        expect_refused_in_both_modes(bytes);
    }
}

// A copying open reads the header before it copies: bytes that are no image, and an image
// given a size that is not its own, are refused without a read past the header, however large
// the size claimed (the address sanitizer sees any read past the block, and a copy of the
// largest sizes could not even be allocated).
TEST_F(Damaged, ACopyingOpenChecksTheHeaderBeforeItCopies) {
    const std::vector<unsigned char> not_an_image(kHeaderBytes, 0xab);
    const std::size_t largest = SIZE_MAX & ~std::size_t{7};
    const struct {
        const char* what;
        const std::vector<unsigned char>* bytes;
        std::size_t claimed;
    } cases[] = {
        {"an image given 4 KiB more than its bytes", good_, good_->size() + 4096},
        {"an image given the largest size", good_, largest},
        {"bytes that are no image, given 1 MiB", &not_an_image, std::size_t{1} << 20},
        {"bytes that are no image, given the largest size", &not_an_image, largest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        image img = copy_of(*c.bytes);
        errno = 0;
        EXPECT_EQ(vesk_deserialize(img.data(), c.claimed, 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

// Where the sections of an image lie, read from its header: the segment table, the offsets,
// the pilots and the remap, for coded pilots their high parts and samples, and for line-coded
// ones those two, empty, and the overflow, each from an 8-byte boundary but for the lines, which
// start on a 64-byte one.
struct sections {
    enum { seg, offsets, pilots, remap, high, samples, overflow };
    int count;
    std::size_t at[7] = {}, bytes[7] = {};

    explicit sections(const std::vector<unsigned char>& image)
        : count(header_bytes(image) == kHeaderBytes        ? 4
                : header_bytes(image) == kCodedHeaderBytes ? 6
                                                           : 7) {
        std::size_t next = header_bytes(image);
        for (int i = 0; i < count; ++i) {
            const std::size_t align = count == 7 && i == pilots ? 64 : 8;
            at[i] = (next + align - 1) / align * align;
            bytes[i] =
                static_cast<std::size_t>(load64(&image[i < 4 ? kSectionsAt + 8 * i : kCodedSectionsAt + 8 * (i - 4)]));
            next = at[i] + bytes[i];
        }
    }
    std::size_t offset_at(std::uint32_t p) const { return at[offsets] + 4 * std::size_t{p}; }
    // Where the bytes that follow section i, up to the next or the image's end, begin and end.
    std::size_t end_of(int i) const { return at[i] + bytes[i]; }
    std::size_t next_at(int i, std::size_t size) const { return i + 1 < count ? at[i + 1] : size; }
};

// The bits of a coded image's low parts: per partition, each segment's buckets times its width.
std::uint64_t low_part_bits(const std::vector<unsigned char>& image) {
    const sections s(image);
    std::uint64_t per_partition = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        per_partition +=
            (load32(&image[s.at[sections::seg] + 4 * i]) & 0xffffu) * std::uint64_t{image[kLowWidthsAt + i]};
    }
    return per_partition * load32(&image[kPartitionsAt]);
}

// A body changed behind a header it still matches, with the checksum made right again: only
// the structural check that the change breaks stands between the image and a copying open.
// Header fields that a borrowed open checks too are refused by it as well.
TEST_F(Damaged, ResealedBodiesAreRefusedByTheCheckTheyBreak) {
    using bytes_t = std::vector<unsigned char>;
    const auto partitions = [](const bytes_t& b) { return load32(&b[kPartitionsAt]); };
    const auto key_count = [](const bytes_t& b) { return load32(&b[kNAt]); };
    const auto set_offset = [](bytes_t& b, std::uint32_t p, std::uint32_t v) {
        store32(&b[sections(b).offset_at(p)], v);
    };
    const auto offset = [](const bytes_t& b, std::uint32_t p) { return load32(&b[sections(b).offset_at(p)]); };
    struct damage_case {
        const char* what;
        bool borrow_refuses;
        std::function<void(bytes_t&)> damage;
    };
    const damage_case cases[] = {
        {"the first offset not 0", false, [&](bytes_t& b) { set_offset(b, 0, 1); }},
        {"the last offset short of n", false, [&](bytes_t& b) { set_offset(b, partitions(b), key_count(b) - 1); }},
        {"an empty partition", false, [&](bytes_t& b) { set_offset(b, 1, 0); }},
        // By more than the spare slots, so that the wrapped key count plus them does not wrap back.
        {"offsets that fall back", false, [&](bytes_t& b) { set_offset(b, 1, offset(b, 2) + 0x10000); }},
        {"a remap entry past its partition", false,
         [&](bytes_t& b) { store16(&b[sections(b).at[sections::remap]], static_cast<std::uint16_t>(offset(b, 1))); }},
        // Partitions of one key each, their remap entries 0, and then one of the rest of 2^32 - 1
        // keys, whose slot count, its keys plus the spare slots, does not fit 32 bits.
        {"a partition of nearly 2^32 keys", false,
         [&](bytes_t& b) {
             const std::uint32_t last = partitions(b) - 1;
             for (std::uint32_t p = 1; p <= last; ++p) set_offset(b, p, p);
             std::fill_n(&b[sections(b).at[sections::remap]], 2 * std::size_t{last} * load32(&b[kSpareAt]), 0);
             store32(&b[kNAt], UINT32_MAX);
             set_offset(b, last + 1, UINT32_MAX);
         }},
        {"fewer keys than partitions", true, [&](bytes_t& b) { store32(&b[kNAt], partitions(b) - 1); }},
        {"no keys but partitions", true, [](bytes_t& b) { store32(&b[kNAt], 0); }},
        {"2^16 buckets a partition", true, [](bytes_t& b) { store32(&b[kBucketsAt], 0x10000); }},
        {"2^16 spare slots a partition", true, [](bytes_t& b) { store32(&b[kSpareAt], 0x10000); }},
    };
    for (const bytes_t* whole : {good_, wide_, coded_, lined_}) {
        image untouched = copy_of(*whole);
        vesk_test::reseal(untouched.data(), untouched.size);
        ASSERT_EQ(untouched.bytes(), *whole) << "reseal() must compute the image's own checksum";
        for (const damage_case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << kind(whole));
            bytes_t bytes(*whole);
            c.damage(bytes);
            image img = copy_of(bytes);
            vesk_test::reseal(img.data(), img.size);
            expect_refused(img, mode::copy);
            if (c.borrow_refuses) {
                expect_refused(img, mode::borrow);
            } else {
                expect_borrow_is_safe(img);
            }
        }
    }
}

// The high parts and samples of coded pilots are checked by a copying open alone; each case here
// gets past every check but the one named, and a borrowed open answers below n all the same.
TEST_F(Damaged, ResealedCodedPilotsAreRefusedByTheCheckTheyBreak) {
    using bytes_t = std::vector<unsigned char>;
    const auto high_word = [](bytes_t& b, std::size_t w) { return &b[sections(b).at[sections::high] + 8 * w]; };
    const auto high_words = [](const bytes_t& b) { return sections(b).bytes[sections::high] / 8; };
    const auto sample = [](bytes_t& b, std::size_t k) { return &b[sections(b).at[sections::samples] + 4 * k]; };
    const struct {
        const char* what;
        std::function<void(bytes_t&)> damage;
    } cases[] = {
        // The ones count their buckets.
        {"a one past the last",
         [&](bytes_t& b) {
             unsigned char* const last = high_word(b, high_words(b) - 1);
             const std::uint64_t w = load64(last);
             ASSERT_NE(w >> 63, 1u) << "the last high word must have room past its last one";
             store64(last, w | (std::uint64_t{1} << 63));
         }},
        {"a zero word after the last one",
         [&](bytes_t& b) {
             const std::size_t end = sections(b).at[sections::high] + sections(b).bytes[sections::high];
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(end), 8, 0);
             store64(&b[kCodedSectionsAt], load64(&b[kCodedSectionsAt]) + 8);
             store64(&b[kLengthAt], load64(&b[kLengthAt]) + 8);
         }},
        // Each sample is where its bucket's code begins.
        {"the first sample not 0", [&](bytes_t& b) { store32(sample(b, 0), 1); }},
        {"a later sample one bit late", [&](bytes_t& b) { store32(sample(b, 1), load32(sample(b, 1)) + 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes_t bytes(*coded_);
        c.damage(bytes);
        image img = copy_of(bytes);
        vesk_test::reseal(img.data(), img.size);
        expect_refused(img, mode::copy);
        expect_borrow_is_safe(img);
    }
}

// The bytes that pad a section to its successor's boundary and those that a wide pilot section
// or the lines leave after their last field are zero in every image, so that one function has one
// image.
TEST_F(Damaged, ResealedPaddingAndPilotTailsAreRefused) {
    std::size_t padded_sections = 0;
    for (const std::vector<unsigned char>* whole : {good_, wide_, coded_, lined_, empty_}) {
        const sections s(*whole);
        std::vector<std::size_t> filler_bytes;
        for (int i = 0; i < s.count; ++i) {
            const std::size_t end = s.next_at(i, whole->size());
            if (s.end_of(i) < end) {
                filler_bytes.push_back(s.end_of(i));
                filler_bytes.push_back(end - 1);
                ++padded_sections;
            }
        }
        if (whole == wide_) {
            const std::uint64_t bits = std::uint64_t{load32(&(*whole)[kPartitionsAt])} * load32(&(*whole)[kBucketsAt]) *
                                       load32(&(*whole)[kPilotBitsAt]);
            ASSERT_NE(bits % 8, 0u) << "the wide image's last pilot byte must have unused high bits";
            filler_bytes.push_back(s.at[2] + bits / 8);  // its high bits
            filler_bytes.push_back(s.at[2] + s.bytes[2] - 1);
        }
        if (whole == coded_) {
            const std::uint64_t bits = low_part_bits(*whole);
            ASSERT_NE(bits % 8, 0u) << "the coded image's last low-part byte must have unused high bits: " << bits;
            filler_bytes.push_back(s.at[sections::pilots] + bits / 8);
            filler_bytes.push_back(s.at[sections::pilots] + s.bytes[sections::pilots] - 1);
        }
        if (whole == lined_) filler_bytes.push_back(s.end_of(sections::pilots) - 1);  // the word after the lines
        for (const std::size_t at : filler_bytes) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " of " << whole->size());
            std::vector<unsigned char> bytes(*whole);
            bytes[at] ^= 0x80;
            image img = copy_of(bytes);
            vesk_test::reseal(img.data(), img.size);
            expect_refused(img, mode::copy);
            expect_borrow_is_safe(img);
        }
    }
    EXPECT_NE(padded_sections, 0u) << "no image here has a padded section";
}

// Whatever the body holds behind a good header, a borrowed function answers below n.
TEST_F(Damaged, ABorrowedBodyOfAnyBytesAnswersBelowN) {
    std::mt19937_64 gen(13);
    for (int round = 0; round < 192; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const std::vector<unsigned char>* const whole[] = {good_, wide_, coded_, lined_};
        std::vector<unsigned char> bytes(*whole[round % 4]);
        // The segment table, the body's first section, is checked by a borrowed open.
        for (std::size_t i = header_bytes(bytes) + kSegmentBytes; i < bytes.size(); ++i) {
            switch (round / 4 % 4) {
                case 0: bytes[i] = 0xff; break;
                case 1: bytes[i] = 0; break;
                default: bytes[i] = static_cast<unsigned char>(gen()); break;
            }
        }
        image img = copy_of(bytes);
        expect_refused(img, mode::copy);
        expect_borrow_is_safe(img);
    }
}

}  // namespace
