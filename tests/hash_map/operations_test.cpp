// SPDX-License-Identifier: MIT
// The container's operations beyond insert and find, over every key kind, with and without
// fingerprints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "key_kinds.h"
#include "test_access.h"
#include "vesk_hash_map.h"

namespace {

using inspect = vesk_hash_map_inspector;

// A map with every kind of pair in it: keys 0 .. 33 covered by the function, 34 .. 39 in the
// slack table.
template <class Kind>
struct OperationsTest : ::testing::Test {
    using map_type = kind_map<Kind, int>;
    // Rebuilt by SetUp() for each test, so a test may change it freely. The fixture is a template,
    // which is why the tests reach it through this->.
    map_type m;
    std::unordered_map<typename Kind::key, int, typename map_type::hasher> expected;

    // Static, so the captureless lambdas in the tests can call it, and a test can hold it as a
    // plain function pointer.
    static typename Kind::key key(std::uint32_t i) { return Kind::make(i); }

    void SetUp() override {
        for (std::uint32_t i = 0; i < 40; ++i) {
            m.insert({key(i), static_cast<int>(10 * i)});
            expected[key(i)] = static_cast<int>(10 * i);
        }
        // The first build comes with the 11th key and the next once twice that count plus one more
        // have gathered: 11 + 23 = 34. Keys 34 to 39 arrive too late for it. Tests below rely on
        // this split, so a changed rebuild policy should fail here first.
        ASSERT_EQ(inspect::covered(m), 34u);
        ASSERT_EQ(inspect::slack(m).size(), 6u);
    }
};
TYPED_TEST_SUITE(OperationsTest, key_kinds_either_fingerprints, key_kind_names);

TYPED_TEST(OperationsTest, SizeCountContainsAt) {
    auto& m = this->m;
    const auto key = this->key;
    EXPECT_EQ(m.size(), 40u);
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.count(key(5)), 1u);
    EXPECT_EQ(m.count(key(35)), 1u);
    EXPECT_EQ(m.count(key(40)), 0u);
    EXPECT_TRUE(m.contains(key(39)));
    EXPECT_FALSE(m.contains(key(1000)));
    EXPECT_EQ(m.at(key(7)), 70);
    // Key 36 is in the slack table, so this writes through at() outside the function's region. The
    // next line reads it back through the const overload.
    m.at(key(36)) = 1;
    EXPECT_EQ(std::as_const(m).at(key(36)), 1);
    EXPECT_THROW(m.at(key(40)), std::out_of_range);
    const auto& view = m;
    EXPECT_EQ(view.find(key(3))->second, 30);
    EXPECT_EQ(view.find(key(99)), view.end());
}

// pending_size() follows the slack table through every step that changes it: an erasure drops
// the erased pair's entry and records a function pair moved into the hole, pack() and clear()
// empty it.
TYPED_TEST(OperationsTest, PendingSizeCountsThePairsOutsideTheFunction) {
    auto& m = this->m;
    const auto key = this->key;
    struct step {
        const char* what;
        void (*apply)(typename TestFixture::map_type&);
        std::size_t pending;
    };
    // The steps share one map, so their order matters. Erasing 37 moves 39 into its place and
    // drops one entry, 6 to 5. Erasing 5 then moves in 38, the last pair by now, whose entry
    // already exists, so the count stays 5. After pack() every pair is covered, so the pair moved
    // by the next erasure needs a new entry: 0 to 1.
    const step steps[] = {
        {"erase a recent key; a recent one moves in", [](auto& m) { m.erase(TestFixture::key(37)); }, 5},
        {"erase a function key; a recent one moves in, recorded already", [](auto& m) { m.erase(TestFixture::key(5)); },
         5},
        {"pack", [](auto& m) { m.pack(); }, 0},
        {"erase the first pair; a function pair moves in", [](auto& m) { m.erase(m.begin()); }, 1},
        {"insert a new key",
         [](auto& m) {
             m.insert({TestFixture::key(1000), 0});
         },
         2},
        {"insert a present key",
         [](auto& m) {
             m.insert({TestFixture::key(20), 0});
         },
         2},
        {"clear", [](auto& m) { m.clear(); }, 0},
    };
    EXPECT_EQ(m.pending_size(), 6u);
    for (const step& s : steps) {
        s.apply(m);
        EXPECT_EQ(m.pending_size(), s.pending) << s.what;
        EXPECT_EQ(m.pending_size(), inspect::slack(m).size()) << s.what;
        EXPECT_TRUE(m.core().check_invariants()) << s.what;
    }
    // The step before clear() found key 20 present, so a hit here would come from state that
    // outlived the clear.
    EXPECT_EQ(m.find(key(20)), m.end());
}

TYPED_TEST(OperationsTest, SubscriptInsertsDefaultOnlyWhenAbsent) {
    auto& m = this->m;
    const auto key = this->key;
    EXPECT_EQ(m[key(12)], 120);
    EXPECT_EQ(m.size(), 40u);
    // Reading an absent key through operator[] inserts it with a value-initialised 0, so key 100
    // is in the map from here on.
    EXPECT_EQ(m[key(100)], 0);
    m[key(100)] = 7;
    m[key(101)] += 3;
    this->expected[key(100)] = 7;
    this->expected[key(101)] = 3;
    EXPECT_TRUE(holds_exactly(m, this->expected));
}

// Erasing from either region, and the array's last pair from either region, keeps every other
// pair found; a key erased from the function region stays absent until inserted again.
TYPED_TEST(OperationsTest, EraseKeepsEveryOtherPairFound) {
    auto& m = this->m;
    const auto key = this->key;
    // The order sets up different moves. Erasing 5 puts the last pair, 39, into the function
    // region, where it is erased later in its turn. When 34 is reached it is itself the last pair,
    // so nothing has to move. 1000 was never inserted, and both maps must report 0 erased.
    for (std::uint32_t i : {5, 37, 0, 39, 33, 34, 20, 1000}) {
        EXPECT_EQ(m.erase(key(i)), this->expected.erase(key(i)));
        ASSERT_TRUE(holds_exactly(m, this->expected)) << "after erasing " << i;
        EXPECT_EQ(m.find(key(i)), m.end());
    }
    // 555 differs from the 50 that key 5 held at first, so an old pair coming back would show.
    m.insert({key(5), 555});
    this->expected[key(5)] = 555;
    EXPECT_TRUE(holds_exactly(m, this->expected));
}

TYPED_TEST(OperationsTest, EraseEverythingThenRefill) {
    auto& m = this->m;
    const auto key = this->key;
    while (!m.empty()) m.erase(m.begin());
    // Keys 0 to 39 were erased and 40 to 49 never inserted; both sorts must miss in the emptied
    // map.
    for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(m.find(key(i)), m.end()) << i;
    this->expected.clear();
    for (std::uint32_t i = 100; i < 300; ++i) {
        m.insert({key(i), static_cast<int>(i)});
        this->expected[key(i)] = static_cast<int>(i);
    }
    EXPECT_TRUE(holds_exactly(m, this->expected));
}

// erase(iterator) leaves in the hole the pair a walk reaches next, so erasing while walking
// visits every pair once.
TYPED_TEST(OperationsTest, EraseByIteratorWhileWalking) {
    auto& m = this->m;
    // Read before the erasure, because the last pair is the one that fills the hole and so the one
    // the returned iterator must point at.
    const auto last_key = (m.end() - 1)->first;
    const auto it = m.erase(m.find(this->key(17)));
    this->expected.erase(this->key(17));
    EXPECT_EQ(it->first, last_key);
    EXPECT_TRUE(holds_exactly(m, this->expected));
    std::vector<int> visited;
    for (auto walk = m.cbegin(); walk != m.cend();) {
        visited.push_back(walk->second);
        // After an erasure the walk stays at the same position, which now holds a pair not yet
        // seen; stepping on would skip it. cend() is read again on each turn because the array
        // shrinks.
        walk = walk->second % 20 == 0 ? m.erase(walk) : walk + 1;
    }
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(std::adjacent_find(visited.begin(), visited.end()), visited.end());
    // 40 pairs less key 17 make 39. With no duplicates among the values, that count means none was
    // missed.
    EXPECT_EQ(visited.size(), 39u);
    // Values are ten times the key, so the multiples of 20 belong to the 20 even keys. Of the 20
    // odd keys 17 is already gone, leaving 19.
    EXPECT_EQ(m.size(), 19u);
    for (const auto& pair : m) EXPECT_NE(pair.second % 20, 0);
}

TYPED_TEST(OperationsTest, ClearMakesTheMapAsNew) {
    auto& m = this->m;
    const auto key = this->key;
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_EQ(inspect::function(m), nullptr);
    EXPECT_TRUE(inspect::slack(m).empty());
    EXPECT_EQ(m.find(key(3)), m.end());
    // If clear() kept the old covered count of 34, the next build would wait for 69 further keys
    // instead of coming with the 11th.
    for (std::uint32_t i = 0; i < 11; ++i) m.insert({key(i), 0});
    EXPECT_EQ(inspect::covered(m), 11u) << "the first rebuild comes with the 11th key again";
}

TYPED_TEST(OperationsTest, PackCoversEveryKeyWithNoSpareCapacity) {
    auto& m = this->m;
    // Leaves a slack pair in the hole of a covered key, so pack() has to reorder the pairs as well
    // as take in the slack table.
    m.erase(this->key(3));
    this->expected.erase(this->key(3));
    m.pack();
    EXPECT_EQ(inspect::covered(m), 39u);
    EXPECT_TRUE(inspect::slack(m).empty());
    EXPECT_EQ(inspect::values(m).capacity(), 39u);
    EXPECT_TRUE(holds_exactly(m, this->expected));

    typename TestFixture::map_type none;
    none.pack();
    EXPECT_EQ(inspect::function(none), nullptr);
}

TYPED_TEST(OperationsTest, CopyMoveAndSwap) {
    using map_type = typename TestFixture::map_type;
    const auto key = this->key;
    const auto& expected = this->expected;
    map_type copy(this->m);
    EXPECT_TRUE(holds_exactly(copy, expected));
    // Each map has a function of its own, so destroying or rebuilding one leaves the other's
    // lookups intact.
    EXPECT_NE(inspect::function(copy), inspect::function(this->m));

    map_type moved(std::move(copy));
    EXPECT_TRUE(holds_exactly(moved, expected));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move): moved-from is empty
    EXPECT_EQ(copy.find(key(1)), copy.end());
    // A moved-from map must also accept new pairs, not merely look empty.
    copy.insert({key(1), 1});
    EXPECT_EQ(copy.find(key(1))->second, 1);

    map_type other;
    // One pair is too few for a build, so the swap exchanges a map without a function for one that
    // has both regions filled.
    other.insert({key(7), 7});
    swap(other, moved);
    EXPECT_TRUE(holds_exactly(other, expected));
    EXPECT_EQ(moved.size(), 1u);

    // The target still holds key 7 with value 7, where the source has 70, so assignment must
    // replace the content and not merge into it.
    moved = other;
    EXPECT_TRUE(holds_exactly(moved, expected));
    other = map_type();
    EXPECT_TRUE(other.empty());
}

TYPED_TEST(OperationsTest, RangeConstructorBuildsOnceAndKeepsTheFirstOfEqualKeys) {
    using map_type = typename TestFixture::map_type;
    std::vector<std::pair<typename TypeParam::key, int>> pairs;
    // Keys 0 to 299 occur twice: key 5 comes with 5 and again with 705, and the first must win.
    for (std::uint32_t i = 0; i < 1000; ++i) pairs.push_back({this->key(i % 700), static_cast<int>(i)});
    const map_type m(pairs.begin(), pairs.end());
    EXPECT_EQ(m.size(), 700u);
    // Inserting one at a time would build at 11, 34, 103 and 310 keys and leave 390 in the slack
    // table. Full coverage shows that the constructor builds after taking in the whole range.
    EXPECT_EQ(inspect::covered(m), 700u);
    EXPECT_TRUE(inspect::slack(m).empty());
    for (std::uint32_t i = 0; i < 700; ++i) EXPECT_EQ(m.find(this->key(i))->second, static_cast<int>(i));

    const map_type empty(pairs.end(), pairs.end());
    EXPECT_TRUE(empty.empty());
}

TEST(Reserve, InsertionsUpToTheReservationKeepIterators) {
    vesk_hash_map<int, int> m;
    m.reserve(10);
    m.insert({0, 0});
    const auto first = m.begin();
    // Ten keys stay below the first rebuild, which would reorder the pairs, so only growth of the
    // storage could invalidate the iterator, and the reservation rules that out.
    for (int k = 1; k < 10; ++k) m.insert({k, k});
    EXPECT_EQ(m.begin(), first);
    // max_size(), not VESK_MAX_KEYS: with a 32-bit size_t, VESK_MAX_KEYS + 1 wraps to 0.
    EXPECT_THROW(m.reserve(m.max_size() + 1), std::length_error);
}

}  // namespace
