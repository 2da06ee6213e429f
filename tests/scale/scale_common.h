// SPDX-License-Identifier: MIT
// What the scale programs share: distinct random-looking keys from a counter, and wall time.
#pragma once

#include <chrono>

#include "bench_common.h"

namespace vesk_scale {

// Distinct counters give distinct, random-looking keys, without a duplicate check over billions.
using vesk_bench::mix64;

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace vesk_scale
