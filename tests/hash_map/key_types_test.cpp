// SPDX-License-Identifier: MIT
// Which key types the map takes, and what it makes of each: keys equal by value are one key
// wherever their bytes or characters live. The types it refuses, whose bytes are an address
// or may differ between equal values, are the compile-refusal tests of CMakeLists.txt.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "key_kinds.h"
#include "vesk_hash_map.h"

namespace {

enum class colour : std::uint16_t { red, green, blue };

// Each kind makes key i twice, as two objects that are equal by value but share no storage:
// a key type compared by address would tell them apart.
struct enum_keys {
    static constexpr const char* name = "enum";
    using key = colour;
    struct store {
        key make(std::uint32_t i) { return static_cast<colour>(i); }
    };
};

struct array_keys {
    static constexpr const char* name = "array";
    using key = std::array<std::uint8_t, 5>;
    struct store {
        key make(std::uint32_t i) { return {std::uint8_t(i), std::uint8_t(i >> 8), 7, 7, 7}; }
    };
};

struct string_keys {
    static constexpr const char* name = "string";
    using key = std::string;
    struct store {
        key make(std::uint32_t i) { return "key/" + std::to_string(i); }
    };
};

// Views into texts that the store keeps alive, as a map of string_view keys needs.
template <class View>
struct view_keys {
    static constexpr const char* name = sizeof(typename View::value_type) == 1 ? "string_view" : "u16string_view";
    using key = View;
    struct store {
        std::deque<std::basic_string<typename View::value_type>> texts;
        key make(std::uint32_t i) {
            const std::string digits = "key/" + std::to_string(i);
            return texts.emplace_back(digits.begin(), digits.end());
        }
    };
};

template <class Kind>
struct AcceptedKeys : ::testing::Test {};
using accepted_kinds =
    ::testing::Types<enum_keys, array_keys, string_keys, view_keys<std::string_view>, view_keys<std::u16string_view>>;
TYPED_TEST_SUITE(AcceptedKeys, accepted_kinds, key_kind_names);

// Inserted from one store and looked up, and inserted again, from another: found in the slack
// table before the first rebuild, through the function after pack(), and never stored twice.
TYPED_TEST(AcceptedKeys, EqualKeysFromOtherStorageAreTheSameKey) {
    constexpr std::uint32_t n = 1000;
    typename TypeParam::store inserted, asked;
    vesk_hash_map<typename TypeParam::key, std::uint32_t> m;
    for (std::uint32_t i = 0; i < 5; ++i) m.insert({inserted.make(i), i});
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "in the slack table");
        for (std::uint32_t i = 0; i < 5; ++i) {
            const auto it = m.find(asked.make(i));
            ASSERT_NE(it, m.end()) << i;
            EXPECT_EQ(it->second, i);
            EXPECT_FALSE(m.insert({asked.make(i), i + 1}).second) << i;
        }
        for (std::uint32_t i = 5; i < n; ++i) m.insert({inserted.make(i), i});
        m.pack();
    }
    ASSERT_EQ(m.size(), n);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(m.at(asked.make(i)), i) << i;
    EXPECT_FALSE(m.contains(asked.make(n)));
}

// A map of string_view keys is looked up by any text that converts to the view, as a map of
// string keys is, without making a string.
TEST(StringViewKeys, AreLookedUpByStringsAndCharacterPointers) {
    const std::string stored[] = {"alpha", "beta", std::string("with\0nul", 8)};
    vesk_hash_map<std::string_view, int> m;
    for (int i = 0; i < 3; ++i) m[stored[i]] = i;
    m.pack();
    EXPECT_EQ(m.at(std::string("beta")), 1);
    EXPECT_EQ(m.count("alpha"), 1u);
    EXPECT_EQ(m.at(std::string("with\0nul", 8)), 2);
    EXPECT_FALSE(m.contains("with"));
    EXPECT_EQ(m.erase(std::string("alpha")), 1u);
    EXPECT_EQ(m.size(), 2u);
}

}  // namespace
