// SPDX-License-Identifier: MIT
// library_bench.cpp: what the perfect-hash library costs to build, to query and to keep.
//
//   BM_Build/<keys>/<n>      ns_per_key to build; bits_per_key the built function keeps on
//                            the heap; build_peak_bytes_per_key, the most extra heap the build
//                            held at once beyond what existed before it started.
//   BM_Query/<keys>/<n>      ns_per_key for one vesk_search() of a key of the set, the keys
//                            taken in random order.
//   BM_QueryMany/<keys>/<n>  the same keys in the same order through vesk_search_many(), 256
//                            keys a call.
//   BM_QueryMany/random4/<n> the batch over random 4-byte keys, beside BM_ImageRead/random4/<n>,
//                            the floor of that function's image.
//   BM_ArrayRead/<n>         the floor: one read of an array of n 8-byte words at the same
//                            random positions, so a query can be quoted as a multiple of it.
//   BM_ImageRead/<n>         the floor of the function's own memory: independent random 8-byte
//                            reads from an array as large as the image of the function over n
//                            random keys, on huge pages as the image is, beside the queries of
//                            the same n.
//   BM_BuildThreads/random/<n>/<threads>    the build on 1, 2, 4, 8 and all (0) threads, wall
//                            clock; the counter threads gives the count 0 stood for.
//   BM_BuildTradeoff/<keys>/<n>/<setting>   the build under each vesk_tradeoff_t, one thread.
//   BM_QueryTradeoff/<keys>/<n>/<setting>   BM_Query of a function built under each setting.
//                            At 10^7 random keys, with repetitions interleaved at random
//                            (--benchmark_enable_random_interleaving), settings 2 and 3 give
//                            VESK_COMPACT's bits per key, build and query beside VESK_BALANCED's
//                            in one process: docs/benchmarks.md quotes their medians' ratios.
//   BM_QueryStrings/<n>      ns_per_key for one vesk_search() of an identifier of the set, the
//                            identifiers taken in random order ("user_" and base-36 digits,
//                            9 .. 21 bytes, mean 15; mean_length says).
//   BM_QueryStringsMany/<n>  the same identifiers in the same order through vesk_search_strings(),
//                            256 keys a call.
//
// Key sets: random 8-byte words, and sets chosen to defeat weak hashing: consecutive
// integers, multiples of 100 and of 2^16, integers that differ only in their top bits, and
// 64-byte records that share their first 56 bytes and hold the index, most significant byte
// first, in the last 8, so neighbours differ only in their last byte.
// n runs over 10^3 .. 10^7; VESK_BENCH_HUGE=1 adds 10^8 random keys, VESK_BENCH_BILLION=1 a
// build of 10^9 random keys on all cores and the queries of 10^9 random keys beside their floor
// (about 17 GB at once).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "detail/settings.h"
#include "detail/workers.h"
#include "heap_counter.h"
#include "vesk.h"
#include "vesk_huge_pages.h"

namespace {

using vesk_bench::batch;

struct key_set {
    const char* name;
    std::uint32_t key_len;
    // Writes key i of an n-key set to out.
    void (*make)(std::uint64_t i, std::uint64_t n, unsigned char* out);
};

void put_word(std::uint64_t w, unsigned char* out) { std::memcpy(out, &w, sizeof w); }

unsigned ceil_log2(std::uint64_t n) {
    unsigned bits = 1;
    while (bits < 64 && (std::uint64_t{1} << bits) < n) ++bits;
    return bits;
}

void put_word32(std::uint32_t w, unsigned char* out) { std::memcpy(out, &w, sizeof w); }

const key_set key_sets[] = {
    {"random", 8, [](std::uint64_t i, std::uint64_t, unsigned char* out) { put_word(vesk_bench::mix64(i), out); }},
    {"sequential", 8, [](std::uint64_t i, std::uint64_t, unsigned char* out) { put_word(i, out); }},
    {"mul100", 8, [](std::uint64_t i, std::uint64_t, unsigned char* out) { put_word(i * 100, out); }},
    {"mul65536", 8, [](std::uint64_t i, std::uint64_t, unsigned char* out) { put_word(i << 16, out); }},
    {"highbits", 8,
     [](std::uint64_t i, std::uint64_t n, unsigned char* out) { put_word(i << (64 - ceil_log2(n)), out); }},
    {"record64", 64,
     [](std::uint64_t i, std::uint64_t, unsigned char* out) {
         std::memset(out, 0xa5, 56);
         for (int b = 0; b < 8; ++b) out[56 + b] = static_cast<unsigned char>(i >> (56 - 8 * b));
     }},
};

// Random 4-byte keys, for the batch's 4-byte path alone (distinct: mix32 is a bijection).
const key_set random4 = {"random4", 4, [](std::uint64_t i, std::uint64_t, unsigned char* out) {
                             put_word32(vesk_bench::mix32(static_cast<std::uint32_t>(i)), out);
                         }};

// One key set at a time stays in memory, with the function built over it: benchmarks are
// registered so that all of one set's runs come together.
struct loaded_set {
    const key_set* set = nullptr;
    std::uint64_t n = 0;
    std::vector<unsigned char> keys;
    vesk_t* function = nullptr;
    vesk_tradeoff_t built_with = VESK_BALANCED;  // the setting function was built under
    std::vector<unsigned char> queries;          // keys of the set in random order, back to back
    std::size_t query_count = 0;

    ~loaded_set() { vesk_destroy(function); }
};

std::unique_ptr<loaded_set> current;

vesk_t* build(const loaded_set& s, vesk_tradeoff_t tradeoff) {
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(s.keys.data(), s.set->key_len, 0, s.set->key_len,
                                                           static_cast<std::uint32_t>(s.n));
    vesk_config_t* cfg = vesk_config_new(src);
    vesk_config_set_algo(cfg, VESK_CHD);
    vesk_config_set_tradeoff(cfg, tradeoff);
    // Every core: the function does not depend on the thread count, and 10^9 keys take minutes
    // on one.
    vesk_config_set_threads(cfg, 0);
    vesk_t* f = cfg == nullptr ? nullptr : vesk_new(cfg);
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    return f;
}

loaded_set& load(const key_set& set, std::uint64_t n) {
    if (current && current->set == &set && current->n == n) return *current;
    current.reset();
    auto s = std::make_unique<loaded_set>();
    s->set = &set;
    s->n = n;
    s->keys.resize(n * set.key_len);
    for (std::uint64_t i = 0; i < n; ++i) set.make(i, n, s->keys.data() + i * set.key_len);
    current = std::move(s);
    return *current;
}

// Builds the function once for the query runs and checks that it is a bijection onto
// 0 .. n-1, so a broken build shows as an error rather than as a fast figure.
const char* prepare_queries(loaded_set& s, vesk_tradeoff_t tradeoff = VESK_BALANCED) {
    if (s.function != nullptr && s.built_with == tradeoff) return nullptr;
    vesk_destroy(s.function);
    s.function = build(s, tradeoff);
    s.built_with = tradeoff;
    if (s.function == nullptr) return "vesk_new failed";
    std::vector<bool> seen(s.n);
    for (std::uint64_t i = 0; i < s.n; ++i) {
        const std::uint32_t pos = vesk_search(s.function, s.keys.data() + i * s.set->key_len, s.set->key_len);
        if (pos >= s.n || seen[pos]) return "the function is not a bijection onto 0..n-1";
        seen[pos] = true;
    }
    const std::uint32_t len = s.set->key_len;
    s.query_count = std::min<std::size_t>(vesk_bench::stream_length, (std::size_t{8} << 20) / len);
    const auto order = vesk_bench::random_positions(s.n, s.query_count);
    s.queries.resize(s.query_count * len);
    for (std::size_t i = 0; i < s.query_count; ++i)
        std::memcpy(s.queries.data() + i * len, s.keys.data() + std::size_t{order[i]} * len, len);
    return nullptr;
}

// Times vesk_new() over the loaded set with the given setting and thread count, and reports
// the counters described at the top of this file.
void time_builds(benchmark::State& state, const loaded_set& s, vesk_tradeoff_t tradeoff, std::uint32_t threads) {
    const std::uint32_t len = s.set->key_len;
    double retained = 0, peak = 0;
    for (auto _ : state) {
        const std::int64_t base = vesk_bench::heap_live();
        vesk_io_adapter_t* src =
            vesk_io_struct_vector_adapter(s.keys.data(), len, 0, len, static_cast<std::uint32_t>(s.n));
        vesk_config_t* cfg = vesk_config_new(src);
        vesk_config_set_algo(cfg, VESK_CHD);
        vesk_config_set_tradeoff(cfg, tradeoff);
        vesk_config_set_threads(cfg, threads);
        const std::int64_t before = vesk_bench::heap_live();
        vesk_bench::heap_reset_peak();
        vesk_t* f = vesk_new(cfg);
        peak = static_cast<double>(vesk_bench::heap_peak() - before);
        vesk_config_destroy(cfg);
        vesk_io_struct_vector_adapter_destroy(src);
        state.PauseTiming();
        // What is left beyond the state before the adapter was made is the function's own.
        retained = static_cast<double>(vesk_bench::heap_live() - base);
        benchmark::DoNotOptimize(f);
        const bool failed = f == nullptr;
        vesk_destroy(f);
        state.ResumeTiming();
        if (failed) {
            state.SkipWithError("vesk_new failed");
            break;
        }
    }
    const double n = static_cast<double>(s.n);
    state.counters["ns_per_key"] =
        benchmark::Counter(n * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (vesk_bench::heap_counting()) {
        state.counters["bits_per_key"] = retained * 8 / n;
        state.counters["build_peak_bytes_per_key"] = peak / n;
    }
    state.counters["n"] = n;
    state.counters["threads"] = threads;
}

void BM_Build(benchmark::State& state, const key_set* set) {
    time_builds(state, load(*set, static_cast<std::uint64_t>(state.range(0))), VESK_BALANCED, 1);
}

// range(0) = n, range(1) = threads (0: one per CPU this process may use, reported as the count it
// means, by the library's own rule).
void BM_BuildThreads(benchmark::State& state, const key_set* set) {
    const auto threads = static_cast<std::uint32_t>(state.range(1));
    time_builds(state, load(*set, static_cast<std::uint64_t>(state.range(0))), VESK_BALANCED,
                threads == 0 ? vesk::detail::usable_cpus() : threads);
}

// range(0) = n, range(1) = the vesk_tradeoff_t; one thread.
void BM_BuildTradeoff(benchmark::State& state, const key_set* set) {
    time_builds(state, load(*set, static_cast<std::uint64_t>(state.range(0))),
                static_cast<vesk_tradeoff_t>(state.range(1)), 1);
}

// One vesk_search() per key, or with Many one vesk_search_many() per batch of keys.
template <std::uint32_t KeyLen, bool Many>
void query_loop(benchmark::State& state, const loaded_set& s) {
    const unsigned char* q = s.queries.data();
    const std::size_t mask = s.query_count - 1;  // a multiple of batch less one
    std::uint32_t positions[batch];
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint32_t acc = 0;
        if constexpr (Many) {
            vesk_search_many(s.function, q + (i & mask) * KeyLen, KeyLen, KeyLen, batch, positions);
            for (const std::uint32_t p : positions) acc += p;
        } else {
            for (std::size_t b = 0; b < batch; ++b)
                acc += vesk_search(s.function, q + ((i + b) & mask) * KeyLen, KeyLen);
        }
        i += batch;
        benchmark::DoNotOptimize(acc);
    }
}

// Queries of a function built under the given setting.
template <bool Many>
void time_queries(benchmark::State& state, const key_set* set, vesk_tradeoff_t tradeoff) {
    loaded_set& s = load(*set, static_cast<std::uint64_t>(state.range(0)));
    if (const char* error = prepare_queries(s, tradeoff)) {
        state.SkipWithError(error);
        return;
    }
    if (set->key_len == 8) {
        query_loop<8, Many>(state, s);
    } else if (set->key_len == 4) {
        query_loop<4, Many>(state, s);
    } else {
        query_loop<64, Many>(state, s);
    }
    state.counters["ns_per_key"] = benchmark::Counter(
        static_cast<double>(batch) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["n"] = static_cast<double>(s.n);
}

template <bool Many>
void BM_Query(benchmark::State& state, const key_set* set) {
    time_queries<Many>(state, set, VESK_BALANCED);
}

// range(0) = n, range(1) = the vesk_tradeoff_t the function is built under.
void BM_QueryTradeoff(benchmark::State& state, const key_set* set) {
    time_queries<false>(state, set, static_cast<vesk_tradeoff_t>(state.range(1)));
}

// Random reads of 8-byte words, batch per iteration at the given word indices, cycling.
void time_random_reads(benchmark::State& state, const std::uint64_t* array, const std::vector<std::uint32_t>& order) {
    const std::size_t mask = order.size() - 1;
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t b = 0; b < batch; ++b) acc += array[order[(i + b) & mask]];
        i += batch;
        benchmark::DoNotOptimize(acc);
    }
    state.counters["ns_per_key"] = benchmark::Counter(
        static_cast<double>(batch) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ArrayRead(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // The loaded set stays: queries interleaved with the floor then reuse its function.
    std::vector<std::uint64_t> array(n);
    for (std::size_t i = 0; i < n; ++i) array[i] = vesk_bench::mix64(i);
    time_random_reads(state, array.data(), vesk_bench::random_positions(n, vesk_bench::stream_length));
    state.counters["n"] = static_cast<double>(n);
}

// The array is allocated on 2 MiB boundaries and advised as the function's own image is, so
// that the floor and the query see the same pages. The function is the one over set, which the
// queries of the same n then reuse.
void BM_ImageRead(benchmark::State& state, const key_set* set) {
    loaded_set& s = load(*set, static_cast<std::uint64_t>(state.range(0)));
    if (const char* error = prepare_queries(s)) {
        state.SkipWithError(error);
        return;
    }
    constexpr std::size_t huge_page = std::size_t{1} << 21;
    const std::size_t words = std::max<std::size_t>(1, vesk_serialized_size(s.function) / 8);
    const std::size_t bytes = (words * 8 + huge_page - 1) & ~(huge_page - 1);
    const std::unique_ptr<std::uint64_t, decltype(&std::free)> array(
        static_cast<std::uint64_t*>(std::aligned_alloc(huge_page, bytes)), &std::free);
    vesk::detail::advise_huge_pages(array.get(), bytes);
    for (std::size_t i = 0; i < words; ++i) array.get()[i] = vesk_bench::mix64(i);
    time_random_reads(state, array.get(), vesk_bench::random_positions(words, vesk_bench::stream_length));
    state.counters["n"] = static_cast<double>(s.n);
    state.counters["image_bytes"] = static_cast<double>(words * 8);
}

// --- Identifiers: "user_", then 0 .. 12 random base-36 digits, then key i's number in four
// more, so that the keys are distinct and their lengths run evenly over 9 .. 21 bytes.
struct string_set {
    std::size_t n = 0;
    std::vector<std::string> keys;
    vesk_t* function = nullptr;
    std::vector<const char*> queries;  // keys of the set in random order
    std::vector<std::uint32_t> query_lens;
    double mean_length = 0;

    ~string_set() { vesk_destroy(function); }
};

std::string identifier(std::uint64_t i) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint64_t noise = vesk_bench::mix64(i);
    std::string s = "user_";
    for (std::uint64_t extra = noise % 13; extra > 0; --extra) s.push_back(digits[(noise >>= 5) % 36]);
    for (int d = 0; d < 4; ++d, i /= 36) s.push_back(digits[i % 36]);
    return s;
}

// The set of n identifiers and its function, built once for the runs of that n; null and an
// error when the function is not a bijection onto 0 .. n-1.
const string_set* load_strings(std::size_t n, const char** error) {
    static std::unique_ptr<string_set> loaded;
    if (loaded && loaded->n == n) return loaded.get();
    loaded.reset();
    auto s = std::make_unique<string_set>();
    s->n = n;
    std::vector<const char*> pointers;
    std::vector<std::uint32_t> lens;
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) s->keys.push_back(identifier(i));
    for (const std::string& k : s->keys) {
        pointers.push_back(k.data());
        lens.push_back(static_cast<std::uint32_t>(k.size()));
        total += k.size();
    }
    s->mean_length = static_cast<double>(total) / static_cast<double>(n);
    vesk_io_adapter_t* src = vesk_io_strings_adapter(pointers.data(), lens.data(), static_cast<std::uint32_t>(n));
    vesk_config_t* cfg = vesk_config_new(src);
    vesk_config_set_threads(cfg, 0);
    s->function = cfg == nullptr ? nullptr : vesk_new(cfg);
    vesk_config_destroy(cfg);
    vesk_io_strings_adapter_destroy(src);
    std::vector<std::uint32_t> positions(n);
    if (s->function != nullptr) vesk_search_strings(s->function, pointers.data(), lens.data(), n, positions.data());
    std::vector<bool> seen(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (s->function == nullptr || positions[i] >= n || seen[positions[i]] ||
            positions[i] != vesk_search(s->function, pointers[i], lens[i])) {
            *error = "the function is not a bijection onto 0..n-1, or the batch disagrees with vesk_search";
            return nullptr;
        }
        seen[positions[i]] = true;
    }
    for (const std::uint32_t i : vesk_bench::random_positions(n, vesk_bench::stream_length)) {
        s->queries.push_back(pointers[i]);
        s->query_lens.push_back(lens[i]);
    }
    loaded = std::move(s);
    return loaded.get();
}

// One vesk_search() per identifier, or with Many one vesk_search_strings() per batch of them.
template <bool Many>
void BM_QueryStrings(benchmark::State& state) {
    const char* error = nullptr;
    const string_set* s = load_strings(static_cast<std::size_t>(state.range(0)), &error);
    if (s == nullptr) {
        state.SkipWithError(error);
        return;
    }
    const char* const* q = s->queries.data();
    const std::uint32_t* lens = s->query_lens.data();
    const std::size_t mask = s->queries.size() - 1;  // a multiple of batch less one
    std::uint32_t positions[batch];
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint32_t acc = 0;
        if constexpr (Many) {
            vesk_search_strings(s->function, q + (i & mask), lens + (i & mask), batch, positions);
            for (const std::uint32_t p : positions) acc += p;
        } else {
            for (std::size_t b = 0; b < batch; ++b) {
                const std::size_t k = (i + b) & mask;
                acc += vesk_search(s->function, q[k], lens[k]);
            }
        }
        i += batch;
        benchmark::DoNotOptimize(acc);
    }
    state.counters["ns_per_key"] = benchmark::Counter(
        static_cast<double>(batch) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["n"] = static_cast<double>(s->n);
    state.counters["mean_length"] = s->mean_length;
}

std::vector<std::int64_t> sizes(bool huge) {
    std::vector<std::int64_t> out{1000, 100000, 1000000, 10000000};
    if (huge) out.push_back(100000000);
    return out;
}

const bool registered = [] {
    const bool huge = vesk_bench::env_flag("VESK_BENCH_HUGE");
    for (const key_set& set : key_sets) {
        const bool random = std::strcmp(set.name, "random") == 0;
        for (const std::int64_t n : sizes(huge && random)) {
            // The floor runs right before the random keys of the same n, so that the ratio
            // of the two sees the same load on a shared machine.
            if (random) {
                benchmark::RegisterBenchmark("BM_ArrayRead", BM_ArrayRead)->Arg(n);
                benchmark::RegisterBenchmark("BM_ImageRead", BM_ImageRead, &set)->Arg(n);
            }
            benchmark::RegisterBenchmark((std::string("BM_Build/") + set.name).c_str(), BM_Build, &set)
                ->Arg(n)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((std::string("BM_Query/") + set.name).c_str(), BM_Query<false>, &set)->Arg(n);
            benchmark::RegisterBenchmark((std::string("BM_QueryMany/") + set.name).c_str(), BM_Query<true>, &set)
                ->Arg(n);
            // The settings over every set at 10^6, and over random keys at 10^7.
            if (n == 1000000 || (random && n == 10000000)) {
                for (const vesk::detail::tradeoff_setting& s : vesk::detail::kTradeoffSettings) {
                    benchmark::RegisterBenchmark((std::string("BM_BuildTradeoff/") + set.name).c_str(),
                                                 BM_BuildTradeoff, &set)
                        ->Args({n, s.tradeoff})
                        ->Unit(benchmark::kMillisecond);
                }
                // Queries under each setting, side by side: FAST_BUILD and COMPACT against BALANCED.
                for (const vesk::detail::tradeoff_setting& s : vesk::detail::kTradeoffSettings) {
                    benchmark::RegisterBenchmark((std::string("BM_QueryTradeoff/") + set.name).c_str(),
                                                 BM_QueryTradeoff, &set)
                        ->Args({n, s.tradeoff});
                }
            }
            // Threads: the ratio of each count to one thread, measured side by side.
            if (random && n >= 1000000) {
                for (const std::int64_t threads : {1, 2, 4, 8, 0}) {
                    benchmark::RegisterBenchmark((std::string("BM_BuildThreads/") + set.name).c_str(), BM_BuildThreads,
                                                 &set)
                        ->Args({n, threads})
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
            }
        }
    }
    // The 4-byte batch beside the floor of its own function, at the sizes of the random keys.
    for (const std::int64_t n : sizes(huge)) {
        benchmark::RegisterBenchmark("BM_ImageRead/random4", BM_ImageRead, &random4)->Arg(n);
        benchmark::RegisterBenchmark("BM_QueryMany/random4", BM_Query<true>, &random4)->Arg(n);
    }
    // Side by side at each n, so that the ratio of the two sees the same load.
    for (const std::int64_t n : {1000, 1000000}) {
        benchmark::RegisterBenchmark("BM_QueryStrings", BM_QueryStrings<false>)->Arg(n);
        benchmark::RegisterBenchmark("BM_QueryStringsMany", BM_QueryStrings<true>)->Arg(n);
    }
    // 10^9 keys (8 GB of them, and about 9 bytes per key more to build) only on request.
    if (vesk_bench::env_flag("VESK_BENCH_BILLION")) {
        constexpr std::int64_t billion = 1000000000;
        benchmark::RegisterBenchmark("BM_ImageRead", BM_ImageRead, &key_sets[0])->Arg(billion);
        benchmark::RegisterBenchmark("BM_Query/random", BM_Query<false>, &key_sets[0])->Arg(billion);
        benchmark::RegisterBenchmark("BM_QueryMany/random", BM_Query<true>, &key_sets[0])->Arg(billion);
        benchmark::RegisterBenchmark("BM_ImageRead/random4", BM_ImageRead, &random4)->Arg(billion);
        benchmark::RegisterBenchmark("BM_QueryMany/random4", BM_Query<true>, &random4)->Arg(billion);
        benchmark::RegisterBenchmark("BM_BuildThreads/random", BM_BuildThreads, &key_sets[0])
            ->Args({billion, 0})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
