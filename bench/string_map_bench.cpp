// SPDX-License-Identifier: MIT
// string_map_bench.cpp: vesk_hash_map<std::string, uint32_t> beside general-purpose maps of the
// same pairs, all in one process, all fed the same generated identifiers in the same order.
//
//   BM_StringHit/<map>/<n>      n keys in the map (built by the range constructor for vesk, so
//                               packed; one insert per pair for the others), hits in random
//                               order, looked up by std::string; bytes_per_pair counts every
//                               heap byte the filled map holds, the strings' own included.
//   BM_StringHitView/<map>/<n>  the same hits, looked up by a string view (std_unordered, which
//                               has no such lookup in C++17, makes a std::string of it).
//   BM_StringMiss/<map>/<n>     keys of the same shape that are absent, by std::string.
//   BM_StringFindEach/vesk/<n>  the hits of BM_StringHit, taken from an array of views in their
//                               random order, one find() each.
//   BM_StringFindMany/vesk/<n>  the same array through find_many(), 256 keys a call.
//   BM_StringBuild/<map>/<n>    a map made from the n pairs: vesk's range constructor, the
//                               others filled one insert at a time; the strings are copied in
//                               both, and the map's destruction is not timed.
// The keys' shape is reported on every row: mean_length, share_longer_than_15.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "benchmark_helpers.h"
#include "heap_counter.h"
#include "identifier_generator.h"
#include "vesk_hash_map.h"

#ifdef VESK_BENCH_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif
#ifdef VESK_BENCH_HAVE_BOOST
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#endif

namespace {

using vesk_bench::batch;
using vesk_bench::register_as;
using vesk_bench::set_per_op;
using pair_type = std::pair<std::string, std::uint32_t>;

struct key_data {
    std::size_t n = 0;
    std::vector<pair_type> pairs;                 // the present keys, each with its number
    std::vector<std::string> absent;              // keys of the same shape that are not present
    std::vector<std::uint32_t> order;             // random positions in 0 .. n-1
    std::vector<std::string_view> hits_in_order;  // the present keys at those positions
    double mean_length = 0;
    double share_longer_than_15 = 0;
};

const key_data& keys_for(std::size_t n) {
    static key_data data;
    if (data.n == n) return data;
    data = key_data();
    vesk_bench::identifier_generator gen(n);
    std::unordered_set<std::string> seen;
    seen.reserve(2 * n);
    std::size_t total_length = 0, longer = 0;
    while (seen.size() < 2 * n) {
        std::string k = gen.next();
        for (std::uint64_t salt = 1; !seen.insert(k).second; ++salt) vesk_bench::identifier_generator::vary(k, salt);
        if (seen.size() <= n) {
            total_length += k.size();
            longer += k.size() > 15 ? 1 : 0;
            data.pairs.emplace_back(std::move(k), static_cast<std::uint32_t>(data.pairs.size()));
        } else {
            data.absent.push_back(std::move(k));
        }
    }
    data.n = n;
    data.order = vesk_bench::random_positions(n, vesk_bench::stream_length);
    for (const std::uint32_t i : data.order) data.hits_in_order.push_back(data.pairs[i].first);
    data.mean_length = static_cast<double>(total_length) / static_cast<double>(n);
    data.share_longer_than_15 = static_cast<double>(longer) / static_cast<double>(n);
    return data;
}

// --- The competitors: a map type, a name, and how it is made from the pairs.
struct vesk_traits {
    using map = vesk_hash_map<std::string, std::uint32_t>;
    static constexpr const char* name = "vesk";
    static void fill(std::optional<map>& m, const std::vector<pair_type>& pairs) {
        m.emplace(pairs.begin(), pairs.end());
    }
    static std::string_view view(std::string_view s) { return s; }
};

// One insert per pair into an empty map, as a program filling a map from its input does.
template <class Map>
struct inserting_traits {
    using map = Map;
    static void fill(std::optional<map>& m, const std::vector<pair_type>& pairs) {
        m.emplace();
        for (const pair_type& p : pairs) m->insert(p);
    }
    static std::string_view view(std::string_view s) { return s; }
};

// C++17's std::unordered_map has no lookup by view: a caller holding one makes a string.
struct std_traits : inserting_traits<std::unordered_map<std::string, std::uint32_t>> {
    static constexpr const char* name = "std_unordered";
    static std::string view(std::string_view s) { return std::string(s); }
};
#ifdef VESK_BENCH_HAVE_ABSL
// This abseil has a string_view of its own, which std::string_view does not convert to.
struct absl_traits : inserting_traits<absl::flat_hash_map<std::string, std::uint32_t>> {
    static constexpr const char* name = "absl_flat";
    static absl::string_view view(std::string_view s) { return absl::string_view(s.data(), s.size()); }
};
#endif
#ifdef VESK_BENCH_HAVE_BOOST
// boost's own string hash, made transparent so that string_view lookups make no string.
struct boost_string_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return boost::hash<std::string_view>()(s); }
};
struct boost_traits
    : inserting_traits<boost::unordered_flat_map<std::string, std::uint32_t, boost_string_hash, std::equal_to<>>> {
    static constexpr const char* name = "boost_flat";
};
#endif

// One filled map per competitor, kept across the runs over the same n.
template <class Traits>
struct filled {
    static inline std::optional<typename Traits::map> map;
    static inline std::size_t n = 0;
    static inline double bytes_per_pair = 0;

    static const typename Traits::map& get(std::size_t want) {
        const key_data& keys = keys_for(want);
        if (map && n == want) return *map;
        map.reset();
        const std::int64_t before = vesk_bench::heap_live();
        Traits::fill(map, keys.pairs);
        bytes_per_pair = static_cast<double>(vesk_bench::heap_live() - before) / static_cast<double>(want);
        n = want;
        return *map;
    }
};

void key_counters(benchmark::State& state, const key_data& keys) {
    state.counters["mean_length"] = keys.mean_length;
    state.counters["share_longer_than_15"] = keys.share_longer_than_15;
}

// Looks up as_query(keys[order[i]]) for a stream of random positions.
template <class Map, class Keys, class AsQuery>
void lookup_loop(benchmark::State& state, const Map& m, const Keys& keys, const std::vector<std::uint32_t>& order,
                 AsQuery as_query) {
    const std::uint32_t* q = order.data();
    const std::size_t mask = order.size() - 1;
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t b = 0; b < batch; ++b) {
            const auto it = m.find(as_query(keys[q[(i + b) & mask]]));
            if (it != m.end()) acc += it->second;
        }
        i += batch;
        benchmark::DoNotOptimize(acc);
    }
    set_per_op(state, "ns_per_lookup", batch);
}

// Every present key must be found with its own value, or the figure means nothing.
template <class Map>
bool finds_every_key(const Map& m, const key_data& keys) {
    for (std::size_t i = 0; i < keys.n; i += 1 + keys.n / 4096) {
        const auto it = m.find(keys.pairs[i].first);
        if (it == m.end() || it->second != keys.pairs[i].second) return false;
    }
    return true;
}

// The filled map of the run's n pairs, or null, the run marked as failed, when it misses one.
template <class Traits>
const typename Traits::map* checked_map(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& m = filled<Traits>::get(n);
    if (finds_every_key(m, keys_for(n))) return &m;
    state.SkipWithError("a present key was not found");
    return nullptr;
}

template <class Traits, bool by_view>
void BM_StringHit(benchmark::State& state) {
    const auto* checked = checked_map<Traits>(state);
    if (checked == nullptr) return;
    const auto& m = *checked;
    const key_data& keys = keys_for(static_cast<std::size_t>(state.range(0)));
    if constexpr (by_view) {
        lookup_loop(state, m, keys.pairs, keys.order, [](const pair_type& p) { return Traits::view(p.first); });
    } else {
        lookup_loop(state, m, keys.pairs, keys.order, [](const pair_type& p) -> const std::string& { return p.first; });
    }
    state.counters["bytes_per_pair"] = filled<Traits>::bytes_per_pair;
    key_counters(state, keys);
}

template <class Traits>
void BM_StringMiss(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& m = filled<Traits>::get(n);
    const key_data& keys = keys_for(n);
    if (!vesk_bench::misses_every_absent_key(m, keys.absent, n)) {
        state.SkipWithError("an absent key was found");
        return;
    }
    lookup_loop(state, m, keys.absent, keys.order, [](const std::string& k) -> const std::string& { return k; });
    key_counters(state, keys);
}

template <class Traits>
void BM_StringBuild(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const key_data& keys = keys_for(n);
    filled<Traits>::map.reset();  // room for the maps built here
    for (auto _ : state) {
        std::optional<typename Traits::map> m;
        Traits::fill(m, keys.pairs);
        state.PauseTiming();
        if (m->size() != n) state.SkipWithError("lost a pair");
        m.reset();
        state.ResumeTiming();
    }
    set_per_op(state, "ns_per_pair", static_cast<double>(n));
    key_counters(state, keys);
}

// The values of the batch keys at q, found by one find() each or by one find_many(), summed.
// A call of its own, so that callgrind can count one batch's instructions (--toggle-collect).
template <bool Many>
[[gnu::noinline]] std::uint64_t find_batch(const vesk_traits::map& m, const std::string_view* q) {
    std::uint64_t acc = 0;
    if constexpr (Many) {
        vesk_traits::map::const_iterator found[batch];
        m.find_many(q, q + batch, found);
        for (const vesk_traits::map::const_iterator& it : found) {
            if (it != m.end()) acc += it->second;
        }
    } else {
        for (std::size_t b = 0; b < batch; ++b) {
            const auto it = m.find(q[b]);
            if (it != m.end()) acc += it->second;
        }
    }
    return acc;
}

// One find() per view of hits_in_order, or with Many one find_many() per batch of them.
template <bool Many>
void BM_StringFind(benchmark::State& state) {
    const auto* checked = checked_map<vesk_traits>(state);
    if (checked == nullptr) return;
    const auto& m = *checked;
    const key_data& keys = keys_for(static_cast<std::size_t>(state.range(0)));
    using map = vesk_traits::map;
    std::vector<map::const_iterator> found(keys.hits_in_order.size());
    m.find_many(keys.hits_in_order.begin(), keys.hits_in_order.end(), found.begin());
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i] != m.find(keys.hits_in_order[i])) {
            state.SkipWithError("find_many disagrees with find");
            return;
        }
    }
    const std::string_view* q = keys.hits_in_order.data();
    const std::size_t mask = keys.hits_in_order.size() - 1;  // a multiple of batch less one
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_batch<Many>(m, q + (i & mask)));
        i += batch;
    }
    set_per_op(state, "ns_per_lookup", batch);
    key_counters(state, keys);
}

template <class Traits>
void register_for(std::int64_t n) {
    register_as("BM_StringHit", Traits::name, BM_StringHit<Traits, false>)->Arg(n);
    register_as("BM_StringHitView", Traits::name, BM_StringHit<Traits, true>)->Arg(n);
    register_as("BM_StringMiss", Traits::name, BM_StringMiss<Traits>)->Arg(n);
    register_as("BM_StringBuild", Traits::name, BM_StringBuild<Traits>)->Arg(n)->Unit(benchmark::kMillisecond);
}

// Every competitor at one n before the next n: the keys are generated once per n.
const bool registered = [] {
    for (const std::int64_t n : {1000, 1000000}) {
        register_for<vesk_traits>(n);
        register_as("BM_StringFindEach", vesk_traits::name, BM_StringFind<false>)->Arg(n);
        register_as("BM_StringFindMany", vesk_traits::name, BM_StringFind<true>)->Arg(n);
        register_for<std_traits>(n);
#ifdef VESK_BENCH_HAVE_ABSL
        register_for<absl_traits>(n);
#endif
#ifdef VESK_BENCH_HAVE_BOOST
        register_for<boost_traits>(n);
#endif
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
