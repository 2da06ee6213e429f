// SPDX-License-Identifier: MIT
// vesk_config_set_threads() and vesk_config_set_tradeoff(): the function does not depend on the
// thread count, failures do not either, and every setting builds a bijection.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "detail/function.h"
#include "detail/hash.h"
#include "detail/settings.h"
#include "function_ptr.h"
#include "vesk.h"

namespace {

function_ptr build_with(vesk_io_adapter_t* source, std::uint32_t threads, vesk_tradeoff_t tradeoff, int* err) {
    vesk_config_t* cfg = vesk_config_new(source);
    EXPECT_NE(cfg, nullptr);
    vesk_config_set_threads(cfg, threads);
    vesk_config_set_tradeoff(cfg, tradeoff);
    errno = 0;
    function_ptr f(vesk_new(cfg));
    *err = errno;
    vesk_config_destroy(cfg);
    return f;
}

// n keys of key_len bytes, back to back.
struct key_set {
    const char* name;
    std::uint32_t key_len;
    std::uint32_t n;
    std::vector<unsigned char> bytes;
    const unsigned char* key(std::uint32_t i) const { return bytes.data() + std::size_t{i} * key_len; }

    function_ptr build(std::uint32_t threads, vesk_tradeoff_t tradeoff, int* err) const {
        vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(n == 0 ? nullptr : bytes.data(), key_len, 0, key_len, n);
        EXPECT_NE(src, nullptr);
        function_ptr f = build_with(src, threads, tradeoff, err);
        vesk_io_struct_vector_adapter_destroy(src);
        return f;
    }

    std::vector<std::uint32_t> positions(const vesk_t* f) const {
        std::vector<std::uint32_t> out(n);
        for (std::uint32_t i = 0; i < n; ++i) out[i] = vesk_search(f, key(i), key_len);
        return out;
    }
};

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// value(i) written as key_len bytes: little-endian words, or for long keys a shared prefix with
// the index big-endian in the last 8 bytes, so that neighbours differ in their last byte.
key_set make(const char* name, std::uint32_t key_len, std::uint32_t n, std::uint64_t (*value)(std::uint64_t)) {
    key_set s{name, key_len, n, std::vector<unsigned char>(std::size_t{key_len} * n)};
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned char* k = s.bytes.data() + std::size_t{i} * key_len;
        const std::uint64_t v = value(i);
        if (key_len <= 8) {
            for (std::uint32_t b = 0; b < key_len; ++b) k[b] = static_cast<unsigned char>(v >> (8 * b));
        } else {
            std::memset(k, 0xa5, key_len - 8);
            for (int b = 0; b < 8; ++b) k[key_len - 8 + b] = static_cast<unsigned char>(v >> (56 - 8 * b));
        }
    }
    return s;
}

std::vector<key_set> key_sets() {
    std::vector<key_set> sets;
    sets.push_back(make("empty", 8, 0, mix));
    sets.push_back(make("one_key", 8, 1, mix));
    sets.push_back(make("one_partition", 8, 5000, mix));
    // Past 2 x 2^16 keys the hashing itself is split between threads.
    sets.push_back(make("many_partitions", 8, 300000, mix));
    sets.push_back(make("sequential_4_byte", 4, 200000, [](std::uint64_t i) { return i; }));
    sets.push_back(make("high_bits", 8, 200000, [](std::uint64_t i) { return i << 46; }));
    sets.push_back(make("tail_only_40_byte", 40, 150000, [](std::uint64_t i) { return i; }));
    return sets;
}

// UINT32_MAX: far more threads than partitions, or than a build may start.
const std::uint32_t kThreadCounts[] = {2, 3, 7, 0, UINT32_MAX};

TEST(Threads, EveryThreadCountGivesTheSamePositions) {
    for (const key_set& s : key_sets()) {
        for (const vesk::detail::tradeoff_setting& setting : vesk::detail::kTradeoffSettings) {
            const vesk_tradeoff_t tradeoff = setting.tradeoff;
            SCOPED_TRACE(testing::Message() << s.name << ", " << setting.name);
            int err = 0;
            const function_ptr one = s.build(1, tradeoff, &err);
            ASSERT_NE(one, nullptr) << "errno " << err;
            const std::vector<std::uint32_t> expected = s.positions(one.get());
            std::vector<bool> taken(s.n);
            for (const std::uint32_t pos : expected) {
                ASSERT_LT(pos, s.n);
                ASSERT_FALSE(taken[pos]);
                taken[pos] = true;
            }
            for (const std::uint32_t threads : kThreadCounts) {
                SCOPED_TRACE(testing::Message() << threads << " threads");
                const function_ptr f = s.build(threads, tradeoff, &err);
                ASSERT_NE(f, nullptr) << "errno " << err;
                EXPECT_EQ(s.positions(f.get()), expected);
            }
        }
    }
}

// The size the ThreadSanitizer preset is run at: every phase of the build is split.
TEST(Threads, AMillionKeysOnAllCores) {
    const key_set s = make("million", 8, 1000000, mix);
    int err = 0;
    const function_ptr one = s.build(1, VESK_BALANCED, &err);
    const function_ptr all = s.build(0, VESK_BALANCED, &err);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(s.positions(all.get()), s.positions(one.get()));
}

TEST(Threads, DuplicatesAreFoundWhateverTheThreadCount) {
    struct {
        const char* what;
        std::uint32_t key_len, n;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;  // key[to] = key[from]
    } const cases[] = {
        {"one partition", 8, 5000, {{10, 4000}}},
        {"first and last of many partitions", 8, 300000, {{0, 299999}}},
        {"a pair in every hashing range", 8, 300000, {{1, 2}, {100000, 100001}, {250000, 200000}}},
        {"long keys", 40, 150000, {{7, 149000}}},
    };
    for (const auto& c : cases) {
        key_set s = make(c.what, c.key_len, c.n, mix);
        for (const auto& [from, to] : c.copies) {
            std::memcpy(s.bytes.data() + std::size_t{to} * c.key_len, s.key(from), c.key_len);
        }
        for (const std::uint32_t threads : {1u, 2u, 3u, 7u, 0u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
            int err = 0;
            EXPECT_EQ(s.build(threads, VESK_BALANCED, &err), nullptr);
            EXPECT_EQ(err, EEXIST);
        }
    }
}

// A caller's adapter is read by one thread at a time; this one would trip over a second
// reader, and its keys change between passes on request.
struct counting_source {
    std::vector<std::uint64_t> keys;
    std::uint32_t next = 0;
    int readers = 0;
    bool overlapped = false;
    bool shift_each_pass = false;
    std::uint64_t pass = 0, current = 0;

    static int read(void* data, const void** key, std::uint32_t* keylen) {
        auto* s = static_cast<counting_source*>(data);
        if (s->next == s->keys.size()) return -1;
        if (++s->readers != 1) s->overlapped = true;
        s->current = s->keys[s->next++] + (s->shift_each_pass ? s->pass << 40 : 0);
        *key = &s->current;
        *keylen = sizeof s->current;
        return 0;
    }
    static void dispose(void* data, const void*, std::uint32_t) { --static_cast<counting_source*>(data)->readers; }
    static void rewind(void* data) {
        auto* s = static_cast<counting_source*>(data);
        s->next = 0;
        ++s->pass;
    }
    vesk_io_adapter_t adapter() {
        return vesk_io_adapter_t{this, static_cast<std::uint32_t>(keys.size()), read, dispose, rewind};
    }
};

TEST(Threads, ACallbackSourceIsReadByOneThreadAndFailsAsWithOne) {
    counting_source s;
    for (std::uint64_t i = 0; i < 200000; ++i) s.keys.push_back(mix(i));
    vesk_io_adapter_t a = s.adapter();
    int err = 0;
    const function_ptr one = build_with(&a, 1, VESK_BALANCED, &err);
    ASSERT_NE(one, nullptr);
    const function_ptr all = build_with(&a, 0, VESK_BALANCED, &err);
    ASSERT_NE(all, nullptr);
    EXPECT_FALSE(s.overlapped);
    for (const std::uint64_t k : s.keys) ASSERT_EQ(vesk_search(all.get(), &k, 8), vesk_search(one.get(), &k, 8));

    s.shift_each_pass = true;
    for (const std::uint32_t threads : {1u, 7u}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(build_with(&a, threads, VESK_BALANCED, &err), nullptr);
        EXPECT_EQ(err, EINVAL);
        EXPECT_EQ(s.readers, 0);
    }
}

// On one thread each partition's hashes go to a room sized for its expected count plus five
// standard deviations, in one walk over the keys; a partition that outgrows its room sends the
// build back to counting first, as two threads hashing a range each always do. 32 partitions
// of 4096 keys on average, the first crowded with 4450 (its room holds 4417) under the first
// seed the builder tries: the derivation of that seed, from src/detail/builder.cpp, is repeated
// here, and the positions show that the crowding happened (the first partition's keys come
// first).
TEST(Threads, APartitionThatOutgrowsItsRoomIsBuiltAsOnSeveralThreads) {
    using namespace vesk::detail;
    const hash_seeds first_seed = hash_seeds::from_seed(mix64(0x7665736b5eed0001ULL));
    constexpr std::uint32_t kParts = 32, kKeys = kParts * 4096, kCrowded = 4450;
    std::vector<std::uint64_t> values, rest;  // the first partition's keys, the others'
    for (std::uint64_t i = 0; values.size() < kCrowded; ++i) {
        const std::uint64_t v = mix(i);
        (partition_of(hash8(v, first_seed), kParts) == 0 ? values : rest).push_back(v);
    }
    ASSERT_GE(rest.size(), kKeys - kCrowded);
    values.insert(values.end(), rest.begin(), rest.begin() + (kKeys - kCrowded));
    key_set s{"crowded", 8, kKeys, std::vector<unsigned char>(std::size_t{8} * kKeys)};
    std::memcpy(s.bytes.data(), values.data(), s.bytes.size());

    int err = 0;
    const function_ptr one = s.build(1, VESK_FAST_BUILD, &err);
    ASSERT_NE(one, nullptr) << "errno " << err;
    const std::vector<std::uint32_t> positions = s.positions(one.get());
    std::vector<bool> taken(kKeys);
    for (std::uint32_t i = 0; i < kKeys; ++i) {
        ASSERT_EQ(positions[i] < kCrowded, i < kCrowded) << "key " << i << " is not in its partition";
        ASSERT_FALSE(taken[positions[i]]);
        taken[positions[i]] = true;
    }
    const function_ptr several = s.build(2, VESK_FAST_BUILD, &err);
    ASSERT_NE(several, nullptr) << "errno " << err;
    EXPECT_EQ(s.positions(several.get()), positions);
}

TEST(Threads, RecordsChangedUnderTheBuildAreNotWrittenPast) {
    // Not a supported use, but a source that lies about its keys must give an error, not a
    // write outside the builder's arrays: here nkeys grows between the adapter and the build.
    const key_set s = make("many", 8, 300000, mix);
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(s.bytes.data(), 8, 0, 8, s.n - 1);
    src->nkeys = s.n;
    int err = 0;
    EXPECT_EQ(build_with(src, 7, VESK_BALANCED, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    vesk_io_struct_vector_adapter_destroy(src);
}

// Every setting gives each key a position of its own below n, one key at a time and in a batch,
// across the sizes where the layout changes: no keys, one, a few (most segments of the bucket map
// then have no buckets), either side of one sample of coded pilots (128 buckets: 768 keys at
// VESK_COMPACT's lambda), and either side of a second and third partition.
TEST(Tradeoff, EverySettingGivesEachKeyItsOwnPositionAtEverySize) {
    const std::uint32_t sizes[] = {0, 1, 2, 3, 7, 16, 100, 767, 768, 769, 1537, 8191, 8192, 12287, 12288};
    for (const vesk::detail::tradeoff_setting& setting : vesk::detail::kTradeoffSettings) {
        for (const std::uint32_t n : sizes) {
            for (const key_set& s :
                 {make("random", 8, n, mix), make("sequential_4_byte", 4, n, [](std::uint64_t i) { return i; })}) {
                SCOPED_TRACE(testing::Message() << setting.name << ", " << s.name << ", n = " << n);
                int err = 0;
                const function_ptr f = s.build(1, setting.tradeoff, &err);
                ASSERT_NE(f, nullptr) << "errno " << err;
                ASSERT_EQ(vesk_size(f.get()), n);
                const std::vector<std::uint32_t> one_at_a_time = s.positions(f.get());
                std::vector<bool> taken(n);
                for (const std::uint32_t pos : one_at_a_time) {
                    ASSERT_LT(pos, n);
                    ASSERT_FALSE(taken[pos]) << "position " << pos << " given twice";
                    taken[pos] = true;
                }
                std::vector<std::uint32_t> batch(n);
                vesk_search_many(f.get(), s.bytes.data(), s.key_len, s.key_len, n, batch.data());
                EXPECT_EQ(batch, one_at_a_time);
            }
        }
    }
}

TEST(Tradeoff, TheDefaultIsBalancedOnOneThread) {
    const key_set s = make("some", 8, 50000, mix);
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(s.bytes.data(), 8, 0, 8, s.n);
    vesk_config_t* cfg = vesk_config_new(src);
    const function_ptr by_default(vesk_new(cfg));
    vesk_config_destroy(cfg);
    int err = 0;
    const function_ptr balanced = build_with(src, 1, VESK_BALANCED, &err);
    vesk_io_struct_vector_adapter_destroy(src);
    ASSERT_NE(by_default, nullptr);
    ASSERT_NE(balanced, nullptr);
    EXPECT_EQ(s.positions(by_default.get()), s.positions(balanced.get()));
}

}  // namespace
