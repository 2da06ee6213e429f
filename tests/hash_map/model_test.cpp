// SPDX-License-Identifier: MIT
// Random operation sequences checked against std::unordered_map, over every key kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "key_kinds.h"
#include "test_access.h"
#include "vesk_hash_map.h"

namespace {

enum class check { after_every_step, every_4096_steps };

// Applies `steps` random operations to a map and to the reference, comparing each result, and
// the whole content as often as `how` says. Keys come from [0, key_range) so that hits, misses
// and reinsertions all occur. A map with fingerprints must also keep them in step.
template <class Kind, class Fingerprints = vesk_no_fingerprints>
void run_model(std::uint32_t seed, int steps, std::uint32_t key_range, check how) {
    using map_type = vesk_hash_map<typename Kind::key, int, vesk::detail::default_hash<typename Kind::key>,
                                   vesk::detail::default_key_equal<typename Kind::key>,
                                   std::allocator<std::pair<typename Kind::key, int>>, Fingerprints>;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    map_type m;
    std::unordered_map<typename Kind::key, int, typename map_type::hasher> model;
    for (int step = 0; step < steps; ++step) {
        const auto k = Kind::make(rng() % key_range);
        // Small enough that the sums operator[] builds up stay within int.
        const int v = static_cast<int>(rng() % (1u << 21)) - (1 << 20);
        const std::uint32_t op = rng() % 100;
        if (op < 40) {
            const auto [it, inserted] = m.insert({k, v});
            const auto [mit, minserted] = model.insert({k, v});
            ASSERT_EQ(inserted, minserted) << "step " << step;
            ASSERT_EQ(it->second, mit->second) << "step " << step;
        } else if (op < 55) {
            const auto it = m.find(k);
            const auto mit = model.find(k);
            ASSERT_EQ(it == m.end(), mit == model.end()) << "step " << step << " key " << ::testing::PrintToString(k);
            if (mit != model.end()) {
                ASSERT_EQ(it->second, mit->second);
            }
        } else if (op < 70) {
            ASSERT_EQ(m.erase(k), model.erase(k)) << "step " << step;
        } else if (op < 78) {
            if (!m.empty()) {
                const auto it = m.begin() + static_cast<std::ptrdiff_t>(rng() % m.size());
                model.erase(it->first);
                m.erase(it);
            }
        } else if (op < 96) {
            m[k] += v;
            model[k] += v;
        } else if (op < 99) {
            m.pack();
        } else if (rng() % 4 == 0) {
            m.clear();
            model.clear();
        }
        if (how == check::after_every_step || step % 4096 == 0) {
            ASSERT_TRUE(holds_exactly(m, model)) << "step " << step;
            if constexpr (std::is_same_v<Fingerprints, vesk_pair_fingerprints>) {
                ASSERT_TRUE(fingerprints_in_step(m)) << "step " << step;
            }
        }
    }
    ASSERT_TRUE(holds_exactly(m, model));
}

template <class Kind>
struct ModelCheck : ::testing::Test {};
TYPED_TEST_SUITE(ModelCheck, key_kinds, key_kind_names);

const std::uint32_t seeds[] = {1u, 2u, 3u, 20261221u, 0xdeadbeefu};

TYPED_TEST(ModelCheck, SmallKeyRangeEveryStep) {
    for (const std::uint32_t seed : seeds) run_model<TypeParam>(seed, 3000, 300, check::after_every_step);
}

TYPED_TEST(ModelCheck, WideKeyRangeEveryStep) {
    for (const std::uint32_t seed : seeds) run_model<TypeParam>(seed, 3000, 1u << 30, check::after_every_step);
}

TYPED_TEST(ModelCheck, FingerprintedEveryStep) {
    for (const std::uint32_t seed : seeds) {
        run_model<TypeParam, vesk_pair_fingerprints>(seed, 3000, 300, check::after_every_step);
        run_model<TypeParam, vesk_pair_fingerprints>(seed, 3000, 1u << 30, check::after_every_step);
    }
}

// A million operations where the map runs at full speed. Where each of them also checks all the
// map's invariants (assertions on), or each access is watched for races, a quarter: with seed 7
// that still clears the map some 600 times, packs it 7500 times, builds some 8000 functions and
// grows the map past a thousand keys, as the full run does; the optimised builds run it all.
#if !defined(NDEBUG) || defined(__SANITIZE_THREAD__)
constexpr int kLongRunSteps = 250'000;
#else
constexpr int kLongRunSteps = 1'000'000;
#endif

TYPED_TEST(ModelCheck, AMillionOperations) { run_model<TypeParam>(7, kLongRunSteps, 50'000, check::every_4096_steps); }

}  // namespace
