// SPDX-License-Identifier: MIT
// vesk_search_strings() against vesk_search(), and vesk_search_strings64() against
// vesk_search64(): the same answer for every key, over batches around the block size, keys of
// every length from 0 to a few hundred bytes (the 4- and 8-byte keys that hash apart from the
// rest among them), keys of the set and keys outside it, functions of every setting (one-byte
// pilots and wide ones), joined ones and damaged ones opened in place, and the arguments a
// caller may leave empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "detail/function.h"
#include "detail/join.h"
#include "detail/settings.h"
#include "function_ptr.h"
#include "vesk.h"

namespace {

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

// The first n queries in one call, each answer against vesk_search()'s (and through the 64-bit
// calls against vesk_search64()'s), and nothing written past n.
void expect_same_as_search(const vesk_t* f, const string_set& q, std::size_t n) {
    ASSERT_LE(n, q.size());
    std::vector<std::uint32_t> many(n + 1, 0xdeadbeef);
    vesk_search_strings(f, q.keys.data(), q.lens.data(), n, many.data());
    std::vector<std::uint64_t> many64(n + 1, 0xdeadbeef);
    vesk_search_strings64(f, q.keys.data(), q.lens.data(), n, many64.data());
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(many[i], vesk_search(f, q.keys[i], q.lens[i])) << "key " << i << " of length " << q.lens[i];
        ASSERT_EQ(many64[i], vesk_search64(f, q.keys[i], q.lens[i])) << "key " << i << " of length " << q.lens[i];
    }
    EXPECT_EQ(many[n], 0xdeadbeef) << "wrote past the last position";
    EXPECT_EQ(many64[n], 0xdeadbeef) << "wrote past the last 64-bit position";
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

// A function joined from shards of the keys, each built under tradeoff.
function_ptr build_joined(const std::vector<std::string>& keys, vesk_tradeoff_t tradeoff, std::uint32_t shards) {
    std::vector<std::vector<std::string>> by_shard(shards);
    for (const std::string& k : keys) {
        by_shard[vesk_shard_of(k.data(), static_cast<std::uint32_t>(k.size()), shards)].push_back(k);
    }
    std::vector<function_ptr> built;
    std::vector<const vesk_t*> parts;
    for (std::uint32_t s = 0; s < shards; ++s) {
        built.push_back(build(by_shard[s], tradeoff, s, shards));
        parts.push_back(built.back().get());
    }
    return function_ptr(vesk_join(parts.data(), shards));
}

// A joined function routes each key to its shard first: the batch must answer as its query does.
TEST(SearchStrings, AgreesWithSearchOnAJoinedFunction) {
    constexpr std::uint32_t kShards = 3;
    const std::vector<std::string> members = random_strings(4000, 31);
    for (const vesk_tradeoff_t tradeoff : {VESK_BALANCED, VESK_COMPACT}) {
        SCOPED_TRACE(vesk::detail::find_tradeoff(tradeoff)->name);
        const function_ptr joined = build_joined(members, tradeoff, kShards);
        ASSERT_NE(joined, nullptr);
        const string_set q = queries_of(members, 32);
        expect_same_as_search(joined.get(), q, q.size());
        expect_same_as_search(joined.get(), q, kBlock + 1);

        // Past 2^32 keys, where no test can build them: the last shard's base is set by hand, so
        // that only the 64-bit calls answer, and the 32-bit ones give UINT32_MAX for every key.
        auto* const f = static_cast<vesk_s*>(joined.get());
        auto* const j = const_cast<vesk::detail::joined_function*>(f->joined);
        const std::uint64_t last_keys = j->total() - j->bases()[kShards - 1];
        j->bases()[kShards - 1] = std::uint64_t{1} << 33;
        j->set_total((std::uint64_t{1} << 33) + last_keys, *f);
        expect_same_as_search(joined.get(), q, q.size());
        std::vector<std::uint32_t> narrow(q.size());
        vesk_search_strings(joined.get(), q.keys.data(), q.lens.data(), q.size(), narrow.data());
        EXPECT_EQ(narrow, std::vector<std::uint32_t>(q.size(), UINT32_MAX));
    }
}

// An image opened in place is checked only as far as its header: whatever its body holds, the
// batch must answer as vesk_search() does, below n, reading only inside the image (which the
// sanitizers watch: the buffer is exactly the image's size).
TEST(SearchStrings, AgreesWithSearchOnADamagedBorrowedImage) {
    const std::vector<std::string> members = random_strings(3000, 61);
    const string_set q = queries_of(members, 62);
    for (const vesk_tradeoff_t tradeoff : {VESK_BALANCED, VESK_COMPACT}) {
        const function_ptr f = build(members, tradeoff);
        const std::size_t size = vesk_serialized_size(f.get());
        std::mt19937_64 gen(tradeoff);
        int opened = 0;
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(round);
            std::vector<std::uint64_t> words(size / 8);
            ASSERT_EQ(vesk_serialize(f.get(), words.data(), size), size);
            auto* const bytes = reinterpret_cast<unsigned char*>(words.data());
            // Past the header (96 bytes) and the segment table (64), which the borrowed open checks:
            // the offsets, the pilots and the remap.
            for (int window = 0; window < 16; ++window) {
                const std::size_t at = 160 + gen() % (size - 160 - 16);
                for (std::size_t i = 0; i < 16; ++i) bytes[at + i] = static_cast<unsigned char>(gen());
            }
            const function_ptr damaged(vesk_deserialize(words.data(), size, VESK_BORROW));
            if (damaged == nullptr) continue;
            ++opened;
            std::vector<std::uint32_t> many(q.size());
            vesk_search_strings(damaged.get(), q.keys.data(), q.lens.data(), q.size(), many.data());
            for (std::size_t i = 0; i < q.size(); ++i) {
                ASSERT_LT(many[i], members.size()) << "key " << i;
                ASSERT_EQ(many[i], vesk_search(damaged.get(), q.keys[i], q.lens[i])) << "key " << i;
            }
        }
        EXPECT_GT(opened, 0) << "no damaged image opened in place: the test reached no query";
    }
}

// Without lengths, each key runs to its NUL, as a C string would be handed to vesk_search().
TEST(SearchStrings, MeasuresNulTerminatedKeysWithoutLengths) {
    const std::vector<std::string> members = random_strings(3000, 41);
    const function_ptr f = build(members, VESK_BALANCED);
    const function_ptr joined = build_joined(members, VESK_BALANCED, 2);
    ASSERT_NE(joined, nullptr);
    // More keys than one measured chunk holds, each cut at its first NUL; empty ones among them.
    std::vector<std::string> strings;
    for (std::size_t i = 0; strings.size() < 3 * 1024 + 7; ++i) {
        const std::string& m = members[i % members.size()];
        strings.push_back(m.substr(0, m.find('\0')));
    }
    std::vector<const char*> keys;
    for (const std::string& s : strings) keys.push_back(s.c_str());
    keys[5] = nullptr;  // the empty key
    std::vector<std::uint32_t> lens;
    for (const char* k : keys) lens.push_back(k == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(k)));
    for (const vesk_t* function : {f.get(), joined.get()}) {
        std::vector<std::uint32_t> positions(keys.size() + 1, 0xdeadbeef);
        vesk_search_strings(function, keys.data(), nullptr, keys.size(), positions.data());
        std::vector<std::uint64_t> positions64(keys.size() + 1, 0xdeadbeef);
        vesk_search_strings64(function, keys.data(), nullptr, keys.size(), positions64.data());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ASSERT_EQ(positions[i], vesk_search(function, keys[i], lens[i])) << "key " << i;
            ASSERT_EQ(positions64[i], vesk_search64(function, keys[i], lens[i])) << "key " << i;
        }
        EXPECT_EQ(positions.back(), 0xdeadbeef) << "wrote past the last position";
        EXPECT_EQ(positions64.back(), 0xdeadbeef) << "wrote past the last 64-bit position";
    }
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

    std::vector<std::uint64_t> positions64(positions.size(), 7);
    vesk_search_strings64(nullptr, keys.data(), lens.data(), positions64.size(), positions64.data());
    EXPECT_EQ(positions64, std::vector<std::uint64_t>(positions64.size(), 0)) << "a NULL function answers 0";
    vesk_search_strings64(f.get(), nullptr, nullptr, positions64.size(), positions64.data());
    EXPECT_EQ(positions64, std::vector<std::uint64_t>(positions64.size(), empty)) << "a NULL key array is empty keys";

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
