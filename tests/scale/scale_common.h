// SPDX-License-Identifier: MIT
// What the scale programs share: distinct random-looking keys from a counter, and wall time.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk_scale {

// splitmix64's finaliser is a bijection of 64-bit words, so distinct counters give distinct,
// random-looking keys without a duplicate check over billions of them.
inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace vesk_scale
