// SPDX-License-Identifier: MIT
// When the map rebuilds its function, and what a rebuild leaves behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "test_access.h"
#include "vesk_hash_map.h"

namespace {

using int_map = vesk_hash_map<int, int, std::hash<int>, std::equal_to<int>, std::allocator<int>>;
using inspect = vesk_hash_map_inspector;

// Each pair below the function's key count sits at the position the function gives its key.
::testing::AssertionResult pairs_at_function_positions(const int_map& m) {
    const auto& values = inspect::values(m);
    for (std::size_t i = 0; i < inspect::covered(m); ++i) {
        const std::uint32_t id = vesk_search(inspect::function(m), &values[i].first, sizeof(int));
        if (id != i)
            return ::testing::AssertionFailure()
                   << "key " << values[i].first << " at " << i << ", function says " << id;
    }
    return ::testing::AssertionSuccess();
}

TEST(RebuildPolicy, NewMapHasNoFunctionAndFindsNothing) {
    const int_map m;
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(inspect::function(m), nullptr);
    for (int k : {-1, 0, 1, 42}) EXPECT_EQ(m.find(k), m.end());
}

TEST(RebuildPolicy, TenKeysStayInSlackTheEleventhRebuilds) {
    int_map m;
    for (int k = 0; k < 10; ++k) m.insert({k, k});
    EXPECT_EQ(inspect::function(m), nullptr);
    EXPECT_EQ(inspect::slack(m).size(), 10u);

    m.insert({10, 10});
    ASSERT_NE(inspect::function(m), nullptr);
    EXPECT_EQ(inspect::covered(m), 11u);
    EXPECT_TRUE(inspect::slack(m).empty());
    EXPECT_EQ(inspect::values(m).capacity(), 11u);
    EXPECT_TRUE(pairs_at_function_positions(m));
}

TEST(RebuildPolicy, NextRebuildComesWithTwiceTheCoveredCountPlusOne) {
    int_map m;
    for (int k = 0; k < 11; ++k) m.insert({k, k});
    ASSERT_EQ(inspect::covered(m), 11u);
    for (int k = 11; k < 11 + 22; ++k) m.insert({k, k});
    EXPECT_EQ(inspect::covered(m), 11u) << "22 further keys must not rebuild";
    EXPECT_EQ(inspect::slack(m).size(), 22u);
    m.insert({33, 33});
    EXPECT_EQ(inspect::covered(m), 34u);
    EXPECT_TRUE(inspect::slack(m).empty());
}

// The demo's sequence: -1, then 0 .. 999.
TEST(RebuildPolicy, DemoSequenceRebuildsAfterKeys9_32_101_308_929) {
    int_map m;
    std::vector<int> rebuilt_after;
    std::size_t last_covered = 0;
    for (int k = -1; k < 1000; ++k) {
        const auto [it, inserted] = m.insert({k, k});
        ASSERT_TRUE(inserted);
        ASSERT_EQ(it->first, k);
        if (inspect::covered(m) != last_covered) {
            last_covered = inspect::covered(m);
            rebuilt_after.push_back(k);
            EXPECT_TRUE(inspect::slack(m).empty());
            EXPECT_TRUE(pairs_at_function_positions(m));
        }
    }
    EXPECT_EQ(rebuilt_after, (std::vector<int>{9, 32, 101, 308, 929}));

    EXPECT_EQ(inspect::covered(m), 931u);
    EXPECT_EQ(inspect::slack(m).size(), 70u);
    ASSERT_EQ(m.size(), 1001u);
    // The older pairs in function order, then 930 .. 999 in insertion order.
    EXPECT_TRUE(pairs_at_function_positions(m));
    for (int k = 930; k < 1000; ++k) EXPECT_EQ(inspect::values(m)[931 + (k - 930)].first, k);
    for (int k = -1; k < 1000; ++k) {
        const auto it = m.find(k);
        ASSERT_NE(it, m.end()) << k;
        EXPECT_EQ(it->first, k);
        EXPECT_EQ(it->second, k);
    }
}

TEST(RebuildPolicy, ReinsertingKeepsTheFirstValueWhereverTheKeyIsFound) {
    int_map m;
    for (int k = 0; k < 40; ++k) m.insert({k, k});
    ASSERT_EQ(inspect::covered(m), 34u);  // 0 .. 33 covered, 34 .. 39 in the slack table
    for (int k : {0, 20, 33, 34, 39}) {
        const auto [it, inserted] = m.insert({k, -k - 100});
        EXPECT_FALSE(inserted) << k;
        EXPECT_EQ(it, m.find(k));
        EXPECT_EQ(it->second, k);
    }
    EXPECT_EQ(m.size(), 40u);
    EXPECT_EQ(inspect::slack(m).size(), 6u);
}

TEST(RebuildPolicy, AbsentKeysAreNotFound) {
    int_map m;
    for (int k = 0; k < 34; ++k) m.insert({k, k});
    ASSERT_TRUE(inspect::slack(m).empty());  // only the function answers now
    for (int k : {-1, 34, 1000, 1 << 20, INT32_MIN, INT32_MAX}) EXPECT_EQ(m.find(k), m.end()) << k;
    m.insert({50, 50});
    for (int k : {-1, 34, 1000}) EXPECT_EQ(m.find(k), m.end()) << k;
}

}  // namespace

// The thread count the map last asked the library to build on, seen through a stand-in for
// the shared library's vesk_config_set_threads that records it and forwards the call.
namespace {
std::uint32_t last_build_threads = 0;
}  // namespace

extern "C" void vesk_config_set_threads(vesk_config_t* config, std::uint32_t threads) {
    using set_threads_fn = void (*)(vesk_config_t*, std::uint32_t);
    static const auto real = reinterpret_cast<set_threads_fn>(dlsym(RTLD_NEXT, "vesk_config_set_threads"));
    last_build_threads = threads;
    real(config, threads);
}

// A copy builds its function on the threads its original was given, as it keeps that count
// for its own later rebuilds; so does the packed copy that saving an unpacked map makes.
TEST(RebuildPolicy, ACopyBuildsOnItsOriginalsThreads) {
    int_map m;
    for (int k = 0; k < 1000; ++k) m.insert({k, k});
    m.set_build_threads(3);
    m.pack();
    ASSERT_EQ(last_build_threads, 3u);
    last_build_threads = 0;
    const int_map copied(m);
    EXPECT_EQ(last_build_threads, 3u);
    EXPECT_EQ(copied.build_threads(), 3u);
}

// Rebuilds on several threads give the function, and so the pair order, of one thread.
TEST(RebuildPolicy, BuildThreadsLeaveThePairOrderAsItIs) {
    std::vector<std::pair<int, int>> pairs;
    for (int k = 0; k < 300000; ++k) pairs.emplace_back(k * 3, k);
    int_map one(pairs.begin(), pairs.end());
    int_map all(pairs.begin(), pairs.end());
    all.set_build_threads(0);
    EXPECT_EQ(all.build_threads(), 0u);
    for (int k = 0; k < 1000; ++k) {
        one.insert({-k - 1, k});
        all.insert({-k - 1, k});
    }
    one.pack();
    all.pack();
    EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin(), all.end()));
    EXPECT_TRUE(pairs_at_function_positions(all));
    const int_map moved(std::move(all));
    EXPECT_EQ(moved.build_threads(), 0u);
    const int_map copied(moved);
    EXPECT_EQ(copied.build_threads(), 0u);
}
