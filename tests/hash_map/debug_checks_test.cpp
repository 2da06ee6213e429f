// SPDX-License-Identifier: MIT
// The checks a debug build makes of its callers, compiled in whatever the build type.
#undef NDEBUG

#include <gtest/gtest.h>

#include <string>

#include "vesk_hash_map.h"

namespace {

TEST(DebugChecksDeathTest, EraseOfAPositionOutsideTheArrayStopsAndSaysWhy) {
    vesk_hash_map<std::string, int> m{{"a", 1}, {"b", 2}};
    const char* const why = "erase\\(iterator\\): the position is not a pair of this map";
    EXPECT_DEATH(m.erase(m.end()), why);
    vesk_hash_map<std::string, int> other{{"c", 3}};
    EXPECT_DEATH(m.erase(other.begin() + 1), why);
    m.erase(m.begin() + 1);
    EXPECT_EQ(m.size(), 1u);
}

// A key changed in place leaves its pair where no lookup finds it; the next change to the map
// stops and names the likely causes.
TEST(DebugChecksDeathTest, AKeyChangedThroughAnIteratorStopsTheNextChange) {
    const char* const why = "a key was changed through an iterator";
    const auto planted = [] {
        vesk_hash_map<std::string, int> m{{"a", 1}, {"b", 2}, {"c", 3}};
        m.begin()->first = (m.begin() + 1)->first;
        return m;
    };
    EXPECT_DEATH(planted().insert({"d", 4}), why);
    EXPECT_DEATH(planted().try_emplace("d", 4), why);
    EXPECT_DEATH(
        {
            auto m = planted();
            m.erase(m.end() - 1);
        },
        why);
}

}  // namespace
