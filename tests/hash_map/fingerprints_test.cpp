// SPDX-License-Identifier: MIT
// Maps with a fingerprint per pair: they answer as maps without do and as a reference map
// does, through every operation that moves, adds or drops pairs, with the bytes in step with
// the pairs; keys whose fingerprints collide are still told apart by their keys; and a miss
// whose fingerprint differs is refused without a key comparison.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "key_kinds.h"
#include "test_access.h"
#include "vesk_hash_map_stream.h"

namespace {

// What one step does, to keys make(from) .. make(to - 1) where it takes keys.
enum class op {
    insert,            // insert (k, i) for each key number i
    erase,             // erase(k) for each key
    erase_positions,   // erase(begin() + i % size()) for each i
    pack,              // pack()
    rebuild_by_range,  // replace the map by the range constructor over its pairs, each twice
    round_trip,        // vesk_save() into a stream, vesk_load() into a fresh map
    copy_and_move,     // a copy, then moved back into place
    swap_with_keys,    // swap with a map of keys from .. to - 1
    clear,             // clear()
};

struct step {
    op what;
    std::uint32_t from = 0, to = 0;
};

struct script {
    const char* name;
    std::vector<step> steps;
};

const script kScripts[] = {
    {"packed", {{op::insert, 0, 2000}, {op::pack}}},
    {"inserted since the rebuild", {{op::insert, 0, 2000}, {op::pack}, {op::insert, 2000, 2300}}},
    {"erased then reinserted",
     {{op::insert, 0, 2000}, {op::pack}, {op::erase, 100, 700}, {op::insert, 300, 500}, {op::insert, 2000, 2100}}},
    {"erased by position then packed",
     {{op::insert, 0, 2000}, {op::pack}, {op::erase_positions, 0, 500}, {op::pack}, {op::erase, 0, 50}}},
    {"grown through rebuilds", {{op::insert, 0, 7}, {op::insert, 7, 40}, {op::insert, 40, 3000}}},
    {"range constructed with repeated keys", {{op::insert, 0, 1500}, {op::rebuild_by_range}, {op::insert, 1500, 1600}}},
    {"after a stream round trip",
     {{op::insert, 0, 2000}, {op::erase, 0, 300}, {op::round_trip}, {op::insert, 0, 100}, {op::erase, 1000, 1100}}},
    {"copied, moved and swapped",
     {{op::insert, 0, 1000}, {op::erase, 0, 100}, {op::copy_and_move}, {op::swap_with_keys, 500, 2500}, {op::pack}}},
    {"cleared and refilled", {{op::insert, 0, 1000}, {op::pack}, {op::clear}, {op::insert, 400, 1200}}},
};

constexpr std::uint32_t kProbes = 3000;  // key numbers 0 .. kProbes - 1: present and absent

template <class Kind>
struct Fingerprints : ::testing::Test {
    using key_type = typename Kind::key;
    using plain_map = vesk_hash_map<key_type, std::uint32_t>;
    using fingerprinted_map = vesk_fingerprinted_hash_map<key_type, std::uint32_t>;
    using model_map = std::unordered_map<key_type, std::uint32_t, typename plain_map::hasher>;

    template <class Map>
    static void apply(Map& m, const step& s) {
        switch (s.what) {
            case op::insert:
                for (std::uint32_t i = s.from; i < s.to; ++i) m.insert({Kind::make(i), i});
                break;
            case op::erase:
                for (std::uint32_t i = s.from; i < s.to; ++i) m.erase(Kind::make(i));
                break;
            case op::erase_positions:
                for (std::uint32_t i = s.from; i < s.to && !m.empty(); ++i)
                    m.erase(m.begin() + static_cast<std::ptrdiff_t>(i % m.size()));
                break;
            case op::pack: m.pack(); break;
            case op::rebuild_by_range: {
                std::vector<typename Map::value_type> pairs(m.begin(), m.end());
                pairs.insert(pairs.end(), m.begin(), m.end());
                m = Map(pairs.begin(), pairs.end());
                break;
            }
            case op::round_trip: {
                std::stringstream stream;
                vesk_save(m, stream);
                Map loaded;
                vesk_load(loaded, stream);
                m = std::move(loaded);
                break;
            }
            case op::copy_and_move: {
                Map copy(m);
                m.clear();
                m = std::move(copy);
                break;
            }
            case op::swap_with_keys: {
                Map other;
                apply(other, {op::insert, s.from, s.to});
                swap(m, other);
                break;
            }
            case op::clear: m.clear(); break;
        }
    }

    // find() and find_many() of m answer every probe as the model does.
    template <class Map>
    static ::testing::AssertionResult agrees(const Map& m, const model_map& model,
                                             const std::vector<key_type>& probes) {
        std::vector<typename Map::const_iterator> found(probes.size());
        m.find_many(probes.begin(), probes.end(), found.begin());
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const auto want = model.find(probes[i]);
            const auto it = m.find(probes[i]);
            if (found[i] != it) return ::testing::AssertionFailure() << "find_many() differs from find() at " << i;
            if ((it == m.end()) != (want == model.end()))
                return ::testing::AssertionFailure() << "probe " << i << (it == m.end() ? " missed" : " was found");
            if (it != m.end() && it->second != want->second)
                return ::testing::AssertionFailure() << "probe " << i << " has the wrong value";
        }
        return ::testing::AssertionSuccess();
    }
};
TYPED_TEST_SUITE(Fingerprints, key_kinds, key_kind_names);

// Each script runs on a map with fingerprints and one without, beside a reference map that
// replays the same steps through the map without; after every step all three must agree.
TYPED_TEST(Fingerprints, AgreeWithThePlainMapAndTheModel) {
    using T = TestFixture;
    std::vector<typename T::key_type> probes;
    for (std::uint32_t i = 0; i < kProbes; ++i) probes.push_back(TypeParam::make(i));
    for (const script& sc : kScripts) {
        SCOPED_TRACE(sc.name);
        typename T::fingerprinted_map fingerprinted;
        typename T::plain_map plain;
        for (std::size_t n = 0; n < sc.steps.size(); ++n) {
            SCOPED_TRACE(::testing::Message() << "after step " << n);
            T::apply(fingerprinted, sc.steps[n]);
            T::apply(plain, sc.steps[n]);
            const typename T::model_map model(plain.begin(), plain.end());
            ASSERT_TRUE(holds_exactly(fingerprinted, model));
            ASSERT_TRUE(fingerprints_in_step(fingerprinted));
            ASSERT_TRUE(T::agrees(fingerprinted, model, probes));
            ASSERT_TRUE(T::agrees(plain, model, probes));
        }
    }
}

// A hasher that gives every key the same hash, and so the same fingerprint: every absent key
// passes the fingerprint test at whatever position the function gives it, and only the key
// comparison can refuse it.
struct one_hash {
    std::size_t operator()(int) const noexcept { return 0x5eed; }
};
using colliding_map =
    vesk_hash_map<int, int, one_hash, std::equal_to<int>, std::allocator<std::pair<int, int>>, vesk_pair_fingerprints>;

TEST(FingerprintCollisions, KeysWithEqualFingerprintsAreToldApartByTheirKeys) {
    colliding_map m;
    for (int i = 0; i < 400; ++i) m.insert({i * 7, i});
    m.pack();
    m.erase(0);
    m.insert({5000, -1});
    const auto& bytes = vesk_hash_map_inspector::fingerprint_bytes(m);
    for (const std::uint8_t b : bytes) ASSERT_EQ(b, bytes.front()) << "the fixture must make every fingerprint equal";
    std::vector<int> probes;
    for (int k = -10; k < 400 * 7 + 10; ++k) probes.push_back(k);
    probes.push_back(5000);
    std::vector<colliding_map::iterator> found(probes.size());
    m.find_many(probes.begin(), probes.end(), found.begin());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const int k = probes[i];
        const bool present = k == 5000 || (k > 0 && k % 7 == 0 && k < 400 * 7);
        ASSERT_EQ(m.find(k) != m.end(), present) << "key " << k;
        ASSERT_EQ(found[i], m.find(k)) << "key " << k;
        if (present) {
            ASSERT_EQ(m.find(k)->second, k == 5000 ? -1 : k / 7) << "key " << k;
        }
    }
}

// Counts its comparisons, so that a test sees which lookups read a pair's key.
struct counting_equal {
    static inline std::size_t calls = 0;
    bool operator()(std::uint64_t a, std::uint64_t b) const noexcept {
        ++calls;
        return a == b;
    }
};

template <class Fingerprints>
std::size_t comparisons_for_misses(std::size_t misses) {
    using map_type = vesk_hash_map<std::uint64_t, int, std::hash<std::uint64_t>, counting_equal,
                                   std::allocator<std::pair<std::uint64_t, int>>, Fingerprints>;
    std::vector<std::pair<std::uint64_t, int>> pairs;
    for (std::uint64_t i = 0; i < 10000; ++i) pairs.emplace_back(i * 0x9e3779b97f4a7c15ULL, 0);
    const map_type m(pairs.begin(), pairs.end());
    std::vector<std::uint64_t> absent;
    for (std::uint64_t i = 0; i < misses; ++i) absent.push_back(~(i * 0x9e3779b97f4a7c15ULL));
    std::vector<typename map_type::const_iterator> found(absent.size());
    counting_equal::calls = 0;
    for (const std::uint64_t k : absent) EXPECT_EQ(m.find(k), m.end());
    m.find_many(absent.begin(), absent.end(), found.begin());
    for (const auto& it : found) EXPECT_EQ(it, m.end());
    return counting_equal::calls;
}

// In a packed map, a map without fingerprints compares every miss with the pair at its
// position, through find() and find_many() alike; one with them compares about one in 256.
TEST(FingerprintCollisions, MissesWhoseFingerprintsDifferReadNoPair) {
    constexpr std::size_t misses = 20000;
    EXPECT_EQ(comparisons_for_misses<vesk_no_fingerprints>(misses), 2 * misses);
    EXPECT_LT(comparisons_for_misses<vesk_pair_fingerprints>(misses), 2 * misses * 3 / 256);
}

// A map with fingerprints saves them for the views that read them; a map of either choice
// loads either stream, and computes its own from its hasher.
TEST(FingerprintStreams, EitherChoiceLoadsTheStreamOfEither) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    for (std::uint32_t i = 0; i < 5000; ++i) pairs.emplace_back(std::uint64_t{i} * 0x9e3779b97f4a7c15ULL, i);
    const vesk_fingerprinted_hash_map<std::uint64_t, std::uint32_t> fingerprinted(pairs.begin(), pairs.end());
    const vesk_hash_map<std::uint64_t, std::uint32_t> plain(pairs.begin(), pairs.end());
    std::stringstream from_fingerprinted, from_plain;
    vesk_save(fingerprinted, from_fingerprinted);
    vesk_save(plain, from_plain);
    // The same stream but for one fingerprint byte per pair, kept for views.
    ASSERT_EQ(from_fingerprinted.str().size(), from_plain.str().size() + 5000);
    for (const std::string& bytes : {from_fingerprinted.str(), from_plain.str()}) {
        vesk_fingerprinted_hash_map<std::uint64_t, std::uint32_t> loaded;
        std::istringstream in(bytes);
        vesk_load(loaded, in);
        EXPECT_TRUE(loaded == fingerprinted);
        EXPECT_TRUE(fingerprints_in_step(loaded));
        vesk_hash_map<std::uint64_t, std::uint32_t> loaded_plain;
        std::istringstream again(bytes);
        vesk_load(loaded_plain, again);
        EXPECT_TRUE(loaded_plain == plain);
    }
}

}  // namespace
