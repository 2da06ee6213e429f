// SPDX-License-Identifier: MIT
// find_many() against find(), over every key kind: batches around the block size, keys present
// and absent, and maps whose slack table holds keys, or whose array erasures have made shorter
// than the function's key set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "key_kinds.h"
#include "vesk_hash_map.h"

namespace {

// A block of find_many(), and sizes on either side of it.
constexpr std::uint32_t kBlock = 64;
constexpr std::uint32_t kSizes[] = {0, 1, kBlock, kBlock + 1, 100000};

template <class Kind>
struct FindMany : ::testing::Test {
    using key_type = typename Kind::key;
    using map_type = vesk_hash_map<key_type, std::uint32_t>;

    // Keys 0 .. n-1 of the map, and n .. 2n + 4 that it lacks, in a shuffled order.
    static std::vector<key_type> queries(std::uint32_t n) {
        std::vector<key_type> q;
        for (std::uint32_t i = 0; i < 2 * n + 5; ++i) q.push_back(Kind::make(i));
        std::shuffle(q.begin(), q.end(), std::mt19937(n));
        return q;
    }

    // A map of keys 0 .. n-1, built at once and so with no slack.
    static map_type packed(std::uint32_t n) {
        std::vector<std::pair<key_type, std::uint32_t>> pairs;
        for (std::uint32_t i = 0; i < n; ++i) pairs.emplace_back(Kind::make(i), i);
        return map_type(pairs.begin(), pairs.end());
    }

    // Both overloads answer each query with find()'s position.
    static void expect_same_as_find(map_type& m, const std::vector<key_type>& q) {
        std::vector<typename map_type::iterator> found;
        const auto out = m.find_many(q.begin(), q.end(), std::back_inserter(found));
        static_assert(std::is_same_v<std::decay_t<decltype(out)>,
                                     std::back_insert_iterator<std::vector<typename map_type::iterator>>>);
        const map_type& view = m;
        std::vector<typename map_type::const_iterator> found_const(q.size() + 1, view.end());
        const auto last = view.find_many(q.begin(), q.end(), found_const.begin());
        ASSERT_EQ(last - found_const.begin(), static_cast<std::ptrdiff_t>(q.size())) << "returned the wrong end";
        ASSERT_EQ(found.size(), q.size());
        for (std::size_t i = 0; i < q.size(); ++i) {
            ASSERT_EQ(found[i], m.find(q[i])) << "query " << i;
            ASSERT_EQ(found_const[i], view.find(q[i])) << "query " << i;
        }
    }
};
TYPED_TEST_SUITE(FindMany, key_kinds, key_kind_names);

TYPED_TEST(FindMany, AgreesWithFindOnPackedMaps) {
    for (const std::uint32_t n : kSizes) {
        SCOPED_TRACE(n);
        typename TestFixture::map_type m = this->packed(n);
        this->expect_same_as_find(m, this->queries(n));
    }
}

// Keys in the slack table, which find_many() reaches only when the function misses them, and
// an array shorter than the function's key set, whose answers past the end it must refuse.
TYPED_TEST(FindMany, AgreesWithFindAfterInsertionsAndErasures) {
    for (const std::uint32_t n : kSizes) {
        SCOPED_TRACE(n);
        typename TestFixture::map_type m = this->packed(n);
        for (std::uint32_t i = n; i < n + 5; ++i) m.insert({TypeParam::make(i), i});
        for (std::uint32_t i = 0; i < n; i += 3) m.erase(TypeParam::make(i));
        this->expect_same_as_find(m, this->queries(n));
    }
}

TYPED_TEST(FindMany, AnEmptyRangeWritesNothing) {
    typename TestFixture::map_type m;
    const std::vector<typename TestFixture::key_type> none;
    std::vector<typename TestFixture::map_type::iterator> found;
    m.find_many(none.begin(), none.end(), std::back_inserter(found));
    EXPECT_TRUE(found.empty());
}

}  // namespace
