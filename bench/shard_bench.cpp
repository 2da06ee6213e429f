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
//   BM_JoinedLayout/<n>/<shards>  n random 8-byte keys in VESK_COMPACT shards, joined: the image
//                            as written, each part on a 64-byte boundary, beside the same parts
//                            back to back as format version 8 held them, each part then 8-byte
//                            aligned, both borrowed from 64-byte aligned blocks on huge pages.
//                            Each iteration times, alternately, a pass of vesk_search64() and
//                            one of vesk_search_many64() over each. Counters: ns per key of
//                            each, and search64_ratio and many64_ratio (on cache lines over
//                            packed).
//   BM_JoinedOpen/<n>/<shards>  vesk_deserialize() of the joined image with VESK_BORROW:
//                            its checks are O(shards), so the time at 10^9 keys in 100 shards
//                            is about that of 10^7 keys in 100 shards.
//
// By default n = 10^7 in 64 shards (4 for BM_JoinedLayout; the smoke test runs 10^5);
// VESK_BENCH_HUGE=1 adds BM_Joined and BM_JoinedLayout at 10^8 keys, whose image no longer fits
// the cache; VESK_BENCH_SHARDS_OPEN=1 adds the open of 10^7 keys in 100 and 1000 shards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "vesk.h"
#include "vesk_huge_pages.h"

namespace {

struct function_deleter {
    void operator()(vesk_t* f) const { vesk_destroy(f); }
};
using function_ptr = std::unique_ptr<vesk_t, function_deleter>;

function_ptr build(const std::vector<std::uint64_t>& keys, bool sharded, std::uint32_t shard, std::uint32_t shards,
                   vesk_tradeoff_t tradeoff = VESK_BALANCED) {
    vesk_io_adapter_t* src =
        vesk_io_struct_vector_adapter(keys.data(), 8, 0, 8, static_cast<std::uint32_t>(keys.size()));
    vesk_config_t* cfg = vesk_config_new(src);
    vesk_config_set_threads(cfg, 0);
    if (sharded) vesk_config_set_shard(cfg, shard, shards);
    vesk_config_set_tradeoff(cfg, tradeoff);
    function_ptr f(vesk_new(cfg));
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    return f;
}

// The keys split into shards, each built with tradeoff, and joined.
function_ptr joined_of(const std::vector<std::uint64_t>& keys, std::uint32_t shards, vesk_tradeoff_t tradeoff) {
    std::vector<std::vector<std::uint64_t>> split(shards);
    for (const std::uint64_t k : keys) split[vesk_shard_of(&k, 8, shards)].push_back(k);
    std::vector<function_ptr> parts;
    std::vector<const vesk_t*> view;
    for (std::uint32_t s = 0; s < shards; ++s) {
        parts.push_back(build(split[s], true, s, shards, tradeoff));
        view.push_back(parts.back().get());
    }
    return function_ptr(vesk_join(view.data(), shards));
}

// n keys, and the random order they are queried in.
void make_keys(std::uint64_t n, std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& queries) {
    keys.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) keys[i] = vesk_bench::mix64(i);
    const auto order = vesk_bench::random_positions(n, vesk_bench::stream_length);
    queries.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) queries[i] = keys[order[i]];
}

// What fill() makes of n keys in shards, kept between benchmarks of the same n and shards.
template <class T>
T& kept(std::uint64_t n, std::uint32_t shards) {
    static T t;
    if (t.n != n || t.shards != shards) {
        t = T{};
        t.n = n;
        t.shards = shards;
        t.fill();
    }
    return t;
}

// The keys, the whole function and the joined one.
struct loaded {
    std::uint64_t n = 0;
    std::uint32_t shards = 0;
    std::vector<std::uint64_t> keys, queries;
    function_ptr whole, joined;

    void fill() {
        make_keys(n, keys, queries);
        whole = build(keys, false, 0, 0);
        joined = joined_of(keys, shards, VESK_BALANCED);
    }
};

// Bytes of an image in a 64-byte aligned block of their own, advised onto huge pages as the
// library's own images are, which a function borrows.
struct aligned_image {
    std::unique_ptr<std::uint64_t[]> words;
    std::size_t size = 0;
    function_ptr f;

    explicit aligned_image(const std::vector<unsigned char>& bytes)
        : words(new std::uint64_t[bytes.size() / 8 + 8]), size(bytes.size()) {
        unsigned char* const at = data();
        vesk::detail::advise_huge_pages(at, size);
        std::memcpy(at, bytes.data(), size);
        f.reset(vesk_deserialize(at, size, VESK_BORROW));
    }
    unsigned char* data() const {
        const auto p = reinterpret_cast<std::uintptr_t>(words.get());
        return reinterpret_cast<unsigned char*>(words.get()) + (64 - p % 64) % 64;
    }
};

// The joined image of VESK_COMPACT shards as written, and its parts repacked back to back as
// version 8 held them (docs/image.md, "Joined images"). A borrowed open does not check the
// checksum, which the repacking leaves stale.
struct layouts {
    std::uint64_t n = 0;
    std::uint32_t shards = 0;
    std::vector<std::uint64_t> queries;
    std::unique_ptr<aligned_image> lined, packed;

    static std::vector<unsigned char> repacked(const std::vector<unsigned char>& image) {
        constexpr std::size_t kPartsAt = 44, kDirectoryAt = 64, kPartLengthAt = 16;
        std::uint32_t parts;
        std::memcpy(&parts, image.data() + kPartsAt, sizeof parts);
        std::vector<unsigned char> out(image.begin(), image.begin() + kDirectoryAt + 16 * std::size_t{parts});
        for (std::uint32_t i = 0; i < parts; ++i) {
            std::uint64_t offset, length;
            std::memcpy(&offset, image.data() + kDirectoryAt + 16 * i + 8, sizeof offset);
            std::memcpy(&length, image.data() + offset + kPartLengthAt, sizeof length);
            const std::uint64_t at = out.size();
            std::memcpy(out.data() + kDirectoryAt + 16 * i + 8, &at, sizeof at);
            out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                       image.begin() + static_cast<std::ptrdiff_t>(offset + length));
        }
        const std::uint32_t version = 8;
        const std::uint64_t size = out.size();
        std::memcpy(out.data() + 8, &version, sizeof version);
        std::memcpy(out.data() + 16, &size, sizeof size);
        return out;
    }

    void fill() {
        std::vector<std::uint64_t> keys;
        make_keys(n, keys, queries);
        const function_ptr joined = joined_of(keys, shards, VESK_COMPACT);
        std::vector<unsigned char> image(vesk_serialized_size(joined.get()));
        vesk_serialize(joined.get(), image.data(), image.size());
        lined = std::make_unique<aligned_image>(image);
        packed = std::make_unique<aligned_image>(repacked(image));
        if (lined->f == nullptr || packed->f == nullptr) std::abort();
    }
};

using clock_type = std::chrono::steady_clock;

template <class Pass>
double seconds(Pass pass) {
    const auto start = clock_type::now();
    pass();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A pass of vesk_search64() over the queries, and one of vesk_search_many64(), 256 keys a call,
// into out: their seconds.
double search64_pass(const vesk_t* f, const std::vector<std::uint64_t>& queries) {
    return seconds([&] {
        std::uint64_t acc = 0;
        for (const std::uint64_t& k : queries) acc += vesk_search64(f, &k, 8);
        benchmark::DoNotOptimize(acc);
    });
}
double many64_pass(const vesk_t* f, const std::vector<std::uint64_t>& queries, std::vector<std::uint64_t>& out) {
    return seconds([&] {
        for (std::size_t i = 0; i < queries.size(); i += 256) {
            vesk_search_many64(f, queries.data() + i, 8, 8, std::min<std::size_t>(256, queries.size() - i),
                               out.data() + i);
        }
        benchmark::DoNotOptimize(out.data());
    });
}

// The counters of times summed over the iterations, as ns per key.
void set_ns_per_key(benchmark::State& state, std::size_t keys,
                    std::initializer_list<std::pair<const char*, double>> times) {
    const double per_key = 1e9 / (static_cast<double>(keys) * static_cast<double>(state.iterations()));
    for (const auto& [name, t] : times) state.counters[name] = t * per_key;
}

void BM_Joined(benchmark::State& state) {
    const loaded& l =
        kept<loaded>(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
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
        t_search64 += search64_pass(l.joined.get(), l.queries);
        t_many += seconds([&] {
            for (std::size_t i = 0; i < count; i += 256) {
                vesk_search_many(l.whole.get(), l.queries.data() + i, 8, 8, std::min<std::size_t>(256, count - i),
                                 out32.data() + i);
            }
            benchmark::DoNotOptimize(out32.data());
        });
        t_many64 += many64_pass(l.joined.get(), l.queries, out64);
    }
    set_ns_per_key(
        state, count,
        {{"search_ns", t_search}, {"search64_ns", t_search64}, {"many_ns", t_many}, {"many64_ns", t_many64}});
    state.counters["search64_ratio"] = t_search64 / t_search;
    state.counters["many64_ratio"] = t_many64 / t_many;
    const double n = static_cast<double>(l.n);
    const double whole_bits = 8.0 * static_cast<double>(vesk_serialized_size(l.whole.get())) / n;
    const double joined_bits = 8.0 * static_cast<double>(vesk_serialized_size(l.joined.get())) / n;
    state.counters["whole_bits_per_key"] = whole_bits;
    state.counters["joined_bits_per_key"] = joined_bits;
    state.counters["bits_per_key_added"] = joined_bits - whole_bits;
}

void BM_JoinedLayout(benchmark::State& state) {
    const layouts& l =
        kept<layouts>(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    std::vector<std::uint64_t> out(l.queries.size());
    double t_lined = 0, t_packed = 0, t_many_lined = 0, t_many_packed = 0;
    for (auto _ : state) {
        t_packed += search64_pass(l.packed->f.get(), l.queries);
        t_lined += search64_pass(l.lined->f.get(), l.queries);
        t_many_lined += many64_pass(l.lined->f.get(), l.queries, out);
        t_many_packed += many64_pass(l.packed->f.get(), l.queries, out);
    }
    set_ns_per_key(state, l.queries.size(),
                   {{"search64_lined_ns", t_lined},
                    {"search64_packed_ns", t_packed},
                    {"many64_lined_ns", t_many_lined},
                    {"many64_packed_ns", t_many_packed}});
    state.counters["search64_ratio"] = t_lined / t_packed;
    state.counters["many64_ratio"] = t_many_lined / t_many_packed;
}

void BM_JoinedOpen(benchmark::State& state) {
    const loaded& l =
        kept<loaded>(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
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
    benchmark::RegisterBenchmark("BM_JoinedLayout", BM_JoinedLayout)
        ->Args({100000, 4})
        ->Args({10000000, 4})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_JoinedOpen", BM_JoinedOpen)
        ->Args({100000, 8})
        ->Args({10000000, 64})
        ->Unit(benchmark::kMicrosecond);
    if (vesk_bench::env_flag("VESK_BENCH_HUGE")) {
        benchmark::RegisterBenchmark("BM_Joined", BM_Joined)->Args({100000000, 64})->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_JoinedLayout", BM_JoinedLayout)
            ->Args({100000000, 4})
            ->Unit(benchmark::kMillisecond);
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
