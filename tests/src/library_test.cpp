// SPDX-License-Identifier: MIT
// The perfect-hash library through its C interface: bijection over many key sets and record
// layouts, refusal of bad input, and stable positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "function_ptr.h"
#include "vesk.h"

namespace {

// The bytes of f's image, which hold everything a query reads.
std::vector<unsigned char> image_of(const vesk_t* f) {
    std::vector<unsigned char> bytes(vesk_serialized_size(f));
    EXPECT_EQ(vesk_serialize(f, bytes.data(), bytes.size()), bytes.size());
    return bytes;
}

// Builds over an adapter; errno after a failed build is returned through err.
function_ptr build_from(vesk_io_adapter_t* source, int* err = nullptr) {
    vesk_config_t* cfg = vesk_config_new(source);
    EXPECT_NE(cfg, nullptr);
    vesk_config_set_algo(cfg, VESK_CHD);
    errno = 0;
    function_ptr f(vesk_new(cfg));
    if (err != nullptr) *err = errno;
    vesk_config_destroy(cfg);
    return f;
}

function_ptr build_records(const void* records, uint32_t struct_size, uint32_t key_offset, uint32_t key_len, uint32_t n,
                           int* err = nullptr) {
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(records, struct_size, key_offset, key_len, n);
    EXPECT_NE(src, nullptr);
    function_ptr f = build_from(src, err);
    vesk_io_struct_vector_adapter_destroy(src);
    return f;
}

// A record array: n records of struct_size bytes, key i at i * struct_size + key_offset.
// Bytes outside the keys are filled with noise, so that a key read past its length or from
// the wrong offset shows up as a collision or a different position.
struct records {
    uint32_t struct_size, key_offset, key_len, n;
    std::vector<unsigned char> bytes;

    records(uint32_t size, uint32_t offset, uint32_t len, uint32_t count)
        : struct_size(size), key_offset(offset), key_len(len), n(count), bytes(size_t{size} * count) {
        std::mt19937 noise(count);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(noise());
    }
    unsigned char* key(uint32_t i) { return bytes.data() + size_t{i} * struct_size + key_offset; }
    const unsigned char* key(uint32_t i) const { return bytes.data() + size_t{i} * struct_size + key_offset; }
    function_ptr build(int* err = nullptr) const {
        return build_records(bytes.data(), struct_size, key_offset, key_len, n, err);
    }
};

// Every key of the set gets a distinct position below n.
void expect_bijection(const vesk_t* f, const records& r) {
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(vesk_size(f), r.n);
    std::vector<char> hit(r.n, 0);
    for (uint32_t i = 0; i < r.n; ++i) {
        const uint32_t pos = vesk_search(f, r.key(i), r.key_len);
        ASSERT_LT(pos, r.n) << "key " << i;
        ASSERT_FALSE(hit[pos]) << "key " << i << " shares position " << pos;
        hit[pos] = 1;
    }
}

enum class kind { random, sequential, times_100, times_2_16, high_bits, tail_only };

const char* name(kind k) {
    switch (k) {
        case kind::random: return "random";
        case kind::sequential: return "sequential";
        case kind::times_100: return "times_100";
        case kind::times_2_16: return "times_2_16";
        case kind::high_bits: return "high_bits";
        case kind::tail_only: return "tail_only";
    }
    return "?";
}

uint64_t reverse_bits(uint64_t v, int width) {
    uint64_t r = 0;
    for (int i = 0; i < width; ++i, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

// n distinct values that fit in key_len bytes (all of them for key_len >= 8).
std::vector<uint64_t> values(kind k, uint32_t n, uint32_t key_len, uint64_t seed) {
    const int width = key_len >= 8 ? 64 : static_cast<int>(8 * key_len);
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    std::vector<uint64_t> v(n);
    switch (k) {
        case kind::random: {
            std::mt19937_64 gen(seed);
            std::set<uint64_t> seen;
            for (uint32_t i = 0; i < n;) {
                const uint64_t x = gen() & mask;
                if (seen.insert(x).second) v[i++] = x;
            }
            break;
        }
        case kind::sequential:
            for (uint32_t i = 0; i < n; ++i) v[i] = i;
            break;
        case kind::times_100:
            for (uint32_t i = 0; i < n; ++i) v[i] = uint64_t{i} * 100;
            break;
        case kind::times_2_16:
            // 4-byte keys hold 10^5 multiples only of 2^15.
            for (uint32_t i = 0; i < n; ++i) v[i] = uint64_t{i} << (width == 32 ? 15 : 16);
            break;
        case kind::high_bits:
            for (uint32_t i = 0; i < n; ++i) v[i] = reverse_bits(i, width);
            break;
        case kind::tail_only:
            for (uint32_t i = 0; i < n; ++i) v[i] = i;  // encoded big-endian
            break;
    }
    return v;
}

// Writes value v into a key of len bytes, little-endian, or big-endian for tail_only so that
// neighbours differ in the last byte only. Keys of more than 8 bytes are a fixed pattern
// with v in their last 8 bytes.
void encode(unsigned char* key, uint32_t len, uint64_t v, kind k) {
    const uint32_t w = std::min(len, 8u);
    for (uint32_t b = 0; b < len - w; ++b) key[b] = static_cast<unsigned char>(0xa5 ^ b);
    unsigned char* const word = key + (len - w);
    for (uint32_t b = 0; b < w; ++b) {
        const uint32_t byte = k == kind::tail_only ? w - 1 - b : b;
        word[b] = static_cast<unsigned char>(v >> (8 * byte));
    }
}

struct geometry {
    const char* label;
    uint32_t struct_size, key_offset, key_len;
};

const geometry kGeometries[] = {
    {"int_in_8_byte_record", 8, 0, 4},  // the container's layout
    {"packed_4", 4, 0, 4},
    {"packed_8", 8, 0, 8},
    {"24_at_8_of_40", 40, 8, 24},
    {"300_at_3_of_310", 310, 3, 300},
};

const kind kKinds[] = {kind::random,     kind::sequential, kind::times_100,
                       kind::times_2_16, kind::high_bits,  kind::tail_only};

records make_set(const geometry& g, kind k, uint32_t n, uint64_t seed) {
    records r(g.struct_size, g.key_offset, g.key_len, n);
    const std::vector<uint64_t> v = values(k, n, g.key_len, seed);
    for (uint32_t i = 0; i < n; ++i) encode(r.key(i), g.key_len, v[i], k);
    return r;
}

class Bijection : public ::testing::TestWithParam<std::tuple<geometry, kind>> {};

TEST_P(Bijection, EveryKeyGetsItsOwnPositionBelowN) {
    const geometry& g = std::get<0>(GetParam());
    const kind k = std::get<1>(GetParam());
    std::vector<uint32_t> sizes;
    for (uint32_t n = 0; n <= 10; ++n) sizes.push_back(n);
    sizes.push_back(931);
    // Either side of the sizes where a second and a third partition appear.
    for (const uint32_t n : {8191u, 8192u, 12287u, 12288u}) sizes.push_back(n);
    sizes.push_back(100000);
    for (const uint32_t n : sizes) {
        const uint64_t seed = 0x5eed + n;
        SCOPED_TRACE(testing::Message() << g.label << ", " << name(k) << ", n = " << n << ", seed " << seed);
        const records r = make_set(g, k, n, seed);
        const function_ptr f = r.build();
        expect_bijection(f.get(), r);
    }
}

INSTANTIATE_TEST_SUITE_P(KeySetsByLayout, Bijection,
                         ::testing::Combine(::testing::ValuesIn(kGeometries), ::testing::ValuesIn(kKinds)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) + "_" + name(std::get<1>(info.param));
                         });

TEST(Bijection, AllOneByteKeysAndEveryPrefixOfThem) {
    for (uint32_t n = 1; n <= 256; n += (n < 8 ? 1 : 31)) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        records r(3, 1, 1, n);
        for (uint32_t i = 0; i < n; ++i) *r.key(i) = static_cast<unsigned char>(255 - i);
        expect_bijection(r.build().get(), r);
    }
    records all(1, 0, 1, 256);
    for (uint32_t i = 0; i < 256; ++i) *all.key(i) = static_cast<unsigned char>(i);
    expect_bijection(all.build().get(), all);
}

// --- A caller's own adapter: keys of varied lengths, served through its callbacks.

struct string_source {
    std::vector<std::string> keys;
    size_t next = 0;
    size_t reads = 0, disposes = 0, rewinds = 0;
    size_t extra = 0;  // keys read() yields beyond keys.size()
    size_t held = 0;   // keys read and not yet disposed
    int end = -1;      // what read() returns after the last key

    static int read(void* data, const void** key, uint32_t* keylen) {
        auto* s = static_cast<string_source*>(data);
        if (s->next >= s->keys.size() + s->extra) return s->end;
        const std::string& k = s->keys[s->next % s->keys.size()];
        ++s->next;
        ++s->reads;
        ++s->held;
        *key = k.data();
        *keylen = static_cast<uint32_t>(k.size());
        return 0;
    }
    static void dispose(void* data, const void*, uint32_t) {
        auto* s = static_cast<string_source*>(data);
        ++s->disposes;
        --s->held;
    }
    static void rewind(void* data) {
        auto* s = static_cast<string_source*>(data);
        s->next = 0;
        ++s->rewinds;
    }
    vesk_io_adapter_t adapter() {
        return vesk_io_adapter_t{this, static_cast<uint32_t>(keys.size()), read, dispose, rewind};
    }
};

// Prefixes of one another, and keys on both sides of the 4/8/16/32-byte boundaries of the
// hash, including the empty key.
std::vector<std::string> varied_keys() {
    std::vector<std::string> keys;
    std::string grow;
    for (int len = 0; len <= 70; ++len) {
        keys.push_back(grow);
        keys.push_back(std::string(static_cast<size_t>(len), 'x'));
        grow.push_back(static_cast<char>('a' + len % 26));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (int i = 0; i < 1000; ++i) keys.push_back("key-" + std::to_string(i));
    return keys;
}

TEST(CustomAdapter, CallbacksAreUsedAndEveryKeyIsDisposed) {
    string_source s{varied_keys()};
    vesk_io_adapter_t a = s.adapter();
    const function_ptr f = build_from(&a);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(s.rewinds, 1u);
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(s.reads, s.disposes);
    ASSERT_EQ(vesk_size(f.get()), s.keys.size());
    std::set<uint32_t> positions;
    for (const std::string& k : s.keys) {
        const uint32_t pos = vesk_search(f.get(), k.data(), static_cast<uint32_t>(k.size()));
        EXPECT_LT(pos, s.keys.size());
        positions.insert(pos);
    }
    EXPECT_EQ(positions.size(), s.keys.size());
}

// vesk_types.h: dispose may be NULL, and any nonzero read() result ends the pass.
TEST(CustomAdapter, NoDisposeAndAnyNonzeroEndOfPass) {
    for (const int end : {-1, 1, 2, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(end);
        string_source s{varied_keys()};
        s.end = end;
        vesk_io_adapter_t a = s.adapter();
        a.dispose = nullptr;
        const function_ptr f = build_from(&a);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(vesk_size(f.get()), s.keys.size());
    }
}

TEST(CustomAdapter, WrongKeyCountIsRefusedAndKeysStillDisposed) {
    struct {
        const char* what;
        int64_t nkeys_delta;
        size_t extra;
    } const cases[] = {
        {"read() yields one key more than nkeys", 0, 1},
        {"nkeys claims one key more than read() yields", +1, 0},
        {"nkeys claims one key fewer", -1, 0},
        {"nkeys claims no keys", -1000000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        string_source s{varied_keys()};
        s.extra = c.extra;
        vesk_io_adapter_t a = s.adapter();
        a.nkeys = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{a.nkeys} + c.nkeys_delta));
        int err = 0;
        EXPECT_EQ(build_from(&a, &err), nullptr);
        EXPECT_EQ(err, EINVAL);
        EXPECT_EQ(s.held, 0u);
    }
}

// Keys that differ on every pass: the partition counts of one pass do not hold in the next,
// which must be refused, without writing outside the builder's arrays.
TEST(CustomAdapter, KeysThatChangeBetweenPassesAreRefused) {
    struct shifting_source {
        uint32_t n;
        uint32_t next = 0, pass = 0;
        uint64_t key = 0;
        static int read(void* data, const void** key, uint32_t* keylen) {
            auto* s = static_cast<shifting_source*>(data);
            if (s->next == s->n) return -1;
            s->key = (uint64_t{s->pass} << 32) | s->next++;
            *key = &s->key;
            *keylen = sizeof s->key;
            return 0;
        }
        static void dispose(void*, const void*, uint32_t) {}
        static void rewind(void* data) {
            auto* s = static_cast<shifting_source*>(data);
            s->next = 0;
            ++s->pass;
        }
    } s{100000};
    vesk_io_adapter_t a{&s, s.n, shifting_source::read, shifting_source::dispose, shifting_source::rewind};
    int err = 0;
    EXPECT_EQ(build_from(&a, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
}

// A C++ caller's callback that throws: vesk_new() keeps the exception on its side of the C
// interface, disposes of every key it holds and fails with the errno the exception's type
// calls for, in the first pass or a later one, on one thread or several.
struct throwing_source : string_source {
    size_t throw_at = 0;  // the read() that throws, counted over all passes
    void (*raise)() = nullptr;
    static int read(void* data, const void** key, uint32_t* keylen) {
        auto* s = static_cast<throwing_source*>(static_cast<string_source*>(data));
        if (s->reads == s->throw_at) s->raise();
        return string_source::read(data, key, keylen);
    }
};

TEST(CustomAdapter, AnExceptionFromACallbackBecomesAnErrno) {
    struct {
        const char* what;
        void (*raise)();
        int err;
    } const cases[] = {
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, ENOMEM},
        {"std::length_error", [] { throw std::length_error("too long"); }, ENOMEM},
        {"std::runtime_error", [] { throw std::runtime_error("device error"); }, EINVAL},
        {"an int", [] { throw 7; }, EINVAL},
    };
    // Enough keys for several partitions, which a callback source is read twice for.
    std::vector<std::string> keys = varied_keys();
    for (int i = 0; i < 10000; ++i) keys.push_back("k" + std::to_string(i));
    for (const auto& c : cases) {
        for (const size_t throw_at : {size_t{0}, size_t{10}, keys.size() + 10}) {
            for (const uint32_t threads : {1u, 7u}) {
                SCOPED_TRACE(testing::Message() << c.what << " at read " << throw_at << ", " << threads << " threads");
                throwing_source s;
                s.keys = keys;
                s.throw_at = throw_at;
                s.raise = c.raise;
                vesk_io_adapter_t a{static_cast<string_source*>(&s), static_cast<uint32_t>(keys.size()),
                                    throwing_source::read, string_source::dispose, string_source::rewind};
                vesk_config_t* cfg = vesk_config_new(&a);
                ASSERT_NE(cfg, nullptr);
                vesk_config_set_threads(cfg, threads);
                errno = 0;
                const function_ptr f(vesk_new(cfg));
                EXPECT_EQ(f, nullptr);
                EXPECT_EQ(errno, c.err);
                vesk_config_destroy(cfg);
                EXPECT_EQ(s.held, 0u);
            }
        }
    }
}

TEST(CustomAdapter, MissingCallbackIsRefused) {
    string_source s{{"a", "b"}};
    vesk_io_adapter_t no_read = s.adapter();
    no_read.read = nullptr;
    vesk_io_adapter_t no_rewind = s.adapter();
    no_rewind.rewind = nullptr;
    for (vesk_io_adapter_t* a : {&no_read, &no_rewind}) {
        int err = 0;
        EXPECT_EQ(build_from(a, &err), nullptr);
        EXPECT_EQ(err, EINVAL);
    }
}

TEST(StructVectorAdapter, NkeysChangedAfterCreationIsRefused) {
    records r(8, 0, 4, 100);
    for (uint32_t i = 0; i < r.n; ++i) std::memcpy(r.key(i), &i, 4);
    for (const uint32_t claimed : {99u, 101u, 0u}) {
        SCOPED_TRACE(claimed);
        vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(r.bytes.data(), 8, 0, 4, r.n);
        src->nkeys = claimed;
        int err = 0;
        EXPECT_EQ(build_from(src, &err), nullptr);
        EXPECT_EQ(err, EINVAL);
        vesk_io_struct_vector_adapter_destroy(src);
    }
}

TEST(StructVectorAdapter, InvalidArgumentsAreRefused) {
    const unsigned char buf[16] = {};
    struct {
        const char* what;
        const void* vector;
        uint32_t struct_size, key_offset, key_len, nkeys;
    } const cases[] = {
        {"null records", nullptr, 8, 0, 4, 1},
        {"empty key", buf, 8, 0, 0, 1},
        {"key past the record", buf, 8, 5, 4, 1},
        {"offset past the record", buf, 8, 9, 1, 1},
        {"offset plus length wraps 32 bits", buf, 8, UINT32_MAX, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(vesk_io_struct_vector_adapter(c.vector, c.struct_size, c.key_offset, c.key_len, c.nkeys), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    // No records at all is a valid, empty source.
    vesk_io_adapter_t* empty = vesk_io_struct_vector_adapter(nullptr, 8, 0, 4, 0);
    ASSERT_NE(empty, nullptr);
    const function_ptr f = build_from(empty);
    vesk_io_struct_vector_adapter_destroy(empty);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vesk_size(f.get()), 0u);
    EXPECT_EQ(vesk_search(f.get(), buf, 4), 0u);
}

TEST(Duplicates, AreReportedWithEexist) {
    struct {
        const char* what;
        geometry g;
        uint32_t n;
        std::vector<std::pair<uint32_t, uint32_t>> copies;  // key[to] = key[from]
    } const cases[] = {
        {"two keys, equal", {"", 8, 0, 4}, 2, {{0, 1}}},
        {"neighbours", {"", 8, 0, 4}, 1000, {{500, 501}}},
        {"first and last of 10^5", {"", 8, 0, 4}, 100000, {{0, 99999}}},
        {"long keys far apart", {"", 40, 8, 24}, 50000, {{7, 49000}}},
        {"300-byte keys", {"", 310, 3, 300}, 2000, {{1999, 3}}},
        {"several pairs", {"", 8, 0, 8}, 10000, {{1, 2}, {100, 9000}, {5000, 5001}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        records r = make_set(c.g, kind::sequential, c.n, 0);
        for (const auto& [from, to] : c.copies) std::memcpy(r.key(to), r.key(from), c.g.key_len);
        int err = 0;
        EXPECT_EQ(r.build(&err), nullptr);
        EXPECT_EQ(err, EEXIST);
    }
}

TEST(Duplicates, ASetThatIsAllOneKey) {
    for (const uint32_t key_len : {4u, 8u, 37u}) {
        SCOPED_TRACE(key_len);
        records r(key_len + 1, 1, key_len, 100000);
        for (uint32_t i = 0; i < r.n; ++i) std::memset(r.key(i), 0x42, key_len);
        int err = 0;
        EXPECT_EQ(r.build(&err), nullptr);
        EXPECT_EQ(err, EEXIST);
    }
}

TEST(Duplicates, ThroughACustomAdapter) {
    string_source s{varied_keys()};
    s.keys.push_back(s.keys[3]);
    vesk_io_adapter_t a = s.adapter();
    int err = 0;
    EXPECT_EQ(build_from(&a, &err), nullptr);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(s.held, 0u);
}

TEST(Arguments, NullAndUnknownSettingsAreRefused) {
    errno = 0;
    EXPECT_EQ(vesk_config_new(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(vesk_new(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    vesk_config_set_algo(nullptr, VESK_CHD);
    vesk_config_set_tradeoff(nullptr, VESK_COMPACT);
    vesk_config_set_threads(nullptr, 4);

    // Each enumerated setting, its unknown values, and a valid value to set it back to.
    struct {
        const char* what;
        void (*set)(vesk_config_t*, int);
        std::vector<int> unknown;
        int valid;
    } const settings[] = {
        {"algorithm",
         [](vesk_config_t* c, int v) { vesk_config_set_algo(c, static_cast<vesk_algo_t>(v)); },
         {0, 7, 9, 100, -1},
         VESK_CHD},
        {"tradeoff",
         [](vesk_config_t* c, int v) { vesk_config_set_tradeoff(c, static_cast<vesk_tradeoff_t>(v)); },
         {0, 4, 1000, -1},
         VESK_COMPACT},
    };
    records r(8, 0, 4, 10);
    for (uint32_t i = 0; i < r.n; ++i) std::memcpy(r.key(i), &i, 4);
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(r.bytes.data(), 8, 0, 4, r.n);
    for (const auto& setting : settings) {
        for (const int value : setting.unknown) {
            SCOPED_TRACE(testing::Message() << setting.what << " " << value);
            vesk_config_t* cfg = vesk_config_new(src);
            setting.set(cfg, value);
            errno = 0;
            EXPECT_EQ(vesk_new(cfg), nullptr);
            EXPECT_EQ(errno, EINVAL);
            // Setting a valid value again makes the same configuration usable.
            setting.set(cfg, setting.valid);
            const function_ptr f(vesk_new(cfg));
            EXPECT_NE(f, nullptr);
            vesk_config_destroy(cfg);
        }
    }
    // The defaults need no call to any setter.
    vesk_config_t* cfg = vesk_config_new(src);
    const function_ptr f(vesk_new(cfg));
    EXPECT_NE(f, nullptr);
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
}

TEST(Arguments, DestroyAcceptsNullAndNullFunctionAnswersZero) {
    vesk_destroy(nullptr);
    vesk_config_destroy(nullptr);
    vesk_io_struct_vector_adapter_destroy(nullptr);
    const uint32_t key = 7;
    EXPECT_EQ(vesk_search(nullptr, &key, 4), 0u);
    EXPECT_EQ(vesk_size(nullptr), 0u);
}

// Keys outside the build set, of every length up to 300 bytes, each in a heap block of
// exactly its length so that a read past the key is caught by the address sanitizer.
TEST(UnknownKeys, LandBelowNWhateverTheirLength) {
    for (const uint32_t n : {1u, 2u, 931u}) {
        SCOPED_TRACE(n);
        const records r = make_set(kGeometries[0], kind::sequential, n, 0);
        const function_ptr f = r.build();
        ASSERT_NE(f, nullptr);
        std::mt19937 gen(n);
        for (uint32_t len = 0; len <= 300; ++len) {
            for (int rep = 0; rep < 20; ++rep) {
                std::unique_ptr<unsigned char[]> key(new unsigned char[len == 0 ? 1 : len]);
                for (uint32_t b = 0; b < len; ++b) key[b] = static_cast<unsigned char>(gen());
                ASSERT_LT(vesk_search(f.get(), key.get(), len), n) << "length " << len;
            }
        }
        EXPECT_LT(vesk_search(f.get(), nullptr, 0), n);
        EXPECT_LT(vesk_search(f.get(), nullptr, 4), n);
    }
}

TEST(Determinism, TwoBuildsGiveTheSamePositions) {
    for (const geometry& g : kGeometries) {
        SCOPED_TRACE(g.label);
        const records r = make_set(g, kind::random, 20000, 99);
        const function_ptr a = r.build(), b = r.build();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (uint32_t i = 0; i < r.n; ++i) {
            ASSERT_EQ(vesk_search(a.get(), r.key(i), r.key_len), vesk_search(b.get(), r.key(i), r.key_len)) << i;
        }
    }
}

// vesk.h promises a function that depends on the key set alone: a caller may load the same
// keys from a file, a hash table or another process in any order and find the same positions.
TEST(Determinism, AnyOrderOfTheKeysGivesTheSamePositions) {
    for (const geometry& g : kGeometries) {
        for (const uint32_t n : {1000u, 30000u}) {  // one partition, several
            SCOPED_TRACE(std::string(g.label) + ", n = " + std::to_string(n));
            const records r = make_set(g, kind::random, n, 7);
            records shuffled = r;
            std::vector<uint32_t> order(n);
            for (uint32_t i = 0; i < n; ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), std::mt19937(n));
            for (uint32_t i = 0; i < n; ++i) std::memcpy(shuffled.key(i), r.key(order[i]), r.key_len);
            const function_ptr a = r.build(), b = shuffled.build();
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(vesk_search(a.get(), r.key(i), r.key_len), vesk_search(b.get(), r.key(i), r.key_len)) << i;
            }
            EXPECT_EQ(image_of(a.get()), image_of(b.get()));
        }
    }
}

// Positions are part of what callers may store, so a change to the hash or the layout must
// be deliberate. To regenerate after such a change, print vesk_search() for the keys below
// (int keys in 8-byte records, as the container stores them) and paste the values.
TEST(Determinism, GoldenPositions) {
    struct rec {
        int32_t key;
        int32_t value;
    };
    auto positions = [](uint32_t n, const std::vector<int32_t>& probe) {
        std::vector<rec> recs(n);
        for (uint32_t i = 0; i < n; ++i) recs[i] = {static_cast<int32_t>(i), -1};
        const function_ptr f = build_records(recs.data(), sizeof(rec), 0, sizeof(int32_t), n);
        std::vector<uint32_t> out;
        for (const int32_t k : probe) out.push_back(vesk_search(f.get(), &k, sizeof k));
        return out;
    };
    // One partition, then several partitions.
    EXPECT_EQ(positions(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), (std::vector<uint32_t>{1, 7, 4, 3, 5, 2, 9, 0, 8, 6}));
    EXPECT_EQ(positions(1000, {0, 1, 2, 500, 998, 999}), (std::vector<uint32_t>{297, 649, 127, 917, 696, 502}));
    EXPECT_EQ(positions(100000, {0, 1, 4095, 4096, 50000, 99999}),
              (std::vector<uint32_t>{76922, 66086, 21679, 28283, 80149, 70423}));
}

// The running library and the headers this test was compiled with are one release; the number
// keeps each part in its own two digits, so versions compare as numbers.
TEST(Version, TheRunningLibraryIsTheHeadersRelease) {
    EXPECT_EQ(vesk_version(), static_cast<unsigned>(VESK_VERSION_NUMBER));
    EXPECT_LT(VESK_VERSION_MINOR, 100);
    EXPECT_LT(VESK_VERSION_PATCH, 100);
}

}  // namespace
