// The container's operations beyond insert and find, and the key types it accepts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "test_access.h"
#include "vesk_hash_map.h"

namespace {

using int_map = vesk_hash_map<int, int>;
using inspect = vesk_hash_map_inspector;
using reference_map = std::unordered_map<int, int>;

// A map with every kind of pair in it: keys 0 .. 33 covered by the function, 34 .. 39 in the
// slack table.
struct OperationsTest : ::testing::Test {
    int_map m;
    reference_map expected;
    void SetUp() override {
        for (int k = 0; k < 40; ++k) {
            m.insert({k, 10 * k});
            expected[k] = 10 * k;
        }
        ASSERT_EQ(inspect::covered(m), 34u);
        ASSERT_EQ(inspect::slack(m).size(), 6u);
    }
};

TEST_F(OperationsTest, SizeCountContainsAt) {
    EXPECT_EQ(m.size(), 40u);
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.count(5), 1u);
    EXPECT_EQ(m.count(35), 1u);
    EXPECT_EQ(m.count(40), 0u);
    EXPECT_TRUE(m.contains(39));
    EXPECT_FALSE(m.contains(-1));
    EXPECT_EQ(m.at(7), 70);
    m.at(36) = 1;
    EXPECT_EQ(std::as_const(m).at(36), 1);
    EXPECT_THROW(m.at(40), std::out_of_range);
    const int_map& view = m;
    EXPECT_EQ(view.find(3)->second, 30);
    EXPECT_EQ(view.find(99), view.end());
}

TEST_F(OperationsTest, SubscriptInsertsDefaultOnlyWhenAbsent) {
    EXPECT_EQ(m[12], 120);
    EXPECT_EQ(m.size(), 40u);
    EXPECT_EQ(m[100], 0);
    m[100] = 7;
    m[101] += 3;
    expected[100] = 7;
    expected[101] = 3;
    EXPECT_TRUE(holds_exactly(m, expected));
}

// Erasing from either region, and the array's last pair from either region, keeps every other
// pair found; a key erased from the function region stays absent until inserted again.
TEST_F(OperationsTest, EraseKeepsEveryOtherPairFound) {
    for (int k : {5, 37, 0, 39, 33, 34, 20, 1000}) {
        m.erase(k);
        expected.erase(k);
        ASSERT_TRUE(holds_exactly(m, expected)) << "after erasing " << k;
        EXPECT_EQ(m.find(k), m.end());
    }
    m.insert({5, 555});
    expected[5] = 555;
    EXPECT_TRUE(holds_exactly(m, expected));
}

TEST_F(OperationsTest, EraseEverythingThenRefill) {
    while (!m.empty()) m.erase(m.begin());
    for (int k = -5; k < 50; ++k) EXPECT_EQ(m.find(k), m.end()) << k;
    expected.clear();
    for (int k = 100; k < 300; ++k) {
        m.insert({k, k});
        expected[k] = k;
    }
    EXPECT_TRUE(holds_exactly(m, expected));
}

TEST_F(OperationsTest, EraseByIteratorFromTheMiddle) {
    auto it = m.find(17);
    ASSERT_NE(it, m.end());
    m.erase(it);
    expected.erase(17);
    EXPECT_TRUE(holds_exactly(m, expected));
}

TEST_F(OperationsTest, ClearMakesTheMapAsNew) {
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_EQ(inspect::function(m), nullptr);
    EXPECT_TRUE(inspect::slack(m).empty());
    EXPECT_EQ(m.find(3), m.end());
    for (int k = 0; k < 11; ++k) m.insert({k, k});
    EXPECT_EQ(inspect::covered(m), 11u) << "the first rebuild comes with the 11th key again";
}

TEST_F(OperationsTest, PackCoversEveryKeyWithNoSpareCapacity) {
    m.erase(3);
    expected.erase(3);
    m.pack();
    EXPECT_EQ(inspect::covered(m), 39u);
    EXPECT_TRUE(inspect::slack(m).empty());
    EXPECT_EQ(inspect::values(m).capacity(), 39u);
    EXPECT_TRUE(holds_exactly(m, expected));

    int_map none;
    none.pack();
    EXPECT_EQ(inspect::function(none), nullptr);
}

TEST_F(OperationsTest, CopyMoveAndSwap) {
    int_map copy(m);
    EXPECT_TRUE(holds_exactly(copy, expected));
    EXPECT_NE(inspect::function(copy), inspect::function(m));

    int_map moved(std::move(copy));
    EXPECT_TRUE(holds_exactly(moved, expected));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move): moved-from is empty
    EXPECT_EQ(copy.find(1), copy.end());
    copy.insert({1, 1});
    EXPECT_EQ(copy.find(1)->second, 1);

    int_map other;
    other.insert({-7, 7});
    swap(other, moved);
    EXPECT_TRUE(holds_exactly(other, expected));
    EXPECT_EQ(moved.size(), 1u);

    moved = other;
    EXPECT_TRUE(holds_exactly(moved, expected));
    other = int_map();
    EXPECT_TRUE(other.empty());
}

TEST(RangeConstructor, BuildsOnceAndKeepsTheFirstOfEqualKeys) {
    std::vector<std::pair<int, int>> pairs;
    pairs.reserve(1000);
    for (int k = 0; k < 1000; ++k) pairs.push_back({k % 700, k});
    const int_map m(pairs.begin(), pairs.end());
    EXPECT_EQ(m.size(), 700u);
    EXPECT_EQ(inspect::covered(m), 700u);
    EXPECT_TRUE(inspect::slack(m).empty());
    for (int k = 0; k < 700; ++k) EXPECT_EQ(m.find(k)->second, k);

    const std::vector<std::pair<int, int>> none;
    const int_map empty(none.begin(), none.end());
    EXPECT_TRUE(empty.empty());
}

TEST(Reserve, InsertionsUpToTheReservationKeepIterators) {
    int_map m;
    m.reserve(10);
    m.insert({0, 0});
    const auto first = m.begin();
    for (int k = 1; k < 10; ++k) m.insert({k, k});
    EXPECT_EQ(m.begin(), first);
    // max_size(), not VESK_MAX_KEYS: with a 32-bit size_t, VESK_MAX_KEYS + 1 wraps to 0.
    EXPECT_THROW(m.reserve(m.max_size() + 1), std::length_error);
}

// Key types other than int: one body over a table of types.
struct bytes16_hash {
    std::size_t operator()(const std::array<char, 16>& a) const noexcept {
        return std::hash<std::string>()(std::string(a.data(), a.size()));
    }
};

template <class Map>
struct KeyTypes : ::testing::Test {};

using key_type_maps =
    ::testing::Types<vesk_hash_map<unsigned, int>, vesk_hash_map<std::uint64_t, int>,
                     vesk_hash_map<std::int64_t, std::string>, vesk_hash_map<std::array<char, 16>, int, bytes16_hash>>;
TYPED_TEST_SUITE(KeyTypes, key_type_maps);

template <class Key>
Key make_key(int i) {
    if constexpr (std::is_integral_v<Key>) {
        // High bits in play for wide keys: keys that differ only above bit 32 must stay apart.
        return static_cast<Key>(sizeof(Key) > 4 ? (std::uint64_t(i) << 33) | 1 : std::uint64_t(i) * 2654435761u);
    } else {
        Key k{};
        std::memcpy(k.data() + k.size() - sizeof i, &i, sizeof i);
        return k;
    }
}

TYPED_TEST(KeyTypes, InsertFindErasePack) {
    using Map = TypeParam;
    using Key = typename Map::key_type;
    using Data = typename Map::mapped_type;
    auto value_of = [](int i) {
        if constexpr (std::is_same_v<Data, std::string>)
            return std::to_string(i);
        else
            return i;
    };
    Map m;
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(m.insert({make_key<Key>(i), value_of(i)}).second);
    for (int i = 0; i < 500; i += 3) m.erase(make_key<Key>(i));
    m.pack();
    for (int i = 0; i < 500; ++i) {
        const auto it = m.find(make_key<Key>(i));
        if (i % 3 == 0) {
            EXPECT_EQ(it, m.end()) << i;
        } else {
            ASSERT_NE(it, m.end()) << i;
            EXPECT_EQ(it->second, value_of(i));
        }
    }
    EXPECT_EQ(m.find(make_key<Key>(500)), m.end());
}

}  // namespace
