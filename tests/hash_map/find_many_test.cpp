// SPDX-License-Identifier: MIT
// find_many() against find(), over every key kind with and without fingerprints: batches around
// the block size, keys present and absent, and maps whose slack table holds keys, or whose array
// erasures have made shorter than the function's key set; string maps asked through ranges of
// every kind of text they are looked up by, single-pass ranges among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "key_kinds.h"
#include "vesk_hash_map.h"

namespace {

// A block of find_many(), and sizes on either side of it.
constexpr std::uint32_t kBlock = 64;
constexpr std::uint32_t kSizes[] = {0, 1, kBlock, kBlock + 1, 100000};

// Where std::size_t has 32 bits, std::hash<std::uint64_t> keeps the low half alone, which the
// wide_int keys share: every key the slack table holds would hang in one chain, walked by each
// query of the largest size (FingerprintCollisions asks find_many() of one chain). There these
// maps hash both halves.
struct both_halves_hash {
    std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(k ^ (k >> 32)); }
};
template <class Key>
using find_many_hash = std::conditional_t<std::is_same_v<Key, std::uint64_t> && sizeof(std::size_t) < sizeof(Key),
                                          both_halves_hash, vesk::detail::default_hash<Key>>;

template <class Kind>
struct FindMany : ::testing::Test {
    using key_type = typename Kind::key;
    using map_type = kind_map<Kind, std::uint32_t, find_many_hash<key_type>>;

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
TYPED_TEST_SUITE(FindMany, key_kinds_either_fingerprints, key_kind_names);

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

// A string map asked through a range of other texts: each answer is find()'s of the same text.
template <class Map, class Range>
void expect_same_as_find(const Map& m, const Range& queries) {
    std::vector<typename Map::const_iterator> found;
    m.find_many(std::begin(queries), std::end(queries), std::back_inserter(found));
    ASSERT_EQ(found.size(), static_cast<std::size_t>(std::distance(std::begin(queries), std::end(queries))));
    std::size_t i = 0;
    for (const auto& q : queries) {
        ASSERT_EQ(found[i], m.find(q)) << "query " << i << ": " << std::string(std::string_view(q));
        ++i;
    }
}

// Names with no NUL and no space, so that character pointers and streams can carry them: two
// blocks and a part of keys, half of them absent, some of them in the slack table.
struct string_queries {
    std::vector<std::string> strings;
    std::vector<std::string_view> views;
    std::vector<const char*> pointers;

    explicit string_queries(std::uint32_t n) {
        for (std::uint32_t i = 0; i < 2 * n + 5; ++i) strings.push_back("name_" + std::to_string(i * 7919u % 100003u));
        std::shuffle(strings.begin(), strings.end(), std::mt19937(n));
        for (const std::string& s : strings) views.push_back(s);
        for (const std::string& s : strings) pointers.push_back(s.c_str());
    }
};

template <class Map>
Map string_map(const string_queries& q, std::uint32_t n) {
    Map m;
    for (std::uint32_t i = 0; i < n; ++i) m.emplace(q.strings[i], i);
    m.pack();
    for (std::uint32_t i = n; i < n + 5; ++i) m.emplace(q.strings[i], i);  // left in the slack table
    return m;
}

template <class Map>
struct FindManyStrings : ::testing::Test {};
using string_maps =
    ::testing::Types<vesk_hash_map<std::string, std::uint32_t>, vesk_fingerprinted_hash_map<std::string, std::uint32_t>,
                     vesk_hash_map<std::string_view, std::uint32_t>,
                     vesk_fingerprinted_hash_map<std::string_view, std::uint32_t>>;
TYPED_TEST_SUITE(FindManyStrings, string_maps, index_names);

TYPED_TEST(FindManyStrings, AgreeWithFindForEveryKindOfText) {
    for (const std::uint32_t n : {1u, kBlock, 3 * kBlock + 7}) {
        SCOPED_TRACE(n);
        const string_queries q(n);
        const TypeParam m = string_map<TypeParam>(q, n);
        {
            SCOPED_TRACE("strings");
            expect_same_as_find(m, q.strings);
        }
        {
            SCOPED_TRACE("views");
            expect_same_as_find(m, q.views);
        }
        {
            SCOPED_TRACE("character pointers");
            expect_same_as_find(m, q.pointers);
        }
        {
            // A deque of views: a forward range of another shape.
            SCOPED_TRACE("a list of views");
            expect_same_as_find(m, std::deque<std::string_view>(q.views.begin(), q.views.end()));
        }
    }
}

// A single-pass range may hand out each key in the same buffer, as a stream's iterator does:
// had its keys been gathered into a block, every view of the block would show the last one.
TYPED_TEST(FindManyStrings, AnswerASinglePassRangeKeyByKey) {
    constexpr std::uint32_t n = 3 * kBlock;
    const string_queries q(n);
    const TypeParam m = string_map<TypeParam>(q, n);
    std::stringstream text;
    for (const std::string& s : q.strings) text << s << ' ';
    std::vector<typename TypeParam::const_iterator> found;
    m.find_many(std::istream_iterator<std::string>(text), std::istream_iterator<std::string>(),
                std::back_inserter(found));
    ASSERT_EQ(found.size(), q.strings.size());
    for (std::size_t i = 0; i < q.strings.size(); ++i) ASSERT_EQ(found[i], m.find(q.strings[i])) << "query " << i;
}

}  // namespace
