// SPDX-License-Identifier: MIT
// Sharded functions: the routing hash, shards built with vesk_config_set_shard(), their join,
// the 64-bit calls, and the joined image, opened by copy and in place, whole or damaged, and
// committed images of an earlier version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "detail/hash.h"
#include "detail/join.h"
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

// An image in a heap block of exactly its size, 8-byte aligned, so that the address sanitizer
// sees any read outside it and a borrowed open accepts it.
struct image {
    // The size asked for, in bytes. The block itself is whole 8-byte words, so an image of 20
    // bytes takes 3 words.
    std::size_t size = 0;
    std::unique_ptr<std::uint64_t[]> words;

    // The trailing parentheses zero the words. grow_by_a_line() depends on this: the bytes it adds
    // must be zero without being written.
    explicit image(std::size_t bytes) : size(bytes), words(new std::uint64_t[(bytes + 7) / 8]()) {}
    unsigned char* data() const { return reinterpret_cast<unsigned char*>(words.get()); }
    // A copy of the bytes, so it can outlive a temporary image, as in save(...).bytes().
    std::vector<unsigned char> bytes() const { return {data(), data() + size}; }
};

// Allocates what vesk_serialized_size() asks for, then expects vesk_serialize() to report exactly
// that many bytes, so a mismatch between the two fails in whichever test saves.
image save(const vesk_t* f) {
    image img(vesk_serialized_size(f));
    EXPECT_EQ(vesk_serialize(f, img.data(), img.size), img.size);
    return img;
}

// With VESK_BORROW the function reads img's own bytes, so img must outlive the result; with flags
// 0 it may go at once. errno is cleared first, so the value in err cannot be left from an earlier
// call.
function_ptr open(const image& img, unsigned flags, int* err = nullptr) {
    errno = 0;
    function_ptr f(vesk_deserialize(img.data(), img.size, flags));
    if (err != nullptr) *err = errno;
    return f;
}

// Needed after every deliberate change that a test wants judged on its own: with a stale checksum
// an open could refuse the image for that alone, and the check under test would go unproved.
void reseal(image& img) { vesk_test::reseal(img.data(), img.size); }

// The joined image's fields, as docs/image.md gives them.
constexpr std::size_t kKeysAt = 32, kShardsAt = 40, kPartsAt = 44, kFirstShardAt = 48, kReservedAt = 52,
                      kDirectoryBytesAt = 56, kDirectoryAt = 64;
// A directory entry is 16 bytes, the part's base and then its offset. For part 2 the base is at 64
// + 32 = 96 and the offset at 104.
std::size_t base_at(std::size_t part) { return kDirectoryAt + 16 * part; }
std::size_t offset_at(std::size_t part) { return kDirectoryAt + 16 * part + 8; }

// n distinct keys of key_len bytes, back to back.
struct key_set {
    std::uint32_t key_len;
    std::vector<unsigned char> bytes;

    // The keys depend only on len, n and salt, so each run sees the same ones, which the stored
    // images and checksums need. Changing this recipe would make both useless.
    key_set(std::uint32_t len, std::uint32_t n, std::uint64_t salt = 0) : key_len(len), bytes(std::size_t{len} * n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t v = vesk::detail::mix64(i ^ salt);
            // The shift binds tighter than the xor, so byte b is byte b % 8 of v, xored with b. In
            // a 21-byte key, byte 8 is therefore byte 0 xor 8, not a plain repeat. A 4-byte key
            // holds only the low 32 bits of v.
            for (std::uint32_t b = 0; b < len; ++b) key(i)[b] = static_cast<unsigned char>(v >> (8 * (b % 8)) ^ b);
        }
    }
    // Derived from the bytes, so it stays right while shard() appends keys. key_len must not be 0.
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size() / key_len); }
    unsigned char* key(std::uint32_t i) { return bytes.data() + std::size_t{i} * key_len; }
    const unsigned char* key(std::uint32_t i) const { return bytes.data() + std::size_t{i} * key_len; }

    // The keys of one shard.
    key_set shard(std::uint32_t s, std::uint32_t shards) const {
        // Starts with no keys and appends in the original order, so the same set split the same
        // way gives the same bytes. A shard that receives no key comes back empty, with key_len
        // still set.
        key_set out(key_len, 0);
        for (std::uint32_t i = 0; i < size(); ++i) {
            if (vesk_shard_of(key(i), key_len, shards) == s)
                out.bytes.insert(out.bytes.end(), key(i), key(i) + key_len);
        }
        return out;
    }
};

// Returns null when vesk_new() refuses, with the reason in err. With sharded false the shard is
// not set at all, which differs from setting 0 of 0: the first builds a function over all the
// keys, the second is refused.
function_ptr build(const key_set& keys, int* err = nullptr, std::uint32_t shard = 0, std::uint32_t shards = 0,
                   bool sharded = true, vesk_tradeoff_t tradeoff = VESK_BALANCED, std::uint32_t threads = 1) {
    // The keys lie back to back, so the record size equals the key length and the key starts at
    // offset 0 of its record.
    vesk_io_adapter_t* src =
        vesk_io_struct_vector_adapter(keys.bytes.data(), keys.key_len, 0, keys.key_len, keys.size());
    vesk_config_t* cfg = vesk_config_new(src);
    if (sharded) vesk_config_set_shard(cfg, shard, shards);
    vesk_config_set_tradeoff(cfg, tradeoff);
    vesk_config_set_threads(cfg, threads);
    errno = 0;
    function_ptr f(vesk_new(cfg));
    // Read before the two destroy calls below, which might change errno.
    if (err != nullptr) *err = errno;
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    return f;
}

// Element s of the result is shard s, which callers rely on when they pick parts by index. A
// failed build is reported but its null stays in the vector, so the indices do not shift.
std::vector<function_ptr> build_shards(const key_set& keys, std::uint32_t shards,
                                       vesk_tradeoff_t tradeoff = VESK_BALANCED, std::uint32_t threads = 1) {
    std::vector<function_ptr> parts;
    for (std::uint32_t s = 0; s < shards; ++s) {
        parts.push_back(build(keys.shard(s, shards), nullptr, s, shards, true, tradeoff, threads));
        EXPECT_NE(parts.back(), nullptr) << "shard " << s;
    }
    return parts;
}

// Takes plain pointers, not owners, so that tests can pass null, repeated or missing parts. The
// parts stay the caller's.
function_ptr join(const std::vector<const vesk_t*>& parts, int* err = nullptr) {
    errno = 0;
    function_ptr f(vesk_join(parts.data(), static_cast<std::uint32_t>(parts.size())));
    if (err != nullptr) *err = errno;
    return f;
}

// The pointers are borrowed: the vector of owners must live until the join is done. A temporary
// does, when the whole call is one expression.
std::vector<const vesk_t*> view(const std::vector<function_ptr>& parts) {
    std::vector<const vesk_t*> out;
    for (const function_ptr& p : parts) out.push_back(p.get());
    return out;
}

// Every query of f agrees: vesk_search64() with vesk_search() (when the positions fit) and
// with both batches; and over keys, the positions are 0 .. size-1, each once.
void expect_minimal_perfect(const vesk_t* f, const key_set& keys) {
    // The ASSERT macros leave only this helper, not the test that called it; the failure is
    // recorded and the caller goes on.
    const std::uint32_t n = keys.size();
    ASSERT_EQ(vesk_size64(f), n);
    ASSERT_EQ(vesk_size(f), n);
    std::vector<std::uint64_t> many64(n);
    std::vector<std::uint32_t> many32(n);
    vesk_search_many64(f, keys.bytes.data(), keys.key_len, keys.key_len, n, many64.data());
    vesk_search_many(f, keys.bytes.data(), keys.key_len, keys.key_len, n, many32.data());
    std::vector<bool> seen(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t pos = vesk_search64(f, keys.key(i), keys.key_len);
        // Checked before seen[pos] is touched, since a position past the end would index outside
        // the vector.
        ASSERT_LT(pos, n) << "key " << i;
        ASSERT_FALSE(seen[pos]) << "key " << i << " shares position " << pos;
        // n keys with n different positions, all below n, must fill 0 to n - 1, so no separate
        // look for gaps is needed.
        seen[pos] = true;
        ASSERT_EQ(vesk_search(f, keys.key(i), keys.key_len), pos);
        ASSERT_EQ(many64[i], pos);
        ASSERT_EQ(many32[i], pos);
    }
}

// Other lengths and null keys, which take their own paths: every answer below the size, the
// same from each call.
void expect_answers_below_size(const vesk_t* f) {
    const std::uint64_t n = vesk_size64(f);
    // 64 keys of 40 bytes, made with another salt than the sets the functions are built from: the
    // answers need not mean anything, only stay in range.
    const key_set probe(40, 64, 77);
    // The length varies while the distance between keys stays 40, so the batches must step by the
    // one and hash by the other. 40 is the longest that stays inside a record.
    for (const std::uint32_t len : {0u, 1u, 4u, 8u, 13u, 40u}) {
        SCOPED_TRACE(testing::Message() << "key length " << len);
        std::vector<std::uint64_t> many64(probe.size());
        std::vector<std::uint32_t> many32(probe.size());
        vesk_search_many64(f, probe.bytes.data(), probe.key_len, len, probe.size(), many64.data());
        vesk_search_many(f, probe.bytes.data(), probe.key_len, len, probe.size(), many32.data());
        for (std::uint32_t i = 0; i < probe.size(); ++i) {
            const std::uint64_t pos = vesk_search64(f, probe.key(i), len);
            // No position is below a size of 0, so an empty function is held to answering 0
            // instead.
            EXPECT_TRUE(n == 0 ? pos == 0 : pos < n);
            EXPECT_EQ(many64[i], pos);
            // Once the size no longer fits 32 bits, the 32-bit batch must give UINT32_MAX for each
            // key, even where the position itself would fit.
            EXPECT_EQ(many32[i], n > UINT32_MAX ? UINT32_MAX : pos);
        }
    }
    // Filled with 99 beforehand, so that results the call left unwritten do not pass as zeros.
    std::vector<std::uint64_t> nulls(3, 99);
    vesk_search_many64(f, nullptr, 8, 8, nulls.size(), nulls.data());
    for (const std::uint64_t pos : nulls) EXPECT_EQ(pos, vesk_search64(f, nullptr, 8));
}

TEST(ShardOf, GoldenValuesPinTheRoutingHash) {
    // From the formula of vesk.h; any change to the hash moves keys between shards that were
    // built apart, so these must never change.
    struct {
        const char* key;
        // Each row is one fraction scaled to each count. For "abcdefgh", 3614231025 of UINT32_MAX
        // is about 0.8415, which gives 1 of 2, 5 of 7, 53 of 64 and 841506 of 1000003.
        std::uint32_t shard[5];  // of 2, 7, 64, 1000003 and UINT32_MAX shards
    } const cases[] = {
        {"", {0u, 1u, 9u, 145599u, 625341585u}},
        {"a", {0u, 2u, 22u, 347105u, 1490800287u}},
        {"abcd", {0u, 3u, 31u, 488877u, 2099706291u}},
        {"abcdefg", {0u, 0u, 4u, 73097u, 313948824u}},
        {"abcdefgh", {1u, 5u, 53u, 841506u, 3614231025u}},
        {"abcdefghi", {1u, 4u, 40u, 639257u, 2745581078u}},
        {"a longer key of 29 bytes here", {1u, 4u, 38u, 603004u, 2589876076u}},
    };
    // In the order of the columns of shard above; the two must be changed together.
    const std::uint32_t counts[] = {2, 7, 64, 1000003, UINT32_MAX};
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(vesk_shard_of(c.key, static_cast<std::uint32_t>(std::strlen(c.key)), counts[i]), c.shard[i])
                << '"' << c.key << "\" of " << counts[i];
        }
    }
    // Eight zero bytes must not route as the empty key does: that one goes to 625341585 of the
    // same count.
    const unsigned char zeros[8] = {};
    EXPECT_EQ(vesk_shard_of(zeros, 8, UINT32_MAX), 507533828u);
}

TEST(ShardOf, OneOrNoShardIsZeroAndANullKeyIsTheEmptyKey) {
    for (const std::uint32_t shards : {0u, 1u}) EXPECT_EQ(vesk_shard_of("abcdefgh", 8, shards), 0u);
    for (const std::uint32_t shards : {2u, 64u, UINT32_MAX}) {
        // A length of 5 is given with the null key, and must be ignored rather than read.
        EXPECT_EQ(vesk_shard_of(nullptr, 5, shards), vesk_shard_of("", 0, shards));
        EXPECT_LT(vesk_shard_of("abcdefgh", 8, shards), shards);
    }
}

TEST(ShardOf, SpreadsStructuredKeysEvenly) {
    // The key sets a weak routing hash would send to few shards: counters, strides, keys that
    // differ only in their high bits, and long keys that differ only in their last byte.
    constexpr std::uint32_t kShards = 16, kKeys = 32000;
    // Each make writes len bytes of key i to out, and different i must give different keys, or
    // equal keys would pile up in one shard through no failing of the hash.
    struct {
        const char* what;
        std::uint32_t len;
        void (*make)(std::uint64_t i, unsigned char* out);
    } const cases[] = {
        {"8-byte counters", 8, [](std::uint64_t i, unsigned char* out) { std::memcpy(out, &i, 8); }},
        {"4-byte counters", 4, [](std::uint64_t i, unsigned char* out) { std::memcpy(out, &i, 4); }},
        {"multiples of 2^16", 8,
         [](std::uint64_t i, unsigned char* out) {
             const std::uint64_t k = i << 16;
             std::memcpy(out, &k, 8);
         }},
        {"high bits only", 8,
         [](std::uint64_t i, unsigned char* out) {
             // i is below 32000, so it fits in 15 bits, and 49 + 15 = 64: the shift loses none of
             // them and the keys stay distinct.
             const std::uint64_t k = i << 49;
             std::memcpy(out, &k, 8);
         }},
        {"24 bytes, counter in the last", 24,
         [](std::uint64_t i, unsigned char* out) {
             // The first 16 bytes are the same in all keys, so whatever spread there is must come
             // from the final 8.
             std::memset(out, 'x', 16);
             const std::uint64_t k = i << 32;  // most significant bytes last, as text would
             std::memcpy(out + 16, &k, 8);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> load(kShards);
        // As long as the longest key in the table; a longer case needs a larger buffer.
        unsigned char key[24];
        for (std::uint64_t i = 0; i < kKeys; ++i) {
            c.make(i, key);
            ++load[vesk_shard_of(key, c.len, kShards)];
        }
        for (std::uint32_t s = 0; s < kShards; ++s) {
            // An even split is 32000 / 16 = 2000 keys a shard, so the bounds are 1800 and 2200,
            // both excluded. A random spread deviates by about 43, which leaves the limits more
            // than four deviations away.
            EXPECT_GT(load[s], kKeys / kShards * 9 / 10) << "shard " << s;
            EXPECT_LT(load[s], kKeys / kShards * 11 / 10) << "shard " << s;
        }
    }
}

TEST(Routing, ANewShardRefusesKeysOfOtherShardsAndShardsPastTheCount) {
    const key_set keys(8, 500);
    const key_set first = keys.shard(0, 4);
    // A copy with its middle key replaced, so the count stays right and the keys stay distinct:
    // its routing is the only thing to refuse. The middle is used so that looking at the first or
    // last key alone would not find it.
    key_set strayed = first;
    const key_set other = keys.shard(3, 4);
    std::memcpy(strayed.key(strayed.size() / 2), other.key(0), 8);  // one key of shard 3 among shard 0's
    struct {
        const char* what;
        const key_set& keys;
        // Shards count from 0, so with 4 shards the last is 3, and 4 of 4 is already past the end.
        std::uint32_t shard, shards;
    } const cases[] = {
        {"a key of another shard", strayed, 0, 4},
        {"every key of another shard", first, 1, 4},
        {"shard past the count", first, 4, 4},
        {"no shards", first, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int err = 0;
        EXPECT_EQ(build(c.keys, &err, c.shard, c.shards), nullptr);
        EXPECT_EQ(err, EINVAL);
    }
    int err = 0;
    // The same keys with the right place do build, which shows that the refusals above come from
    // the place and not from the keys.
    EXPECT_NE(build(first, &err, 0, 4), nullptr);
    EXPECT_NE(build(keys, &err, 0, 1), nullptr) << "one shard holds every key";
    // There is no result to compare; the call only has to return.
    vesk_config_set_shard(nullptr, 0, 4);  // ignored, as the other setters ignore it
}

TEST(Join, IsMinimalPerfectWithEachShardsPositionsAfterTheShardsBefore) {
    for (const std::uint32_t key_len : {8u, 4u, 21u}) {
        // One shard checks that a join of a single part works too; 64 leaves fewer than 50 keys a
        // shard on average.
        for (const std::uint32_t shards : {1u, 2u, 5u, 64u}) {
            SCOPED_TRACE(testing::Message() << "key length " << key_len << ", " << shards << " shards");
            const key_set used(key_len, 3000);
            const std::vector<function_ptr> parts = build_shards(used, shards);
            const function_ptr joined = join(view(parts));
            ASSERT_NE(joined, nullptr);
            expect_minimal_perfect(joined.get(), used);
            expect_answers_below_size(joined.get());
            // The number of keys in the shards before s. If shards 0 and 1 held 990 and 1010 keys,
            // shard 2 would start at 2000, and its own position 5 would become 2005.
            std::uint64_t base = 0;
            for (std::uint32_t s = 0; s < shards; ++s) {
                const key_set mine = used.shard(s, shards);
                for (std::uint32_t i = 0; i < mine.size(); i += 7) {
                    // The parts are queried after the join, so this also needs vesk_join() to
                    // leave them usable.
                    EXPECT_EQ(vesk_search64(joined.get(), mine.key(i), used.key_len),
                              base + vesk_search(parts[s].get(), mine.key(i), used.key_len));
                }
                base += vesk_size(parts[s].get());
            }
        }
    }
}

TEST(Join, TheImageIsTheSameWhateverTheOrderThreadsAndSourceOfTheParts) {
    const key_set keys(8, 20000);
    constexpr std::uint32_t kShards = 6;
    const std::vector<function_ptr> parts = build_shards(keys, kShards);
    // The bytes that each later variant must reproduce exactly. The joined function is a temporary
    // and lives just long enough to be saved.
    const image expected = save(join(view(parts)).get());

    // A part must be placed by the shard number it carries, not by where it stands in the array.
    std::vector<const vesk_t*> reversed = view(parts);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(save(join(reversed).get()).bytes(), expected.bytes()) << "parts in reverse";

    const std::vector<function_ptr> threaded = build_shards(keys, kShards, VESK_BALANCED, 4);
    EXPECT_EQ(save(join(view(threaded)).get()).bytes(), expected.bytes()) << "shards built on 4 threads";

    // Saved, then opened in place and by copy, then joined; the parts may then go.
    std::vector<image> saved;
    for (const function_ptr& p : parts) saved.push_back(save(p.get()));
    std::vector<function_ptr> reopened;
    // Even shards read the bytes in saved directly, odd ones hold copies, so the join gets both
    // kinds at once.
    for (std::uint32_t s = 0; s < kShards; ++s) reopened.push_back(open(saved[s], s % 2 == 0 ? VESK_BORROW : 0));
    function_ptr from_images = join(view(reopened));
    // The functions go before the images, since the borrowed ones point into them. With both gone,
    // from_images can answer only from bytes of its own.
    reopened.clear();
    saved.clear();
    ASSERT_NE(from_images, nullptr);
    EXPECT_EQ(save(from_images.get()).bytes(), expected.bytes()) << "parts opened from their images";
    expect_minimal_perfect(from_images.get(), keys);
}

TEST(Join, RefusesMissingRepeatedForeignAndMixedParts) {
    const key_set keys(8, 2000);
    const std::vector<function_ptr> three = build_shards(keys, 3);
    const std::vector<function_ptr> four = build_shards(keys, 4);
    const function_ptr whole = build(keys, nullptr, 0, 0, false);
    const function_ptr joined = join(view(three));
    // The right keys in the right place, shard 2 of 3, so that only the setting sets it apart from
    // c. It is checked for null below because a failed build would make its case pass as a null
    // part.
    const function_ptr compact = build(keys.shard(2, 3), nullptr, 2, 3, true, VESK_COMPACT);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(joined, nullptr);
    ASSERT_NE(compact, nullptr);
    const vesk_t *a = three[0].get(), *b = three[1].get(), *c = three[2].get();
    struct {
        const char* what;
        // Some cases get one condition right so that only a closer check finds the other: {a, a,
        // c} has three parts for three shards, and the first three shards of four are all
        // different but one short.
        std::vector<const vesk_t*> parts;
    } const cases[] = {
        {"no parts", {}},
        {"a null part", {a, nullptr, c}},
        {"a shard missing", {a, b}},
        {"a shard twice", {a, b, b}},
        {"a shard twice, another missing, count right", {a, a, c}},
        {"a function over all its keys", {a, b, whole.get()}},
        {"a joined function", {a, b, joined.get()}},
        {"a shard of another count", {a, b, four[2].get()}},
        {"every shard of another count", {four[0].get(), four[1].get(), four[2].get()}},
        {"format versions mixed", {a, b, compact.get()}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        int err = 0;
        EXPECT_EQ(join(t.parts, &err), nullptr);
        EXPECT_EQ(err, EINVAL);
    }
    errno = 0;
    // A count without an array must be refused before any element is read.
    EXPECT_EQ(vesk_join(nullptr, 3), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Join, EmptyShardsJoinWithWidePilotShards) {
    // A function of no keys is written with one-byte pilots whatever the setting, so the
    // version rule must leave it out.
    const key_set keys(8, 40);
    // 40 keys can reach at most 40 of the 64 shards, so at least 24 are empty.
    constexpr std::uint32_t kShards = 64;  // some shards get no key
    const std::vector<function_ptr> parts = build_shards(keys, kShards, VESK_COMPACT);
    const function_ptr joined = join(view(parts));
    ASSERT_NE(joined, nullptr);
    expect_minimal_perfect(joined.get(), keys);
    expect_answers_below_size(joined.get());
}

TEST(JoinedImage, OpensByCopyAndInPlaceAnsweringAsJoined) {
    for (const vesk::detail::tradeoff_setting& setting : vesk::detail::kTradeoffSettings) {
        const vesk_tradeoff_t tradeoff = setting.tradeoff;
        const key_set keys(8, 5000);
        const std::vector<function_ptr> parts = build_shards(keys, 4, tradeoff);
        const function_ptr joined = join(view(parts));
        const image img = save(joined.get());
        // img is declared outside this loop, so it outlives the function that borrows it.
        for (const unsigned flags : {0u, VESK_BORROW}) {
            SCOPED_TRACE(testing::Message() << setting.name << ", flags " << flags);
            const function_ptr opened = open(img, flags);
            ASSERT_NE(opened, nullptr);
            expect_minimal_perfect(opened.get(), keys);
            for (std::uint32_t i = 0; i < keys.size(); i += 13) {
                EXPECT_EQ(vesk_search64(opened.get(), keys.key(i), 8), vesk_search64(joined.get(), keys.key(i), 8));
            }
            // Opening and saving again must give the same bytes, so an image can be passed on any
            // number of times without drifting.
            EXPECT_EQ(save(opened.get()).bytes(), img.bytes());
        }
    }
}

TEST(JoinedImage, AShardsImageKeepsItsPlace) {
    const key_set keys(8, 1000);
    const function_ptr shard = build(keys.shard(2, 3), nullptr, 2, 3);
    const image img = save(shard.get());
    const function_ptr opened = open(img, 0);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(vesk_size(opened.get()), vesk_size(shard.get()));
    // Its place survives the image: with the other two, it joins as shard 2.
    const std::vector<function_ptr> others = build_shards(keys, 3);
    // The reopened shard stands second in the array but must be taken as shard 2. Had the image
    // lost its place, this join could not succeed.
    const function_ptr joined = join({others[0].get(), opened.get(), others[1].get()});
    ASSERT_NE(joined, nullptr);
    expect_minimal_perfect(joined.get(), keys);
    int err = 0;
    // Shard 2 is now given twice and shard 1 not at all. An opened part that took its place from
    // its position in the array would slip through here as shard 1.
    EXPECT_EQ(join({others[0].get(), opened.get(), others[2].get()}, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
}

// A file that cannot be opened is reported and gives an empty vector, so callers check the size
// before they read fields.
std::vector<unsigned char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

image copy_of(const std::vector<unsigned char>& bytes) {
    image img(bytes.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!bytes.empty()) std::memcpy(img.data(), bytes.data(), bytes.size());
    return img;
}

// A fold of the positions of keys in f, in their order: what pins that an image still answers
// as it did when written.
std::uint64_t positions_checksum(const vesk_t* f, const key_set& keys) {
    std::uint64_t sum = 0;
    // Each position is added to the running sum before mixing, so two swapped positions change the
    // result, which a plain total would miss. The length 8 is fixed, so keys must have 8-byte
    // keys.
    for (std::uint32_t i = 0; i < keys.size(); ++i) sum = vesk::detail::mix64(sum + vesk_search64(f, keys.key(i), 8));
    return sum;
}

// Images of version 8, whose parts lie 8-byte aligned, written by an earlier library from
// key_set(8, 3000): the three VESK_COMPACT shards joined, and shard 1 of 3 built VESK_BALANCED
// alone. Both open both ways, answer as they did then and save the bytes they were opened from;
// the lone shard still joins with shards built today.
TEST(JoinedImage, Version8StillOpensAndAnswersAsWhenWritten) {
    const key_set all(8, 3000);
    const struct {
        const char* path;
        key_set keys;
        std::uint32_t parts;
        std::uint64_t checksum;
    } cases[] = {
        {VESK_GOLDEN_JOINED_IMAGE, all, 3, 0x30119fbfe2dfc223ULL},
        {VESK_GOLDEN_SHARD_IMAGE, all.shard(1, 3), 1, 0x71d61bdc21b4d5f0ULL},
    };
    // Built with the default VESK_BALANCED, the setting of the stored lone shard, so that the
    // three can be joined.
    const std::vector<function_ptr> others = build_shards(all, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::vector<unsigned char> golden = read_file(c.path);
        // The fields read next lie in the first 64 bytes; a missing or cut file stops here instead
        // of being read past its end.
        ASSERT_GE(golden.size(), kDirectoryAt);
        EXPECT_EQ(load32(&golden[8]), 8u);
        // A lone shard is saved in the same form as a joined function, with a directory of one
        // part.
        EXPECT_EQ(load32(&golden[kPartsAt]), c.parts);
        const image img = copy_of(golden);
        for (const unsigned flags : {0u, VESK_BORROW}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags);
            const function_ptr opened = open(img, flags);
            ASSERT_NE(opened, nullptr);
            expect_minimal_perfect(opened.get(), c.keys);
            EXPECT_EQ(positions_checksum(opened.get(), c.keys), c.checksum);
            // Saving keeps version 8 and its layout; the image is not rewritten as version 9.
            EXPECT_EQ(save(opened.get()).bytes(), golden);
            // Only the lone shard is tried, since a function that is already joined is refused as
            // a part. It stands in for others[1].
            if (c.parts == 1) {
                const function_ptr joined = join({others[0].get(), opened.get(), others[2].get()});
                ASSERT_NE(joined, nullptr);
                expect_minimal_perfect(joined.get(), all);
            }
        }
    }
}

// Where a part's image keeps its own length, as docs/image.md gives it.
constexpr std::size_t kPartLengthAt = 16;
// Where the part ends, counted from the start of the image: an offset of 128 and a length of 1000
// give 1128. It follows the offset unchecked, so call it only while the directory is still right.
std::uint64_t part_end(const image& img, std::size_t part) {
    const std::uint64_t offset = load64(img.data() + offset_at(part));
    return offset + load64(img.data() + offset + kPartLengthAt);
}

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// What a joined function or a lone shard of version 9 owns: its image on a 64-byte boundary,
// each part at a multiple of 64 bytes from the start, after zero bytes only, the last ending at
// the image's end; so each part's lines of line-coded pilots, where lines says it has them, lie
// on cache lines in memory.
void expect_parts_on_cache_lines(const vesk_t* f, bool lines) {
    // The tests look inside the function here, since the public calls do not tell where its image
    // lies in memory.
    const auto* const s = static_cast<const vesk_s*>(f);
    ASSERT_TRUE(aligned(s->image));
    const image img = save(f);
    ASSERT_EQ(load32(img.data() + 8), 9u);
    const std::uint32_t parts = load32(img.data() + kPartsAt);
    // Starts as the end of the directory, then becomes the end of each part in turn. One part
    // gives 64 + 16 = 80 and three give 112, so the first part is at 128 either way; four end
    // exactly at 128, with no gap.
    std::uint64_t end = kDirectoryAt + 16 * parts;
    for (std::uint32_t i = 0; i < parts; ++i) {
        SCOPED_TRACE(testing::Message() << "part " << i);
        const std::uint64_t offset = load64(img.data() + offset_at(i));
        EXPECT_EQ(offset % 64, 0u);
        // Rounds up to the next multiple of 64, and leaves a multiple as it is: (112 + 63) / 64 is
        // 2, giving 128. This refuses a part that is aligned but further on than it need be.
        EXPECT_EQ(offset, (end + 63) / 64 * 64);
        EXPECT_TRUE(std::all_of(img.data() + end, img.data() + offset, [](unsigned char b) { return b == 0; }));
        end = part_end(img, i);
        // With one part the function is itself the shard; otherwise each shard's function is
        // fetched from the join.
        const vesk_s& part = parts == 1 ? *s : s->joined->shard_function(i);
        EXPECT_EQ(part.pilots_lined, lines);
        // Without line-coded pilots there is no address to hold to the rule, so the check passes.
        EXPECT_TRUE(!lines || aligned(part.lined.lines));
    }
    EXPECT_EQ(end, img.size);
}

TEST(JoinedImage, OwnedPartsLieOnCacheLines) {
    const key_set keys(8, 20000);
    const std::vector<function_ptr> compact = build_shards(keys, 4, VESK_COMPACT);
    const function_ptr joined = join(view(compact));
    const function_ptr lone = build(keys.shard(1, 3), nullptr, 1, 3, true, VESK_COMPACT);
    const image golden = copy_of(read_file(VESK_GOLDEN_SHARD_IMAGE));
    const function_ptr old_shard = open(golden, 0);
    const std::vector<function_ptr> balanced = build_shards(keys, 3);
    // The old shard's part comes from a version-8 image, so the join has to lay it out anew for
    // the result to be version 9 with its parts on 64-byte boundaries.
    const function_ptr rejoined = join({balanced[0].get(), old_shard.get(), balanced[2].get()});
    const struct {
        const char* what;
        const vesk_t* f;
        bool lines;
    } cases[] = {
        {"4 VESK_COMPACT shards joined", joined.get(), true},
        {"a lone VESK_COMPACT shard", lone.get(), true},
        {"a version-8 shard joined with new ones", rejoined.get(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.f, nullptr);
        expect_parts_on_cache_lines(c.f, c.lines);
        // The saved image is a temporary that is gone after this statement, so only an open by
        // copy can be used here.
        const function_ptr copied = open(save(c.f), 0);
        ASSERT_NE(copied, nullptr);
        expect_parts_on_cache_lines(copied.get(), c.lines);
    }
    // A copy of a version-8 image is on a 64-byte boundary too, though its parts lie where the
    // image puts them.
    ASSERT_NE(old_shard, nullptr);
    EXPECT_TRUE(aligned(static_cast<const vesk_s*>(old_shard.get())->image));
}

// Each version is read by its own layout: parts back to back labelled version 9, or on 64-byte
// boundaries labelled version 8, are refused by both opens.
TEST(JoinedImage, EachVersionIsReadByItsOwnLayout) {
    image packed = copy_of(read_file(VESK_GOLDEN_JOINED_IMAGE));
    store32(packed.data() + 8, 9);
    // The shards live until the end of this full expression, so the pointers from view() are still
    // good during the join and the save.
    image spaced = save(join(view(build_shards(key_set(8, 3000), 3, VESK_COMPACT))).get());
    store32(spaced.data() + 8, 8);
    for (image* img : {&packed, &spaced}) {
        // Makes the checksum fit the new label, so that the layout is what is left to refuse.
        reseal(*img);
        for (const unsigned flags : {0u, VESK_BORROW}) {
            int err = 0;
            EXPECT_EQ(open(*img, flags, &err), nullptr) << "version " << load32(img->data() + 8) << ", flags " << flags;
            EXPECT_EQ(err, EINVAL);
        }
    }
}

// A joined image of 3 shards with one field changed and the checksum made right again. Its
// parts end 40 and 32 bytes before the next 64-byte boundary.
struct damaged_case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can capture nothing. It may replace
    // the whole image, as grow_by_a_line() does, and must then leave its size right.
    void (*damage)(image&);
};

// Part 1 moved 8 bytes down into the zero bytes before it, its offset with it: a part where it
// would lie back to back, not on a 64-byte boundary.
void move_part_down(image& i) {
    // Both are read before anything moves, because part_end() relies on the offset and on the
    // length inside the part.
    const std::uint64_t offset = load64(i.data() + offset_at(1)), end = part_end(i, 1);
    // The two ranges overlap in all but 8 bytes, hence memmove. The 40 zero bytes after part 0
    // leave room for the move.
    std::memmove(i.data() + offset - 8, i.data() + offset, end - offset);
    // The last 8 bytes of the old place now belong to the gap before part 2. They are cleared so
    // that the lost alignment is the only thing wrong.
    std::memset(i.data() + end - 8, 0, 8);
    store64(i.data() + offset_at(1), offset - 8);
}

// Zero bytes after the last part, counted in the length.
void grow_by_a_line(image& i) {
    image longer(i.size + 64);
    std::memcpy(longer.data(), i.data(), i.size);
    // The image's own total length is kept in step, so a mere mismatch of lengths is not what gets
    // it refused.
    store64(longer.data() + 16, longer.size);
    i = std::move(longer);
}

// Changes by 2^32 leave the low 32 bits as they were, so a comparison cut to 32 bits would miss
// them. Changes near 2^64 aim at sums that wrap: a length of 2^64 - 8 added to an offset lands 8
// bytes before that offset, which looks well inside the image.
const damaged_case kDamagedDirectories[] = {
    {"a base off by 2^32",
     [](image& i) { store64(i.data() + base_at(1), load64(i.data() + base_at(1)) + (1ULL << 32)); }},
    {"a base just below 2^32", [](image& i) { store64(i.data() + base_at(2), (1ULL << 32) - 1); }},
    {"the first base not 0", [](image& i) { store64(i.data() + base_at(0), 1); }},
    {"the key count off by 2^32",
     [](image& i) { store64(i.data() + kKeysAt, load64(i.data() + kKeysAt) + (1ULL << 32)); }},
    {"the key count past 2^40", [](image& i) { store64(i.data() + kKeysAt, (1ULL << 40) + 1); }},
    {"an offset off by 2^32",
     [](image& i) { store64(i.data() + offset_at(1), load64(i.data() + offset_at(1)) + (1ULL << 32)); }},
    {"an offset off by 2^64 - 8",
     [](image& i) { store64(i.data() + offset_at(1), load64(i.data() + offset_at(1)) - 8); }},
    {"an offset not a multiple of 8",
     [](image& i) { store64(i.data() + offset_at(2), load64(i.data() + offset_at(2)) + 4); }},
    {"offsets out of order",
     [](image& i) {
         // Both are read before either is written, so this is a true swap: each offset is still
         // the start of a real part, and only the order is wrong.
         const std::uint64_t one = load64(i.data() + offset_at(1)), two = load64(i.data() + offset_at(2));
         store64(i.data() + offset_at(1), two);
         store64(i.data() + offset_at(2), one);
     }},
    {"the last offset at the end", [](image& i) { store64(i.data() + offset_at(2), i.size); }},
    {"no shards", [](image& i) { store32(i.data() + kShardsAt, 0); }},
    {"more shards than parts", [](image& i) { store32(i.data() + kShardsAt, 4); }},
    {"fewer parts than shards", [](image& i) { store32(i.data() + kPartsAt, 2); }},
    {"parts whose directory passes the end",
     [](image& i) {
         // 0x10000000 entries of 16 bytes take 2^32 bytes, which is 0 in 32 bits. The three fields
         // agree with each other, so the refusal has to come from comparing the directory with the
         // image's size, without overflow.
         store32(i.data() + kPartsAt, 0x10000000);
         store32(i.data() + kShardsAt, 0x10000000);
         store64(i.data() + kDirectoryBytesAt, 0x100000000ULL);
     }},
    {"a first shard in a joined image", [](image& i) { store32(i.data() + kFirstShardAt, 1); }},
    {"the reserved word set", [](image& i) { store32(i.data() + kReservedAt, 1); }},
    {"the directory's length wrong", [](image& i) { store64(i.data() + kDirectoryBytesAt, 16 * 3 + 8); }},
    {"a part's header broken", [](image& i) { i.data()[load64(i.data() + offset_at(1))] ^= 1; }},
    {"a byte set between the directory and the first part", [](image& i) { i.data()[kDirectoryAt + 16 * 3] = 1; }},
    {"a byte set between two parts", [](image& i) { i.data()[load64(i.data() + offset_at(2)) - 1] = 0x80; }},
    {"a part off its 64-byte boundary", move_part_down},
    {"an offset one line on", [](image& i) { store64(i.data() + offset_at(2), load64(i.data() + offset_at(2)) + 64); }},
    {"zero bytes after the last part", grow_by_a_line},
    {"a part's length past the end",
     [](image& i) {
         const std::uint64_t offset = load64(i.data() + offset_at(2));
         // The bytes left from the part's start, plus 8: it claims to end 8 bytes after the image
         // does.
         store64(i.data() + offset + kPartLengthAt, i.size - offset + 8);
     }},
    {"a part's length wrapping past 2^64",
     [](image& i) { store64(i.data() + load64(i.data() + offset_at(2)) + kPartLengthAt, ~std::uint64_t{7}); }},
    {"a part's length a line short",
     [](image& i) {
         const std::uint64_t at = load64(i.data() + offset_at(0)) + kPartLengthAt;
         // Part 0 now claims to end 64 bytes earlier, so the next boundary after it is one line
         // before part 1, whose offset no longer matches.
         store64(i.data() + at, load64(i.data() + at) - 64);
     }},
};

image joined_image_of_three() {
    const key_set keys(8, 3000);
    const std::vector<function_ptr> parts = build_shards(keys, 3);
    return save(join(view(parts)).get());
}

TEST(JoinedImage, BothOpensRefuseDamagedDirectories) {
    image original = joined_image_of_three();
    // Changes nothing if reseal() is right. The open below proves that, without which every
    // refusal in the loop could be due to a bad checksum.
    reseal(original);
    ASSERT_NE(open(original, 0), nullptr) << "reseal() must compute the image's own checksum";
    for (const damaged_case& c : kDamagedDirectories) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so damage does not add up from one to the next.
        image img(original.size);
        std::memcpy(img.data(), original.data(), img.size);
        c.damage(img);
        // Comes after the damage and uses the image's size as it is now, which grow_by_a_line()
        // has changed.
        reseal(img);
        for (const unsigned flags : {0u, VESK_BORROW}) {
            int err = 0;
            EXPECT_EQ(open(img, flags, &err), nullptr) << "flags " << flags;
            EXPECT_EQ(err, EINVAL);
        }
    }
}

TEST(JoinedImage, ACopyRefusesAnyChangedByteAndABorrowStaysInsideAndBelowTheSize) {
    const image original = joined_image_of_three();
    const key_set probe(8, 32, 5);
    for (std::size_t at = 0; at < original.size; ++at) {
        image img(original.size);
        std::memcpy(img.data(), original.data(), img.size);
        // Xor with a value other than 0 changes the byte whatever it held. The checksum is left
        // stale on purpose, since it is what the copying open must notice.
        img.data()[at] ^= 0x5a;
        ASSERT_EQ(open(img, 0), nullptr) << "byte " << at;
        const function_ptr borrowed = open(img, VESK_BORROW);
        // A borrowed open may refuse the change or accept it. If it accepts, the positions may be
        // wrong, but they must stay below the size and agree between the calls.
        if (borrowed == nullptr) continue;
        const std::uint64_t n = vesk_size64(borrowed.get());
        std::vector<std::uint64_t> many(probe.size());
        vesk_search_many64(borrowed.get(), probe.bytes.data(), 8, 8, probe.size(), many.data());
        for (std::uint32_t i = 0; i < probe.size(); ++i) {
            const std::uint64_t pos = vesk_search64(borrowed.get(), probe.key(i), 8);
            ASSERT_TRUE(n == 0 ? pos == 0 : pos < n) << "byte " << at;
            ASSERT_EQ(many[i], pos) << "byte " << at;
        }
    }
    // Nothing at all, a piece of the header, the header without its directory, and an image short
    // of its last 8 bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{64}, original.size - 8}) {
        image cut(size);
        std::memcpy(cut.data(), original.data(), size);
        for (const unsigned flags : {0u, VESK_BORROW}) EXPECT_EQ(open(cut, flags), nullptr) << size << " bytes";
    }
}

// Past 2^32 keys, without building them: a joined function of small real shards whose last
// shard's base is set by hand, with the total and the 32-bit size kept in step as an open of
// such a directory would set them.
TEST(Positions64, AnswersPast32BitsAndThe32BitCallsSayTheyCannot) {
    const key_set keys(8, 3000);
    const std::vector<function_ptr> parts = build_shards(keys, 3);
    const key_set last = keys.shard(2, 3);
    // The number of keys in shard 2, and so of positions after its base. The total is the base
    // plus this.
    const std::uint32_t tail = vesk_size(parts[2].get());
    struct {
        const char* what;
        std::uint64_t base;  // of shard 2
        // Whether the total fits the 32-bit calls. With a tail of 1000, the first base is
        // 4294966295 and the total UINT32_MAX, which still fits; one more makes it 2^32, which
        // does not.
        bool fits;
    } const cases[] = {
        {"the last position UINT32_MAX - 1", std::uint64_t{UINT32_MAX} - tail, true},
        {"one key past VESK_MAX_KEYS", std::uint64_t{UINT32_MAX} - tail + 1, false},
        {"the last shard above 2^32", (1ULL << 32) + 12345, false},
        {"the last shard near 2^40", (1ULL << 40) - tail, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Joined anew for each case, because its directory is then written over; the parts are
        // shared and stay as they are.
        function_ptr joined = join(view(parts));
        auto* const f = static_cast<vesk_s*>(joined.get());
        auto* const j = const_cast<vesk::detail::joined_function*>(f->joined);
        ASSERT_NE(j, nullptr);
        // Only the last shard's base is moved, so the shards before it keep their positions and a
        // gap opens between. That is why only keys of shard 2 are queried below.
        j->bases()[2] = c.base;
        j->set_total(c.base + tail, *f);
        EXPECT_EQ(vesk_size64(f), c.base + tail);
        EXPECT_EQ(vesk_size(f), c.fits ? c.base + tail : UINT32_MAX);
        std::vector<std::uint64_t> many64(last.size());
        std::vector<std::uint32_t> many32(last.size());
        vesk_search_many64(f, last.bytes.data(), 8, 8, last.size(), many64.data());
        vesk_search_many(f, last.bytes.data(), 8, 8, last.size(), many32.data());
        // Indexed by the position within the shard: taking off the base keeps this at tail entries
        // even when the base is near 2^40.
        std::vector<bool> seen(tail);
        for (std::uint32_t i = 0; i < last.size(); ++i) {
            const std::uint64_t pos = vesk_search64(f, last.key(i), 8);
            ASSERT_GE(pos, c.base);
            ASSERT_LT(pos, c.base + tail);
            ASSERT_FALSE(seen[pos - c.base]);
            seen[pos - c.base] = true;
            ASSERT_EQ(many64[i], pos);
            const std::uint32_t narrow = vesk_search(f, last.key(i), 8);
            // The total decides, not the single position: in the second case the positions would
            // still fit 32 bits, yet each answer must be UINT32_MAX.
            ASSERT_EQ(narrow, c.fits ? pos : UINT32_MAX);
            ASSERT_EQ(many32[i], narrow);
            if (!c.fits) {
                // vesk_size() is UINT32_MAX here as well, so a caller that tests for an answer
                // below the size sees that it got none.
                ASSERT_GE(narrow, vesk_size(f)) << "a 32-bit answer that looks like a position";
            }
        }
        // The same directory in an image: it must not open, since its bases are not the
        // shards' key counts.
        image img = save(f);
        // Stored explicitly, so that the image surely carries the changed base and count, in
        // agreement with each other.
        store64(img.data() + base_at(2), c.base);
        store64(img.data() + kKeysAt, c.base + tail);
        reseal(img);
        for (const unsigned flags : {0u, VESK_BORROW}) {
            int err = 0;
            EXPECT_EQ(open(img, flags, &err), nullptr);
            EXPECT_EQ(err, EINVAL);
        }
    }
}

TEST(Positions64, OrdinaryFunctionsAnswerAsThe32BitCalls) {
    const key_set keys(8, 4000);
    const function_ptr f = build(keys, nullptr, 0, 0, false);
    expect_minimal_perfect(f.get(), keys);
    expect_answers_below_size(f.get());
    // Starts at 7, so the 0 expected below must have been written by the call on a null function.
    std::uint64_t pos = 7;
    vesk_search_many64(nullptr, keys.bytes.data(), 8, 8, 1, &pos);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(vesk_size64(nullptr), 0u);
    EXPECT_EQ(vesk_search64(nullptr, keys.key(0), 8), 0u);
}

}  // namespace
