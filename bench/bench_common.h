// SPDX-License-Identifier: MIT
// bench_common.h: key streams shared by the benchmarks, so that every competitor in a
// process sees the same keys in the same order.
#ifndef VESK_BENCH_COMMON_H
#define VESK_BENCH_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vesk_bench {

// A bijection on 64-bit words: distinct inputs give distinct, well-spread outputs.
inline std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A bijection on 32-bit words.
inline std::uint32_t mix32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x85ebca6bU;
    x ^= x >> 13;
    x *= 0xc2b2ae35U;
    return x ^ (x >> 16);
}

// `count` positions drawn uniformly from [0, n), from a fixed seed: the random order in
// which keys are looked up, and the positions the array-read floor reads.
inline std::vector<std::uint32_t> random_positions(std::size_t n, std::size_t count, std::uint64_t seed = 1) {
    std::vector<std::uint32_t> out(count);
    std::uint64_t state = seed;
    for (auto& p : out) {
        state = mix64(state);
        p = static_cast<std::uint32_t>(((state >> 32) * static_cast<std::uint64_t>(n)) >> 32);
    }
    return out;
}

// How many lookups a benchmark cycles through: large enough that the stream does not
// train the branch predictor or sit in a cache line pattern, small enough to stay cheap.
constexpr std::size_t stream_length = std::size_t{1} << 20;
// Lookups per benchmark iteration, so the loop's own cost is spread thin.
constexpr std::size_t batch = 256;

inline bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace vesk_bench

#endif  // VESK_BENCH_COMMON_H
