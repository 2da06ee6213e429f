// SPDX-License-Identifier: MIT
// hash_map_bench.cpp: vesk_hash_map against general-purpose hash maps, all in one process,
// all int -> int, all through one counting allocator, all fed the same keys in the same order.
//
//   BM_Demo/<map>            the demo's workload: insert -1, 0 .. 999 one by one into an empty
//                            map, then 1000 passes of find() over 999 down to 0; ns_per_lookup
//                            of the lookup passes only.
//   BM_Hit/<map>/<n>         n random keys inserted (then pack() for vesk), hits in random
//                            order; bytes_per_pair from the allocator (plus the function's
//                            heap for vesk), heap_bytes_per_pair as malloc sees it.
//   BM_Miss/<map>/<n>        the same maps, lookups of keys that are absent.
//   BM_Hit/vesk_many/<n>, BM_Miss/vesk_many/<n>   the same lookups of the same vesk map
//                            through find_many(), 256 keys a call.
//   <family>/vesk_fingerprinted[_many]/<n>   the same for a vesk map that keeps a
//                            fingerprint byte per pair (vesk_pair_fingerprints).
//   BM_Iterate/<map>/<n>     one pass over all pairs; ns_per_pair.
//   BM_Insert/<map>/<n>      n random keys inserted one by one into an empty map; for vesk
//                            also the number of rebuilds and their share of the time.
// The floor, "array", indexes a plain array of n pairs at the same random positions.
// Peers that were not found when the benchmarks were configured are left out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "benchmark_helpers.h"
#include "heap_counter.h"
#include "vesk_hash_map.h"

#ifdef VESK_BENCH_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#endif
#ifdef VESK_BENCH_HAVE_BOOST
#include <boost/unordered/unordered_flat_map.hpp>
#endif
#ifdef VESK_BENCH_HAVE_SPARSEHASH
#include <sparsehash/dense_hash_map>
#endif

namespace {

using vesk_bench::batch;
using vesk_bench::register_as;
using vesk_bench::set_per_op;

// Bytes currently allocated through counting_allocator, by every map together.
std::int64_t allocated_bytes = 0;

// Counts requested bytes; complete enough for containers written against C++03 allocators.
template <class T>
struct counting_allocator {
    using value_type = T;
    using pointer = T*;
    using const_pointer = const T*;
    using reference = T&;
    using const_reference = const T&;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    template <class U>
    struct rebind {
        using other = counting_allocator<U>;
    };

    counting_allocator() noexcept = default;
    template <class U>
    counting_allocator(const counting_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        allocated_bytes += static_cast<std::int64_t>(n * sizeof(T));
        if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
        } else {
            return static_cast<T*>(::operator new(n * sizeof(T)));
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        allocated_bytes -= static_cast<std::int64_t>(n * sizeof(T));
        if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete (p, std::align_val_t{alignof(T)});
        } else {
            ::operator delete(p);
        }
    }
    std::size_t max_size() const noexcept { return std::size_t(-1) / sizeof(T); }

    template <class U>
    bool operator==(const counting_allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const counting_allocator<U>&) const noexcept {
        return false;
    }
};

using const_pair_alloc = counting_allocator<std::pair<const int, int>>;

// One struct per competitor: its type, its name, and what it needs before the first insert.
// General-purpose maps need nothing before the first insert and nothing to pack.
struct plain_map_traits {
    static constexpr bool is_vesk = false;
    template <class Map>
    static void init(Map&) {}
    template <class Map>
    static void pack(Map&) {}
};
template <class Fingerprints>
struct vesk_map_traits {
    using map = vesk_hash_map<int, int, std::hash<int>, std::equal_to<int>, counting_allocator<std::pair<int, int>>,
                              Fingerprints>;
    static constexpr bool is_vesk = true;
    static void init(map&) {}
    static void pack(map& m) { m.pack(); }
};
struct vesk_traits : vesk_map_traits<vesk_no_fingerprints> {
    static constexpr const char* name = "vesk";
    static constexpr const char* many_name = "vesk_many";
};
// The map that keeps a fingerprint byte per pair, for miss-heavy users.
struct vesk_fingerprinted_traits : vesk_map_traits<vesk_pair_fingerprints> {
    static constexpr const char* name = "vesk_fingerprinted";
    static constexpr const char* many_name = "vesk_fingerprinted_many";
};
struct std_traits : plain_map_traits {
    using map = std::unordered_map<int, int, std::hash<int>, std::equal_to<int>, const_pair_alloc>;
    static constexpr const char* name = "std_unordered";
};
#ifdef VESK_BENCH_HAVE_ABSL
struct absl_traits : plain_map_traits {
    using map = absl::flat_hash_map<int, int, absl::Hash<int>, std::equal_to<int>, const_pair_alloc>;
    static constexpr const char* name = "absl_flat";
};
#endif
#ifdef VESK_BENCH_HAVE_BOOST
struct boost_traits : plain_map_traits {
    using map = boost::unordered_flat_map<int, int, boost::hash<int>, std::equal_to<int>, const_pair_alloc>;
    static constexpr const char* name = "boost_flat";
};
#endif
#ifdef VESK_BENCH_HAVE_SPARSEHASH
struct dense_traits : plain_map_traits {
    using map = google::dense_hash_map<int, int, std::hash<int>, std::equal_to<int>, const_pair_alloc>;
    static constexpr const char* name = "google_dense";
    static void init(map& m) { m.set_empty_key(INT_MIN); }  // never generated as a key
};
#endif

// --- Keys. The first n keys of one sequence are present; the next n are absent.
struct key_data {
    std::size_t n = 0;
    std::vector<int> present;
    std::vector<int> absent;
    std::vector<std::uint32_t> order;  // random positions in 0 .. n-1
    std::vector<int> hit_stream;       // present keys in that order
    std::vector<int> miss_stream;      // absent keys in that order
};

std::vector<int> key_sequence(std::size_t count) {
    std::vector<int> out;
    out.reserve(count);
    for (std::uint32_t i = 0; out.size() < count; ++i) {
        const auto k = static_cast<int>(vesk_bench::mix32(i));
        if (k != INT_MIN) out.push_back(k);
    }
    return out;
}

std::vector<std::function<void()>> cache_resets;

const key_data& keys_for(std::size_t n) {
    static key_data data;
    if (data.n == n) return data;
    // Maps over other sizes are done with: make room before building the next ones.
    for (auto& reset : cache_resets) reset();
    data = key_data();
    std::vector<int> all = key_sequence(2 * n);
    data.n = n;
    data.present.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    data.absent.assign(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
    data.order = vesk_bench::random_positions(n, vesk_bench::stream_length);
    data.hit_stream.resize(data.order.size());
    data.miss_stream.resize(data.order.size());
    for (std::size_t i = 0; i < data.order.size(); ++i) {
        data.hit_stream[i] = data.present[data.order[i]];
        data.miss_stream[i] = data.absent[data.order[i]];
    }
    return data;
}

// --- One filled map per competitor, kept across the runs over the same n.
template <class Traits>
struct filled {
    static inline std::optional<typename Traits::map> map;
    static inline std::size_t n = 0;
    static inline double bytes_per_pair = 0;       // allocator bytes, plus the function for vesk
    static inline double heap_bytes_per_pair = 0;  // as malloc sees it
    static inline double function_bytes_per_pair = 0;

    static typename Traits::map& get(std::size_t want) {
        const key_data& keys = keys_for(want);
        if (map && n == want) return *map;
        static const bool registered = [] {
            cache_resets.push_back([] {
                map.reset();
                n = 0;
            });
            return true;
        }();
        (void)registered;
        map.reset();
        const std::int64_t alloc_before = allocated_bytes;
        const std::int64_t heap_before = vesk_bench::heap_live();
        map.emplace();
        Traits::init(*map);
        for (std::size_t i = 0; i < want; ++i) map->insert({keys.present[i], static_cast<int>(i)});
        Traits::pack(*map);
        n = want;
        const auto pairs = static_cast<double>(want);
        const auto alloc = static_cast<double>(allocated_bytes - alloc_before);
        const auto heap = static_cast<double>(vesk_bench::heap_live() - heap_before);
        heap_bytes_per_pair = heap / pairs;
        // The function is the one thing vesk keeps outside its allocator.
        function_bytes_per_pair = Traits::is_vesk ? (heap - alloc) / pairs : 0;
        bytes_per_pair = alloc / pairs + function_bytes_per_pair;
        return *map;
    }
};

template <class Traits>
void BM_Demo(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<typename Traits::map> h;
        h.emplace();
        Traits::init(*h);
        h->insert(std::make_pair(-1, -1));
        for (int i = 0; i < 1000; ++i) h->insert(std::make_pair(i, i));
        state.ResumeTiming();
        for (int j = 0; j < 1000; ++j) {
            for (int i = 999; i >= 0; --i) benchmark::DoNotOptimize(h->find(i));
        }
        state.PauseTiming();
        h.reset();
        state.ResumeTiming();
    }
    set_per_op(state, "ns_per_lookup", 1e6);
}

void BM_DemoArray(benchmark::State& state) {
    std::vector<std::pair<int, int>> pairs(1001);
    for (int i = -1; i < 1000; ++i) pairs[static_cast<std::size_t>(i + 1)] = {i, i};
    for (auto _ : state) {
        for (int j = 0; j < 1000; ++j) {
            for (int i = 999; i >= 0; --i) benchmark::DoNotOptimize(&pairs[static_cast<std::size_t>(i + 1)]);
        }
    }
    set_per_op(state, "ns_per_lookup", 1e6);
}

// One find() per key, or with Many one find_many() per batch of keys.
template <bool Many, class Map>
void lookup_loop(benchmark::State& state, const Map& m, const std::vector<int>& stream) {
    const int* q = stream.data();
    const std::size_t mask = stream.size() - 1;  // a multiple of batch less one
    std::size_t i = 0;
    for (auto _ : state) {
        long acc = 0;
        if constexpr (Many) {
            typename Map::const_iterator found[batch];
            const int* const keys = q + (i & mask);
            m.find_many(keys, keys + batch, found);
            for (const auto& it : found) {
                if (it != m.end()) acc += it->second;
            }
        } else {
            for (std::size_t b = 0; b < batch; ++b) {
                const auto it = m.find(q[(i + b) & mask]);
                if (it != m.end()) acc += it->second;
            }
        }
        i += batch;
        benchmark::DoNotOptimize(acc);
    }
    set_per_op(state, "ns_per_lookup", batch);
}

template <class Traits>
void memory_counters(benchmark::State& state) {
    state.counters["bytes_per_pair"] = filled<Traits>::bytes_per_pair;
    state.counters["heap_bytes_per_pair"] = filled<Traits>::heap_bytes_per_pair;
    if (Traits::is_vesk) state.counters["function_bytes_per_pair"] = filled<Traits>::function_bytes_per_pair;
}

template <class Traits, bool Many = false>
void BM_Hit(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& m = filled<Traits>::get(n);
    const key_data& keys = keys_for(n);
    // Every present key must be found with its own value, or the figure means nothing.
    for (std::size_t i = 0; i < n; i += 1 + n / 4096) {
        const auto it = m.find(keys.present[i]);
        if (it == m.end() || it->second != static_cast<int>(i)) {
            state.SkipWithError("a present key was not found");
            return;
        }
    }
    lookup_loop<Many>(state, m, keys.hit_stream);
    if (!Many) memory_counters<Traits>(state);
}

template <class Traits, bool Many = false>
void BM_Miss(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& m = filled<Traits>::get(n);
    const key_data& keys = keys_for(n);
    if (!vesk_bench::misses_every_absent_key(m, keys.absent, n)) {
        state.SkipWithError("an absent key was found");
        return;
    }
    lookup_loop<Many>(state, m, keys.miss_stream);
    if (!Many) memory_counters<Traits>(state);
}

template <class Traits>
void BM_Iterate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& m = filled<Traits>::get(n);
    for (auto _ : state) {
        long acc = 0;
        for (const auto& pair : m) acc += pair.second;
        benchmark::DoNotOptimize(acc);
    }
    set_per_op(state, "ns_per_pair", static_cast<double>(n));
}

void BM_HitArray(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const key_data& keys = keys_for(n);
    std::vector<std::pair<int, int>> pairs(n);
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {keys.present[i], static_cast<int>(i)};
    const std::uint32_t* q = keys.order.data();
    const std::size_t mask = keys.order.size() - 1;
    std::size_t i = 0;
    for (auto _ : state) {
        long acc = 0;
        for (std::size_t b = 0; b < batch; ++b) acc += pairs[q[(i + b) & mask]].second;
        i += batch;
        benchmark::DoNotOptimize(acc);
    }
    set_per_op(state, "ns_per_lookup", batch);
    state.counters["bytes_per_pair"] = sizeof(std::pair<int, int>);
}

void BM_IterateArray(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const key_data& keys = keys_for(n);
    std::vector<std::pair<int, int>> pairs(n);
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {keys.present[i], static_cast<int>(i)};
    for (auto _ : state) {
        long acc = 0;
        for (const auto& pair : pairs) acc += pair.second;
        benchmark::DoNotOptimize(acc);
    }
    set_per_op(state, "ns_per_pair", static_cast<double>(n));
}

// The insertions after which vesk rebuilt, found once per n by watching where each new pair
// lands: an appended pair is last, unless a rebuild has just reordered the array (then it
// is last only by a chance of one in size()).
template <class Map>
const std::vector<std::size_t>& rebuild_points(const std::vector<int>& keys, std::size_t n) {
    static std::size_t for_n = 0;
    static std::vector<std::size_t> points;
    if (for_n == n) return points;
    points.clear();
    Map m;
    for (std::size_t i = 0; i < n; ++i) {
        const auto placed = m.insert({keys[i], static_cast<int>(i)}).first;
        if (placed != m.end() - 1) points.push_back(i);
    }
    for_n = n;
    return points;
}

template <class Traits>
void BM_Insert(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto& reset : cache_resets) reset();  // the filled maps are not needed here
    const std::vector<int> keys = key_sequence(n);
    std::vector<std::size_t> points;
    if constexpr (Traits::is_vesk) points = rebuild_points<typename Traits::map>(keys, n);
    points.push_back(n);  // a sentinel that no insertion reaches
    clock::duration total{}, rebuilding{};
    double rebuilds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<typename Traits::map> m;
        m.emplace();
        Traits::init(*m);
        state.ResumeTiming();
        const auto start = clock::now();
        std::size_t next = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (Traits::is_vesk) {
                if (i == points[next]) {
                    const auto t = clock::now();
                    benchmark::DoNotOptimize(m->insert({keys[i], static_cast<int>(i)}));
                    rebuilding += clock::now() - t;
                    ++next;
                    continue;
                }
            }
            benchmark::DoNotOptimize(m->insert({keys[i], static_cast<int>(i)}));
        }
        total += clock::now() - start;
        rebuilds = static_cast<double>(next);
        state.PauseTiming();
        if (m->size() != n) state.SkipWithError("lost an insertion");
        m.reset();
        state.ResumeTiming();
    }
    set_per_op(state, "ns_per_insert", static_cast<double>(n));
    if constexpr (Traits::is_vesk) {
        state.counters["rebuilds"] = rebuilds;
        state.counters["rebuild_share"] =
            std::chrono::duration<double>(rebuilding).count() / std::chrono::duration<double>(total).count();
    }
}

const std::vector<std::int64_t> packed_sizes{1000, 100000, 1000000, 10000000};
const std::vector<std::int64_t> insert_sizes{100000, 10000000};

template <class Traits>
void register_demo() {
    register_as("BM_Demo", Traits::name, BM_Demo<Traits>);
}

template <class Traits>
void register_packed(std::int64_t n) {
    register_as("BM_Hit", Traits::name, BM_Hit<Traits>)->Arg(n);
    register_as("BM_Miss", Traits::name, BM_Miss<Traits>)->Arg(n);
    if constexpr (Traits::is_vesk) {
        register_as("BM_Hit", Traits::many_name, BM_Hit<Traits, true>)->Arg(n);
        register_as("BM_Miss", Traits::many_name, BM_Miss<Traits, true>)->Arg(n);
    }
    register_as("BM_Iterate", Traits::name, BM_Iterate<Traits>)->Arg(n);
}

template <class Traits>
void register_insert(std::int64_t n) {
    register_as("BM_Insert", Traits::name, BM_Insert<Traits>)->Arg(n)->Unit(benchmark::kMillisecond);
}

template <class... Traits>
void register_all() {
    (register_demo<Traits>(), ...);
    benchmark::RegisterBenchmark("BM_Demo/array", BM_DemoArray);
    for (const std::int64_t n : packed_sizes) {
        (register_packed<Traits>(n), ...);
        benchmark::RegisterBenchmark("BM_Hit/array", BM_HitArray)->Arg(n);
        benchmark::RegisterBenchmark("BM_Iterate/array", BM_IterateArray)->Arg(n);
    }
    for (const std::int64_t n : insert_sizes) (register_insert<Traits>(n), ...);
}

const bool registered = [] {
    register_all<vesk_traits, vesk_fingerprinted_traits, std_traits
#ifdef VESK_BENCH_HAVE_ABSL
                 ,
                 absl_traits
#endif
#ifdef VESK_BENCH_HAVE_BOOST
                 ,
                 boost_traits
#endif
#ifdef VESK_BENCH_HAVE_SPARSEHASH
                 ,
                 dense_traits
#endif
                 >();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
