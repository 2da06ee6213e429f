// SPDX-License-Identifier: MIT
// shard_bench.cpp: a function joined from shards beside the function built over the same keys
// at once, in one process, so that each figure is a ratio of two runs that saw the same machine.
//
//   BM_Joined/<n>/<shards>   n random 8-byte keys, built whole and as shards then joined.
//                            Each iteration times, alternately, a pass of random queries
//                            through vesk_search() on the whole function, vesk_search64() on
//                            the joined one, vesk_search_many() on the whole and
//                            vesk_search_many64() on the joined (256 keys a call). Counters:
//                            ns per key of each, search64_ratio and many64_ratio (joined over
//                            whole), bits_per_key of each and their difference.
//   BM_JoinedOpen/<n>/<shards>  vesk_deserialize() of the joined image with VESK_BORROW:
//                            its checks are O(shards), so the time at 10^9 keys in 100 shards
//                            is about that of 10^7 keys in 100 shards.
//
// By default n = 10^7 in 64 shards (the smoke test runs 10^5); VESK_BENCH_HUGE=1 adds BM_Joined
// at 10^8 keys, whose image no longer fits the cache; VESK_BENCH_SHARDS_OPEN=1 adds the open of
// 10^7 keys in 100 and 1000 shards.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_common.h"
#include "vesk.h"

namespace {

struct function_deleter {
    void operator()(vesk_t* f) const { vesk_destroy(f); }
};
using function_ptr = std::unique_ptr<vesk_t, function_deleter>;

function_ptr build(const std::vector<std::uint64_t>& keys, bool sharded, std::uint32_t shard, std::uint32_t shards) {
    vesk_io_adapter_t* src =
        vesk_io_struct_vector_adapter(keys.data(), 8, 0, 8, static_cast<std::uint32_t>(keys.size()));
    vesk_config_t* cfg = vesk_config_new(src);
    vesk_config_set_threads(cfg, 0);
    if (sharded) vesk_config_set_shard(cfg, shard, shards);
    function_ptr f(vesk_new(cfg));
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    return f;
}

// The keys, the whole function and the joined one, kept between benchmarks of the same n.
struct loaded {
    std::uint64_t n = 0;
    std::uint32_t shards = 0;
    std::vector<std::uint64_t> keys, queries;
    function_ptr whole, joined;

    static loaded& get(std::uint64_t n, std::uint32_t shards) {
        static loaded l;
        if (l.n == n && l.shards == shards) return l;
        l = loaded{};
        l.n = n;
        l.shards = shards;
        l.keys.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) l.keys[i] = vesk_bench::mix64(i);
        const auto order = vesk_bench::random_positions(n, vesk_bench::stream_length);
        l.queries.resize(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) l.queries[i] = l.keys[order[i]];
        l.whole = build(l.keys, false, 0, 0);
        std::vector<std::vector<std::uint64_t>> split(shards);
        for (const std::uint64_t k : l.keys) split[vesk_shard_of(&k, 8, shards)].push_back(k);
        std::vector<function_ptr> parts;
        std::vector<const vesk_t*> view;
        for (std::uint32_t s = 0; s < shards; ++s) {
            parts.push_back(build(split[s], true, s, shards));
            view.push_back(parts.back().get());
        }
        l.joined.reset(vesk_join(view.data(), shards));
        return l;
    }
};

using clock_type = std::chrono::steady_clock;

template <class Pass>
double seconds(Pass pass) {
    const auto start = clock_type::now();
    pass();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_Joined(benchmark::State& state) {
    const loaded& l =
        loaded::get(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    const std::size_t count = l.queries.size();
    std::vector<std::uint32_t> out32(count);
    std::vector<std::uint64_t> out64(count);
    double t_search = 0, t_search64 = 0, t_many = 0, t_many64 = 0;
    for (auto _ : state) {
        t_search += seconds([&] {
            std::uint64_t acc = 0;
            for (const std::uint64_t& k : l.queries) acc += vesk_search(l.whole.get(), &k, 8);
            benchmark::DoNotOptimize(acc);
        });
        t_search64 += seconds([&] {
            std::uint64_t acc = 0;
            for (const std::uint64_t& k : l.queries) acc += vesk_search64(l.joined.get(), &k, 8);
            benchmark::DoNotOptimize(acc);
        });
        t_many += seconds([&] {
            for (std::size_t i = 0; i < count; i += 256) {
                vesk_search_many(l.whole.get(), l.queries.data() + i, 8, 8, std::min<std::size_t>(256, count - i),
                                 out32.data() + i);
            }
            benchmark::DoNotOptimize(out32.data());
        });
        t_many64 += seconds([&] {
            for (std::size_t i = 0; i < count; i += 256) {
                vesk_search_many64(l.joined.get(), l.queries.data() + i, 8, 8, std::min<std::size_t>(256, count - i),
                                   out64.data() + i);
            }
            benchmark::DoNotOptimize(out64.data());
        });
    }
    const double per_key = 1e9 / (static_cast<double>(count) * static_cast<double>(state.iterations()));
    state.counters["search_ns"] = t_search * per_key;
    state.counters["search64_ns"] = t_search64 * per_key;
    state.counters["many_ns"] = t_many * per_key;
    state.counters["many64_ns"] = t_many64 * per_key;
    state.counters["search64_ratio"] = t_search64 / t_search;
    state.counters["many64_ratio"] = t_many64 / t_many;
    const double n = static_cast<double>(l.n);
    const double whole_bits = 8.0 * static_cast<double>(vesk_serialized_size(l.whole.get())) / n;
    const double joined_bits = 8.0 * static_cast<double>(vesk_serialized_size(l.joined.get())) / n;
    state.counters["whole_bits_per_key"] = whole_bits;
    state.counters["joined_bits_per_key"] = joined_bits;
    state.counters["bits_per_key_added"] = joined_bits - whole_bits;
}

void BM_JoinedOpen(benchmark::State& state) {
    const loaded& l =
        loaded::get(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    const std::size_t size = vesk_serialized_size(l.joined.get());
    std::vector<std::uint64_t> image((size + 7) / 8);
    vesk_serialize(l.joined.get(), image.data(), size);
    for (auto _ : state) {
        vesk_t* f = vesk_deserialize(image.data(), size, VESK_BORROW);
        benchmark::DoNotOptimize(f);
        vesk_destroy(f);
    }
    state.counters["image_bytes"] = static_cast<double>(size);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("BM_Joined", BM_Joined)
        ->Args({100000, 8})
        ->Args({10000000, 64})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_JoinedOpen", BM_JoinedOpen)
        ->Args({100000, 8})
        ->Args({10000000, 64})
        ->Unit(benchmark::kMicrosecond);
    if (vesk_bench::env_flag("VESK_BENCH_HUGE")) {
        benchmark::RegisterBenchmark("BM_Joined", BM_Joined)->Args({100000000, 64})->Unit(benchmark::kMillisecond);
    }
    if (vesk_bench::env_flag("VESK_BENCH_SHARDS_OPEN")) {
        benchmark::RegisterBenchmark("BM_JoinedOpen", BM_JoinedOpen)
            ->Args({10000000, 100})
            ->Args({10000000, 1000})
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
