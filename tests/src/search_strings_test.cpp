// SPDX-License-Identifier: MIT
// vesk_search_strings() against vesk_search(): the same answer for every key, over batches around
// the block size, keys of every length from 0 to a few hundred bytes (the 4- and 8-byte keys
// that hash apart from the rest among them), keys of the set and keys outside it, functions of
// every setting (one-byte pilots and wide ones) and joined ones, and the arguments a caller may
// leave empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "detail/settings.h"
#include "vesk.h"

namespace {

struct function_deleter {
    void operator()(vesk_t* f) const { vesk_destroy(f); }
};
using function_ptr = std::unique_ptr<vesk_t, function_deleter>;

// The batch's block: it hashes one while it finishes the one before.
constexpr std::size_t kBlock = 128;

// Strings each in an allocation of exactly its length, so that a read past a key is caught
// under the sanitizers and, without them, gives other answers; the empty ones have no bytes.
struct string_set {
    std::vector<std::unique_ptr<char[]>> owned;
    std::vector<const char*> keys;
    std::vector<std::uint32_t> lens;

    void add(const std::string& s) {
        owned.emplace_back(s.empty() ? nullptr : new char[s.size()]);
        if (!s.empty()) std::memcpy(owned.back().get(), s.data(), s.size());
        keys.push_back(owned.back().get());
        lens.push_back(static_cast<std::uint32_t>(s.size()));
    }
    std::size_t size() const { return keys.size(); }
};

// count distinct strings of random bytes (NULs among them): lengths 0 .. 40 in turn, with one
// of 300 .. 699 bytes every 50 keys, and the 4- and 8-byte lengths of the library's short hash
// among the rest.
std::vector<std::string> random_strings(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (std::size_t i = 0; out.size() < count; ++i) {
        const std::size_t len = i % 50 == 49 ? 300 + gen() % 400 : i % 41;
        std::string s(len, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        if (seen.insert(s).second) out.push_back(s);
    }
    return out;
}

function_ptr build(const std::vector<std::string>& keys, vesk_tradeoff_t tradeoff, std::uint32_t shard = 0,
                   std::uint32_t shards = 0) {
    string_set set;
    for (const std::string& k : keys) set.add(k);
    vesk_io_adapter_t* src =
        vesk_io_strings_adapter(set.keys.data(), set.lens.data(), static_cast<std::uint32_t>(set.size()));
    vesk_config_t* cfg = vesk_config_new(src);
    vesk_config_set_tradeoff(cfg, tradeoff);
    if (shards != 0) vesk_config_set_shard(cfg, shard, shards);
    function_ptr f(vesk_new(cfg));
    vesk_config_destroy(cfg);
    vesk_io_strings_adapter_destroy(src);
    return f;
}

// The function's keys shuffled, then as many keys outside it.
string_set queries_of(const std::vector<std::string>& members, std::uint64_t seed) {
    std::vector<std::string> q = members;
    const std::vector<std::string> others = random_strings(members.size() + 5, seed + 1);
    q.insert(q.end(), others.begin(), others.end());
    std::shuffle(q.begin(), q.end(), std::mt19937(static_cast<unsigned>(seed)));
    string_set out;
    for (const std::string& s : q) out.add(s);
    return out;
}

// The first n queries in one call, each answer against vesk_search()'s, and nothing written past n.
void expect_same_as_search(const vesk_t* f, const string_set& q, std::size_t n) {
    ASSERT_LE(n, q.size());
    std::vector<std::uint32_t> many(n + 1, 0xdeadbeef);
    vesk_search_strings(f, q.keys.data(), q.lens.data(), n, many.data());
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(many[i], vesk_search(f, q.keys[i], q.lens[i])) << "key " << i << " of length " << q.lens[i];
    }
    EXPECT_EQ(many[n], 0xdeadbeef) << "wrote past the last position";
}

// Batches of 0 and 1 keys, around one and two blocks, and all the queries (several thousand).
const std::size_t kBatchSizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 1, SIZE_MAX};

TEST(SearchStrings, AgreesWithSearchUnderEverySetting) {
    const std::vector<std::string> members = random_strings(5000, 11);
    for (const vesk::detail::tradeoff_setting& setting : vesk::detail::kTradeoffSettings) {
        SCOPED_TRACE(setting.name);
        const function_ptr f = build(members, setting.tradeoff);
        ASSERT_NE(f, nullptr);
        const string_set q = queries_of(members, 12);
        for (const std::size_t n : kBatchSizes) {
            SCOPED_TRACE(n);
            expect_same_as_search(f.get(), q, std::min(n, q.size()));
        }
    }
}

// Every key of a function is at its own position through the batch too: the same bijection.
TEST(SearchStrings, GivesEachKeyOfTheSetItsOwnPosition) {
    const std::vector<std::string> members = random_strings(3000, 21);
    const function_ptr f = build(members, VESK_COMPACT);
    string_set set;
    for (const std::string& k : members) set.add(k);
    std::vector<std::uint32_t> positions(set.size());
    vesk_search_strings(f.get(), set.keys.data(), set.lens.data(), set.size(), positions.data());
    std::sort(positions.begin(), positions.end());
    for (std::uint32_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], i);
}

// A joined function routes each key to its shard first: the batch must answer as its query does.
TEST(SearchStrings, AgreesWithSearchOnAJoinedFunction) {
    constexpr std::uint32_t kShards = 3;
    const std::vector<std::string> members = random_strings(4000, 31);
    std::vector<std::vector<std::string>> by_shard(kShards);
    for (const std::string& k : members) {
        by_shard[vesk_shard_of(k.data(), static_cast<std::uint32_t>(k.size()), kShards)].push_back(k);
    }
    for (const vesk_tradeoff_t tradeoff : {VESK_BALANCED, VESK_COMPACT}) {
        SCOPED_TRACE(vesk::detail::find_tradeoff(tradeoff)->name);
        std::vector<function_ptr> shards;
        std::vector<const vesk_t*> parts;
        for (std::uint32_t s = 0; s < kShards; ++s) {
            shards.push_back(build(by_shard[s], tradeoff, s, kShards));
            ASSERT_NE(shards.back(), nullptr);
            parts.push_back(shards.back().get());
        }
        const function_ptr joined(vesk_join(parts.data(), kShards));
        ASSERT_NE(joined, nullptr);
        const string_set q = queries_of(members, 32);
        expect_same_as_search(joined.get(), q, q.size());
        expect_same_as_search(joined.get(), q, kBlock + 1);
    }
}

// Without lengths, each key runs to its NUL, as a C string would be handed to vesk_search().
TEST(SearchStrings, MeasuresNulTerminatedKeysWithoutLengths) {
    const std::vector<std::string> members = random_strings(3000, 41);
    const function_ptr f = build(members, VESK_BALANCED);
    // More keys than one measured chunk holds, each cut at its first NUL; empty ones among them.
    std::vector<std::string> strings;
    for (std::size_t i = 0; strings.size() < 3 * 1024 + 7; ++i) {
        const std::string& m = members[i % members.size()];
        strings.push_back(m.substr(0, m.find('\0')));
    }
    std::vector<const char*> keys;
    for (const std::string& s : strings) keys.push_back(s.c_str());
    keys[5] = nullptr;  // the empty key
    std::vector<std::uint32_t> positions(keys.size() + 1, 0xdeadbeef);
    vesk_search_strings(f.get(), keys.data(), nullptr, keys.size(), positions.data());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint32_t len = keys[i] == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(keys[i]));
        ASSERT_EQ(positions[i], vesk_search(f.get(), keys[i], len)) << "key " << i;
    }
    EXPECT_EQ(positions.back(), 0xdeadbeef) << "wrote past the last position";
}

// What a caller may leave empty: no keys to look up, no function, no key array, NULL keys.
TEST(SearchStrings, EmptyArgumentsAreHarmless) {
    const function_ptr f = build(random_strings(200, 51), VESK_BALANCED);
    const std::uint32_t empty = vesk_search(f.get(), "", 0);
    vesk_search_strings(f.get(), nullptr, nullptr, 0, nullptr);
    vesk_search_strings(nullptr, nullptr, nullptr, 0, nullptr);

    std::vector<std::uint32_t> positions(300, 7);
    const std::vector<const char*> keys(positions.size(), "key");
    const std::vector<std::uint32_t> lens(positions.size(), 3);
    vesk_search_strings(nullptr, keys.data(), lens.data(), positions.size(), positions.data());
    EXPECT_EQ(positions, std::vector<std::uint32_t>(positions.size(), 0)) << "a NULL function answers 0";

    vesk_search_strings(f.get(), nullptr, lens.data(), positions.size(), positions.data());
    EXPECT_EQ(positions, std::vector<std::uint32_t>(positions.size(), empty)) << "a NULL key array is empty keys";

    // NULL keys whose lengths say otherwise, among keys that are there: of every short length.
    const std::vector<const char*> nulls(positions.size(), nullptr);
    std::vector<std::uint32_t> null_lens(positions.size());
    for (std::size_t i = 0; i < null_lens.size(); ++i) null_lens[i] = static_cast<std::uint32_t>(i % 20);
    vesk_search_strings(f.get(), nulls.data(), null_lens.data(), positions.size(), positions.data());
    EXPECT_EQ(positions, std::vector<std::uint32_t>(positions.size(), empty)) << "a NULL key is the empty key";

    const function_ptr none = build({}, VESK_BALANCED);
    ASSERT_NE(none, nullptr);
    vesk_search_strings(none.get(), keys.data(), lens.data(), positions.size(), positions.data());
    EXPECT_EQ(positions, std::vector<std::uint32_t>(positions.size(), 0)) << "an empty function answers 0";
}

}  // namespace
