// SPDX-License-Identifier: MIT
// Test access to a vesk_hash_map's state, through its core.
#ifndef VESK_TESTS_TEST_ACCESS_H
#define VESK_TESTS_TEST_ACCESS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk_hash_map.h"

struct vesk_hash_map_inspector {
    template <class Map>
    static const vesk_t* function(const Map& m) {
        return m.core().function();
    }
    // The number of keys the function covers; 0 without a function.
    template <class Map>
    static std::size_t covered(const Map& m) {
        return vesk_size(m.core().function());
    }
    template <class Map>
    static const auto& slack(const Map& m) {
        return m.core().slack();
    }
    template <class Map>
    static const auto& values(const Map& m) {
        return m.core().values();
    }
    // A map with vesk_pair_fingerprints: its fingerprint bytes, one per pair.
    template <class Map>
    static const auto& fingerprint_bytes(const Map& m) {
        return m.core().fingerprints().bytes();
    }
};

// A map with fingerprints holds one byte per pair, each the fingerprint of its pair's key.
template <class Map>
::testing::AssertionResult fingerprints_in_step(const Map& m) {
    const auto& bytes = vesk_hash_map_inspector::fingerprint_bytes(m);
    if (bytes.size() != m.size())
        return ::testing::AssertionFailure() << bytes.size() << " fingerprints for " << m.size() << " pairs";
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto& key = m.begin()[static_cast<std::ptrdiff_t>(i)].first;
        if (bytes[i] != vesk::detail::fingerprint_of(m.hash_function()(key)))
            return ::testing::AssertionFailure()
                   << "the fingerprint at " << i << " is not that of key " << ::testing::PrintToString(key);
    }
    return ::testing::AssertionSuccess();
}

// The whole observable and internal state of a map, for "nothing changed" checks.
template <class Map>
struct map_state {
    const vesk_t* function;
    std::vector<typename Map::value_type> values;
    // The slack table's (key hash, position) entries.
    std::vector<std::pair<std::size_t, std::size_t>> slack;

    explicit map_state(const Map& m)
        : function(vesk_hash_map_inspector::function(m)),
          values(m.begin(), m.end()),
          slack(vesk_hash_map_inspector::slack(m).begin(), vesk_hash_map_inspector::slack(m).end()) {
        std::sort(slack.begin(), slack.end());
    }
    bool operator==(const map_state& o) const {
        return function == o.function && values == o.values && slack == o.slack;
    }
};

// Every pair of the map is found at its own position, and the pairs are exactly `expected`.
template <class Map, class Reference>
::testing::AssertionResult holds_exactly(const Map& m, const Reference& expected) {
    if (m.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << m.size() << ", expected " << expected.size();
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (m.find(it->first) != it)
            return ::testing::AssertionFailure()
                   << "key " << ::testing::PrintToString(it->first) << " not found at its own position";
        const auto want = expected.find(it->first);
        if (want == expected.end())
            return ::testing::AssertionFailure()
                   << "key " << ::testing::PrintToString(it->first) << " should not be present";
        if (!(want->second == it->second))
            return ::testing::AssertionFailure() << "key " << ::testing::PrintToString(it->first) << " maps to "
                                                 << it->second << ", expected " << want->second;
    }
    return ::testing::AssertionSuccess();
}

#endif  // VESK_TESTS_TEST_ACCESS_H
