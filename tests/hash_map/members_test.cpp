// SPDX-License-Identifier: MIT
// The members a standard map has, on the key and mapped types users have: lookup of string
// keys by view and by pointer, emplacing and assigning insertions, ranges, comparison and
// erase_if, with mapped types that cannot be default-constructed or copied.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_access.h"
#include "vesk_hash_map.h"

namespace {

using inspect = vesk_hash_map_inspector;

// String maps with and without fingerprints: their members must behave alike.
template <class Fingerprints>
struct StringMaps : ::testing::Test {
    using string_map = vesk_hash_map<std::string, int, vesk::detail::default_hash<std::string>,
                                     vesk::detail::default_key_equal<std::string>,
                                     std::allocator<std::pair<std::string, int>>, Fingerprints>;

    // A string map with keys both covered by the function (the first 34) and in the slack table.
    static string_map names(int count) {
        string_map m;
        for (int i = 0; i < count; ++i) m.insert({"name/" + std::to_string(i), i});
        return m;
    }
};
struct fingerprint_names {
    template <class Fingerprints>
    static std::string GetName(int) {
        return std::is_same_v<Fingerprints, vesk_pair_fingerprints> ? "fingerprinted" : "plain";
    }
};
using fingerprint_choices = ::testing::Types<vesk_no_fingerprints, vesk_pair_fingerprints>;
TYPED_TEST_SUITE(StringMaps, fingerprint_choices, fingerprint_names);

// One table of lookups, each made by std::string, std::string_view and const char*: the three
// must agree for keys covered by the function, keys in the slack table, absent keys, and keys
// that a C string would cut at a NUL.
TYPED_TEST(StringMaps, HeterogeneousLookupViewsAndPointersFindWhatStringsFind) {
    using string_map = typename TestFixture::string_map;
    const auto names = TestFixture::names;
    string_map m = names(40);
    m.insert({std::string("with\0nul", 8), 100});
    m.insert({"", 101});
    ASSERT_EQ(inspect::covered(m), 34u);
    struct lookup {
        std::string key;
        bool present;
    };
    const std::vector<lookup> table{{"name/0", true},
                                    {"name/33", true},
                                    {"name/39", true},
                                    {"", true},
                                    {"name/40", false},
                                    {"name/", false},
                                    {std::string("with\0nul", 8), true},
                                    {"with", false}};
    for (const lookup& c : table) {
        SCOPED_TRACE(::testing::PrintToString(c.key));
        const std::string_view view = c.key;
        EXPECT_EQ(m.contains(c.key), c.present);
        EXPECT_EQ(m.contains(view), c.present);
        EXPECT_EQ(m.find(view), m.find(c.key));
        EXPECT_EQ(m.count(view), c.present ? 1u : 0u);
        // A C string ends at its first NUL, so it names the key only when the key has none.
        if (c.key.find('\0') == std::string::npos) {
            EXPECT_EQ(m.find(c.key.c_str()), m.find(c.key));
            EXPECT_EQ(std::as_const(m).count(c.key.c_str()), c.present ? 1u : 0u);
        }
        if (c.present) {
            EXPECT_EQ(m.at(view), m.at(c.key));
        } else {
            EXPECT_THROW(m.at(view), std::out_of_range);
        }
    }
    EXPECT_EQ(m.find("with"), m.end());
    EXPECT_EQ(m.erase(std::string_view("name/5")), 1u);
    EXPECT_EQ(m.erase("name/39"), 1u);
    EXPECT_EQ(m.erase("name/39"), 0u);
    EXPECT_FALSE(m.contains("name/5"));
    EXPECT_EQ(m.size(), 40u);
}

// Keys whose every string allocation is counted.
std::size_t string_allocations = 0;
template <class T>
struct counting_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = counting_allocator<U>;
    };
    counting_allocator() = default;
    template <class U>
    counting_allocator(const counting_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        ++string_allocations;
        return std::allocator<T>::allocate(n);
    }
};
using counted_string = std::basic_string<char, std::char_traits<char>, counting_allocator<char>>;

// Lookups by view and by pointer make no key string: the key type's allocator sees nothing.
TEST(HeterogeneousLookup, MakesNoString) {
    vesk_hash_map<counted_string, int> m;
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("a key long enough to live on the heap/" + std::to_string(i));
    for (const std::string& k : keys) m.insert({counted_string(k.data(), k.size()), 0});
    const std::string absent = "a key long enough to live on the heap, but absent";
    const std::size_t before = string_allocations;
    std::size_t found = 0;
    for (const std::string& k : keys) {
        found += m.count(std::string_view(k)) + m.count(k.c_str());
        found += m.find(std::string_view(k)) != m.end() ? 1 : 0;
        m.at(k.c_str()) += 1;
    }
    const bool absent_found = m.contains(absent.c_str()) || m.erase(std::string_view(absent)) != 0;
    EXPECT_EQ(string_allocations, before);
    EXPECT_EQ(found, 3 * keys.size());
    EXPECT_FALSE(absent_found);
}

TEST(ByteKeys, WorkWithTheDefaultArguments) {
    struct point {
        std::int32_t x, y;
    };
    vesk_hash_map<point, int> by_point;
    vesk_hash_map<std::array<char, 16>, int> by_bytes;
    for (int i = 0; i < 100; ++i) {
        by_point.insert({point{i, -i}, i});
        std::array<char, 16> k{};
        std::memcpy(k.data(), &i, sizeof i);
        by_bytes.insert({k, i});
    }
    by_point.pack();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(by_point.at(point{i, -i}), i);
    EXPECT_FALSE(by_point.contains(point{1, 1}));
    EXPECT_EQ(by_bytes.size(), 100u);
    EXPECT_EQ(by_bytes.at(std::array<char, 16>{}), 0);
}

// Wider characters: the function reads all the bytes of each character, and the view of the
// same character type finds the key.
TEST(StringKeys, AnyCharacterType) {
    vesk_hash_map<std::u16string, int> m;
    std::vector<std::u16string> keys;
    for (char16_t c = 1; c < 200; ++c) keys.push_back(std::u16string(3, c) + char16_t(0x4e00 + c));
    for (std::size_t i = 0; i < keys.size(); ++i) m.insert({keys[i], static_cast<int>(i)});
    m.pack();
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(m.at(std::u16string_view(keys[i])), static_cast<int>(i));
    EXPECT_FALSE(m.contains(u"\u4e00"));
}

TYPED_TEST(StringMaps, InsertionEmplaceTryEmplaceInsertOrAssign) {
    using string_map = typename TestFixture::string_map;
    string_map m;
    EXPECT_TRUE(m.emplace("a", 1).second);
    EXPECT_FALSE(m.emplace("a", 2).second);
    EXPECT_EQ(m.at("a"), 1);

    const auto [tried, added] = m.try_emplace("b", 3);
    EXPECT_TRUE(added);
    EXPECT_EQ(tried->second, 3);
    EXPECT_FALSE(m.try_emplace("b", 4).second);
    EXPECT_EQ(m.at("b"), 3);

    EXPECT_TRUE(m.insert_or_assign("c", 5).second);
    const auto [assigned, inserted] = m.insert_or_assign("c", 6);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(assigned->second, 6);
    EXPECT_EQ(m.size(), 3u);

    // Each returns the new pair's position even when adding it rebuilt the function.
    for (int i = 0; i < 100; ++i) {
        const std::string k = std::to_string(i);
        const auto placed = i % 3 == 0 ? m.try_emplace(k, i) : i % 3 == 1 ? m.insert_or_assign(k, i) : m.emplace(k, i);
        ASSERT_TRUE(placed.second);
        ASSERT_EQ(placed.first->first, k);
        ASSERT_EQ(placed.first->second, i);
    }
}

// try_emplace must not take its arguments when the key is present.
TEST(Insertion, TryEmplaceLeavesItsArgumentsWhenTheKeyIsPresent) {
    vesk_hash_map<std::string, std::unique_ptr<int>> m;
    m.try_emplace("k", std::make_unique<int>(1));
    auto value = std::make_unique<int>(2);
    std::string key = "k";
    EXPECT_FALSE(m.try_emplace(std::move(key), std::move(value)).second);
    EXPECT_EQ(key, "k");  // NOLINT(bugprone-use-after-move): not taken
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*m.at("k"), 1);
}

TYPED_TEST(StringMaps, InsertionRangeAndListInsertBuildAtMostOnce) {
    using string_map = typename TestFixture::string_map;
    const auto names = TestFixture::names;
    string_map m = names(11);
    ASSERT_EQ(inspect::covered(m), 11u);
    std::vector<std::pair<std::string, int>> more;
    for (int i = 5; i < 200; ++i) more.push_back({"name/" + std::to_string(i), -i});
    m.insert(more.begin(), more.end());
    EXPECT_EQ(m.size(), 200u);
    EXPECT_EQ(inspect::covered(m), 200u) << "one rebuild over all keys at the end";
    EXPECT_TRUE(inspect::slack(m).empty());
    EXPECT_EQ(m.at("name/5"), 5) << "a present key keeps its value";
    EXPECT_EQ(m.at("name/199"), -199);

    m.insert({{"x", 1}, {"y", 2}, {"x", 3}});
    EXPECT_EQ(m.at("x"), 1);
    EXPECT_EQ(m.size(), 202u);

    const string_map listed{{"p", 1}, {"q", 2}, {"p", 3}};
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.at("p"), 1);
}

TYPED_TEST(StringMaps, ComparisonSamePairsInAnyOrderAreEqual) {
    using string_map = typename TestFixture::string_map;
    const auto names = TestFixture::names;
    const string_map a = names(40);
    string_map b;
    for (int i = 39; i >= 0; --i) b.insert({"name/" + std::to_string(i), i});
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    b.at("name/7") = -7;
    EXPECT_TRUE(a != b);
    b.at("name/7") = 7;
    b.erase("name/7");
    b.insert({"name/x", 7});
    EXPECT_TRUE(a != b) << "same size and values, another key";
    EXPECT_TRUE(string_map() == string_map());
}

TYPED_TEST(StringMaps, EraseIfRemovesWhatThePredicateSelectsAndCountsIt) {
    using string_map = typename TestFixture::string_map;
    const auto names = TestFixture::names;
    string_map m = names(40);
    EXPECT_EQ(erase_if(m, [](const auto& pair) { return pair.second % 3 == 0; }), 14u);
    EXPECT_EQ(m.size(), 26u);
    for (const auto& pair : m) EXPECT_NE(pair.second % 3, 0);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(m.contains("name/" + std::to_string(i)), i % 3 != 0) << i;
    EXPECT_EQ(erase_if(m, [](const auto&) { return false; }), 0u);
}

// A mapped type with neither a default constructor nor a copy: everything but operator[].
struct handle {
    explicit handle(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
    bool operator==(const handle& o) const { return *value == *o.value; }
};

TEST(MappedTypes, MoveOnlyWithoutDefaultConstructor) {
    vesk_hash_map<std::string, handle> m;
    for (int i = 0; i < 100; ++i) {
        const std::string k = std::to_string(i);
        switch (i % 4) {
            case 0: m.emplace(k, handle(i)); break;
            case 1: m.try_emplace(k, i); break;
            case 2: m.insert({k, handle(i)}); break;
            default: m.insert_or_assign(k, handle(i)); break;
        }
    }
    m.pack();
    m.insert_or_assign("7", handle(-7));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(*m.at(std::to_string(i)).value, i == 7 ? -7 : i);
    vesk_hash_map<std::string, handle> moved(std::move(m));
    EXPECT_EQ(moved.size(), 100u);
    EXPECT_EQ(erase_if(moved, [](const auto& pair) { return *pair.second.value < 50; }), 50u);
}

// Rebuilds move pairs whose move cannot throw: a value that counts its copies sees none while
// the map grows through its rebuilds and is packed.
struct copy_counted {
    static inline int copies = 0;
    int value;
    explicit copy_counted(int v) : value(v) {}
    copy_counted(const copy_counted& o) : value(o.value) { ++copies; }
    copy_counted(copy_counted&&) noexcept = default;
    copy_counted& operator=(const copy_counted& o) {
        value = o.value;
        ++copies;
        return *this;
    }
    copy_counted& operator=(copy_counted&&) noexcept = default;
};

TEST(MappedTypes, RebuildsMoveRatherThanCopy) {
    vesk_hash_map<std::string, copy_counted> m;
    for (int i = 0; i < 1000; ++i) m.try_emplace(std::to_string(i), i);
    m.pack();
    EXPECT_EQ(copy_counted::copies, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(m.at(std::to_string(i)).value, i);
}

}  // namespace
