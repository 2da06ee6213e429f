// benchmark_helpers.h: what the Google Benchmark programs share beyond their keys: counters
// per operation and the names their rows are grouped by.
#ifndef VESK_BENCHMARK_HELPERS_H
#define VESK_BENCHMARK_HELPERS_H

#include <benchmark/benchmark.h>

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

}  // namespace vesk_bench

#endif  // VESK_BENCHMARK_HELPERS_H
