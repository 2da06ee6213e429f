// SPDX-License-Identifier: MIT
// instruction_count.cpp: lookup loops for callgrind to count, one named function per loop, so
// that an instruction figure per lookup can be reproduced where timings cannot (the machine
// is shared and its speed drifts). `bench/vesk-bench instructions` runs each loop under
//
//     valgrind --tool=callgrind --toggle-collect='*<function>*' vesk_instruction_count <loop>
//
// and divides the instructions collected inside the loop's function (its callees included, the library's
// query among them) by the lookups it made. The loops have the shapes of the benchmarks:
//
//   <map>_hits, <map>_misses   packed int -> int maps of kPairs random keys, each key of a
//                              random stream looked up once through a const find(), the
//                              mapped values summed; vesk_fingerprinted is the vesk map with
//                              a fingerprint byte per pair;
//   <map>_demo                 the demo's lookup phase: its 1001-pair map grown by single
//                              insertions, then 1000 passes of find() over 999 down to 0 on
//                              the non-const map, as the demo calls it;
//   vesk_search, vesk_search_many   the library alone over kPairs random 8-byte keys, each
//                              key of a random stream once, one call per key or per 256 keys;
//                              the _compact loops over a VESK_COMPACT function (wide pilots).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "vesk_hash_map.h"

#ifdef VESK_BENCH_HAVE_BOOST
#include <boost/unordered/unordered_flat_map.hpp>
#endif

namespace {

constexpr std::size_t kPairs = 100000;
constexpr std::size_t kLookups = std::size_t{1} << 17;

using vesk_map = vesk_hash_map<int, int>;
using vesk_fingerprinted_map = vesk_fingerprinted_hash_map<int, int>;
using std_map = std::unordered_map<int, int>;
#ifdef VESK_BENCH_HAVE_BOOST
using boost_map = boost::unordered_flat_map<int, int>;
#endif

// The first kPairs keys go into the maps, the next kPairs are the absent ones.
std::vector<int> key_sequence() {
    std::vector<int> keys(2 * kPairs);
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<int>(vesk_bench::mix32(static_cast<std::uint32_t>(i)));
    return keys;
}

std::vector<int> stream(const std::vector<int>& keys, std::size_t first) {
    const auto order = vesk_bench::random_positions(kPairs, kLookups);
    std::vector<int> out(kLookups);
    for (std::size_t i = 0; i < kLookups; ++i) out[i] = keys[first + order[i]];
    return out;
}

template <class Map>
Map packed(const std::vector<int>& keys) {
    Map m;
    for (std::size_t i = 0; i < kPairs; ++i) m.insert({keys[i], static_cast<int>(i)});
    if constexpr (std::is_same_v<Map, vesk_map> || std::is_same_v<Map, vesk_fingerprinted_map>) m.pack();
    return m;
}

template <class Map>
long sum_found(const Map& m, const std::vector<int>& queries) {
    long sum = 0;
    for (const int k : queries) {
        const auto it = m.find(k);
        if (it != m.end()) sum += it->second;
    }
    return sum;
}

template <class Map>
Map demo_map() {
    Map h;
    h.insert(std::make_pair(-1, -1));
    for (int i = 0; i < 1000; ++i) h.insert(std::make_pair(i, i));
    return h;
}

// The demo discards what find() returns; the empty asm keeps the compiler from discarding
// the lookup with it, as benchmark::DoNotOptimize() does in BM_Demo, and adds no instruction.
template <class Map>
void demo_phase(Map& h) {
    for (int j = 0; j < 1000; ++j) {
        for (int i = 999; i >= 0; --i) {
            auto it = h.find(i);
            asm volatile("" : : "r,m"(it) : "memory");
        }
    }
}

// --- The library alone: kPairs random 8-byte keys, looked up in a random stream as
// BM_Query and BM_QueryMany do, one vesk_search() per key or vesk_search_many() per 256 keys.
struct function_deleter {
    void operator()(vesk_t* f) const { vesk_destroy(f); }
};
using function_ptr = std::unique_ptr<vesk_t, function_deleter>;

struct library_keys {
    std::vector<std::uint64_t> keys, queries;
    function_ptr f;

    explicit library_keys(vesk_tradeoff_t tradeoff) : keys(kPairs), queries(kLookups) {
        for (std::size_t i = 0; i < kPairs; ++i) keys[i] = vesk_bench::mix64(i);
        const auto order = vesk_bench::random_positions(kPairs, kLookups);
        for (std::size_t i = 0; i < kLookups; ++i) queries[i] = keys[order[i]];
        vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(keys.data(), 8, 0, 8, kPairs);
        vesk_config_t* cfg = vesk_config_new(src);
        vesk_config_set_tradeoff(cfg, tradeoff);
        f.reset(vesk_new(cfg));
        vesk_config_destroy(cfg);
        vesk_io_struct_vector_adapter_destroy(src);
    }
};

constexpr std::size_t kBatch = 256;
static_assert(kLookups % kBatch == 0, "whole batches only");

// The functions callgrind counts in. Each must stay a function of its own, called once per
// run; hits and misses share one, since identical functions may be folded into one.
[[gnu::noinline]] long count_vesk_find(const vesk_map& m, const std::vector<int>& q) { return sum_found(m, q); }
[[gnu::noinline]] long count_vesk_fingerprinted_find(const vesk_fingerprinted_map& m, const std::vector<int>& q) {
    return sum_found(m, q);
}
[[gnu::noinline]] long count_std_find(const std_map& m, const std::vector<int>& q) { return sum_found(m, q); }
[[gnu::noinline]] void count_vesk_demo(vesk_map& h) { demo_phase(h); }
[[gnu::noinline]] void count_std_demo(std_map& h) { demo_phase(h); }
[[gnu::noinline]] long count_search(const vesk_t* f, const std::vector<std::uint64_t>& q) {
    long sum = 0;
    for (const std::uint64_t& k : q) sum += vesk_search(f, &k, 8);
    return sum;
}
[[gnu::noinline]] long count_search_many(const vesk_t* f, const std::vector<std::uint64_t>& q) {
    long sum = 0;
    std::uint32_t positions[kBatch];
    for (std::size_t i = 0; i < q.size(); i += kBatch) {
        vesk_search_many(f, &q[i], 8, 8, kBatch, positions);
        for (const std::uint32_t p : positions) sum += p;
    }
    return sum;
}
#ifdef VESK_BENCH_HAVE_BOOST
[[gnu::noinline]] long count_boost_find(const boost_map& m, const std::vector<int>& q) { return sum_found(m, q); }
#endif

template <class Map, long (*Count)(const Map&, const std::vector<int>&), bool Hits>
long find_stream(const std::vector<int>& keys) {
    return Count(packed<Map>(keys), stream(keys, Hits ? 0 : kPairs));
}

template <vesk_tradeoff_t Tradeoff>
long search_stream(const std::vector<int>&) {
    const library_keys l(Tradeoff);
    return count_search(l.f.get(), l.queries);
}

template <vesk_tradeoff_t Tradeoff>
long search_many_stream(const std::vector<int>&) {
    const library_keys l(Tradeoff);
    return count_search_many(l.f.get(), l.queries);
}

template <class Map, void (*Count)(Map&)>
long demo(const std::vector<int>&) {
    Map h = demo_map<Map>();
    Count(h);
    return static_cast<long>(h.size());
}

struct loop {
    const char* name;
    const char* function;  // what callgrind counts in
    std::size_t lookups;
    long (*run)(const std::vector<int>& keys);
};

const loop kLoops[] = {
    {"vesk_hits", "count_vesk_find", kLookups, find_stream<vesk_map, count_vesk_find, true>},
    {"vesk_misses", "count_vesk_find", kLookups, find_stream<vesk_map, count_vesk_find, false>},
    {"vesk_fingerprinted_hits", "count_vesk_fingerprinted_find", kLookups,
     find_stream<vesk_fingerprinted_map, count_vesk_fingerprinted_find, true>},
    {"vesk_fingerprinted_misses", "count_vesk_fingerprinted_find", kLookups,
     find_stream<vesk_fingerprinted_map, count_vesk_fingerprinted_find, false>},
    {"std_hits", "count_std_find", kLookups, find_stream<std_map, count_std_find, true>},
    {"std_misses", "count_std_find", kLookups, find_stream<std_map, count_std_find, false>},
#ifdef VESK_BENCH_HAVE_BOOST
    {"boost_hits", "count_boost_find", kLookups, find_stream<boost_map, count_boost_find, true>},
    {"boost_misses", "count_boost_find", kLookups, find_stream<boost_map, count_boost_find, false>},
#endif
    {"vesk_search", "count_search", kLookups, search_stream<VESK_BALANCED>},
    {"vesk_search_many", "count_search_many", kLookups, search_many_stream<VESK_BALANCED>},
    {"vesk_search_compact", "count_search", kLookups, search_stream<VESK_COMPACT>},
    {"vesk_search_many_compact", "count_search_many", kLookups, search_many_stream<VESK_COMPACT>},
    {"vesk_demo", "count_vesk_demo", 1000000, demo<vesk_map, count_vesk_demo>},
    {"std_demo", "count_std_demo", 1000000, demo<std_map, count_std_demo>},
};

}  // namespace

// With no argument, lists the loops: name, counted function, lookups. With a loop's name,
// runs it and prints a checksum, so that nothing is optimised away.
int main(int argc, char** argv) {
    for (const loop& l : kLoops) {
        if (argc < 2) {
            std::printf("%s %s %zu\n", l.name, l.function, l.lookups);
        } else if (std::strcmp(argv[1], l.name) == 0) {
            const long sum = l.run(key_sequence());
            std::printf("%s %ld\n", l.name, sum);
            return 0;
        }
    }
    return argc < 2 ? 0 : 1;
}
