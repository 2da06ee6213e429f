// SPDX-License-Identifier: MIT
// benchmark_helpers.h: what the Google Benchmark programs share beyond their keys: counters
// per operation and the names their rows are grouped by.
#ifndef VESK_BENCHMARK_HELPERS_H
#define VESK_BENCHMARK_HELPERS_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

namespace vesk_bench {

// Reports `counter` as nanoseconds per operation, for ops_per_iteration operations in each
// iteration of the benchmark loop.
inline void set_per_op(benchmark::State& state, const char* counter, double ops_per_iteration) {
    state.counters[counter] = benchmark::Counter(
        ops_per_iteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Registers fn under "family/competitor", the naming the reports group rows by.
template <class Fn>
benchmark::internal::Benchmark* register_as(const char* family, const char* competitor, Fn fn) {
    return benchmark::RegisterBenchmark((std::string(family) + "/" + competitor).c_str(), fn);
}

// False when m finds any of a sample of about 4096 of the first n absent keys: a benchmark of
// misses that hit would measure nothing.
template <class Map, class Keys>
bool misses_every_absent_key(const Map& m, const Keys& absent, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 1 + n / 4096) {
        if (m.find(absent[i]) != m.end()) return false;
    }
    return true;
}

}  // namespace vesk_bench

#endif  // VESK_BENCHMARK_HELPERS_H
