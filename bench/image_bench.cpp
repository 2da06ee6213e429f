// SPDX-License-Identifier: MIT
// image_bench.cpp: what saving and opening functions and maps cost, beside building them, in
// one process.
//
//   BM_Build/<n>            ms to build a function over n random 8-byte keys: the reference.
//   BM_OpenCopy/<n>         vesk_deserialize() by copy from a mapped image file, then
//                           vesk_destroy(); image_bits_per_key is the image's size.
//   BM_OpenBorrowed/<n>     mmap() of the image file, vesk_deserialize(VESK_BORROW),
//                           vesk_destroy() and munmap(): everything a process pays to start
//                           answering from a saved function.
//   BM_QueryBorrowed/<n>    the same random-order queries through the function as built and
//                           through the borrowed one, 256 at a time each, in turn and timed
//                           apart: ns_built, ns_borrowed and their ratio borrowed_over_built.
//   BM_MapBuild/<n>         a packed vesk_hash_map<uint64_t, uint32_t> built from n pairs by
//                           the range constructor: the reference for
//   BM_MapLoad/<n>          vesk_load() of the same map from a file that vesk_save() wrote,
//                           through a std::ifstream; stream_bytes_per_pair is the file's size.
//   BM_MapView/<n>          mmap() of that file, a vesk_hash_map_view over it, one find(),
//                           and munmap(): reading the map in place instead.
//
// Run at 10^5 .. 10^7 keys; the files go to $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "vesk.h"
#include "vesk_hash_map_view.h"

namespace {

using vesk_bench::batch;

struct function_deleter {
    void operator()(vesk_t* f) const { vesk_destroy(f); }
};
using function_ptr = std::unique_ptr<vesk_t, function_deleter>;

function_ptr build(const std::vector<std::uint64_t>& keys) {
    vesk_io_adapter_t* src =
        vesk_io_struct_vector_adapter(keys.data(), 8, 0, 8, static_cast<std::uint32_t>(keys.size()));
    vesk_config_t* cfg = vesk_config_new(src);
    function_ptr f(vesk_new(cfg));
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    return f;
}

// A read-only mapping of a whole file.
struct mapping {
    void* bytes = MAP_FAILED;
    std::size_t size = 0;

    mapping(const std::string& path, std::size_t file_size) : size(file_size) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        bytes = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
    }
    ~mapping() {
        if (bytes != MAP_FAILED) ::munmap(bytes, size);
    }
    bool ok() const { return bytes != MAP_FAILED; }
};

std::string scratch_path(const char* what) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/vesk_image_bench_" + std::to_string(::getpid()) + what;
}

// One key set, its function and the function's image file, kept across the runs of one n.
struct saved_set {
    std::uint64_t n = 0;
    std::vector<std::uint64_t> keys;
    function_ptr built;
    std::string path;
    std::size_t image_size = 0;
    std::vector<std::uint64_t> queries;

    ~saved_set() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

std::unique_ptr<saved_set> current;

// Null with state skipped if the set cannot be made.
saved_set* load(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    if (current && current->n == n) return current.get();
    current.reset();
    auto s = std::make_unique<saved_set>();
    s->n = n;
    s->keys.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) s->keys[i] = vesk_bench::mix64(i);
    s->built = build(s->keys);
    if (!s->built) {
        state.SkipWithError("vesk_new failed");
        return nullptr;
    }
    std::vector<unsigned char> image(vesk_serialized_size(s->built.get()));
    s->image_size = vesk_serialize(s->built.get(), image.data(), image.size());
    s->path = scratch_path(".img");
    std::FILE* out = std::fopen(s->path.c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(image.data(), 1, image.size(), out) == image.size();
    if (out != nullptr) std::fclose(out);
    if (!written) {
        state.SkipWithError("cannot write the image file");
        return nullptr;
    }
    for (const std::uint32_t i : vesk_bench::random_positions(n, vesk_bench::stream_length)) {
        s->queries.push_back(s->keys[i]);
    }
    current = std::move(s);
    return current.get();
}

void BM_Build(benchmark::State& state) {
    saved_set* s = load(state);
    if (s == nullptr) return;
    for (auto _ : state) {
        function_ptr f = build(s->keys);
        benchmark::DoNotOptimize(f.get());
    }
    state.counters["n"] = static_cast<double>(s->n);
}

void BM_OpenCopy(benchmark::State& state) {
    saved_set* s = load(state);
    if (s == nullptr) return;
    const mapping file(s->path, s->image_size);
    if (!file.ok()) {
        state.SkipWithError("mmap failed");
        return;
    }
    for (auto _ : state) {
        function_ptr f(vesk_deserialize(file.bytes, file.size, 0));
        if (!f) {
            state.SkipWithError("vesk_deserialize failed");
            break;
        }
        benchmark::DoNotOptimize(f.get());
    }
    state.counters["n"] = static_cast<double>(s->n);
    state.counters["image_bits_per_key"] = static_cast<double>(s->image_size) * 8 / static_cast<double>(s->n);
}

void BM_OpenBorrowed(benchmark::State& state) {
    saved_set* s = load(state);
    if (s == nullptr) return;
    for (auto _ : state) {
        const mapping file(s->path, s->image_size);
        function_ptr f(file.ok() ? vesk_deserialize(file.bytes, file.size, VESK_BORROW) : nullptr);
        if (!f) {
            state.SkipWithError("mmap or vesk_deserialize failed");
            break;
        }
        benchmark::DoNotOptimize(f.get());
    }
    state.counters["n"] = static_cast<double>(s->n);
}

// The sum of batch positions from f, starting at query i; the timer around it is the caller's.
std::uint32_t query_batch(const vesk_t* f, const std::vector<std::uint64_t>& queries, std::size_t i) {
    const std::size_t mask = queries.size() - 1;
    std::uint32_t acc = 0;
    for (std::size_t b = 0; b < batch; ++b) acc += vesk_search(f, &queries[(i + b) & mask], 8);
    return acc;
}

void BM_QueryBorrowed(benchmark::State& state) {
    saved_set* s = load(state);
    if (s == nullptr) return;
    const mapping file(s->path, s->image_size);
    const function_ptr borrowed(file.ok() ? vesk_deserialize(file.bytes, file.size, VESK_BORROW) : nullptr);
    if (!borrowed) {
        state.SkipWithError("mmap or vesk_deserialize failed");
        return;
    }
    using clock = std::chrono::steady_clock;
    clock::duration built_time{}, borrowed_time{};
    std::size_t i = 0;
    bool built_first = true;
    for (auto _ : state) {
        // The same keys through both, in turn, so that both see the same caches and load;
        // which goes first alternates, since the second finds the keys in cache.
        const vesk_t* const first = built_first ? s->built.get() : borrowed.get();
        const vesk_t* const second = built_first ? borrowed.get() : s->built.get();
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(query_batch(first, s->queries, i));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(query_batch(second, s->queries, i));
        const auto t2 = clock::now();
        (built_first ? built_time : borrowed_time) += t1 - t0;
        (built_first ? borrowed_time : built_time) += t2 - t1;
        built_first = !built_first;
        i += batch;
    }
    const double queries = static_cast<double>(state.iterations()) * batch;
    const double built_ns = std::chrono::duration<double, std::nano>(built_time).count() / queries;
    const double borrowed_ns = std::chrono::duration<double, std::nano>(borrowed_time).count() / queries;
    state.counters["ns_built"] = built_ns;
    state.counters["ns_borrowed"] = borrowed_ns;
    state.counters["borrowed_over_built"] = borrowed_ns / built_ns;
    state.counters["n"] = static_cast<double>(s->n);
}

using pair_map = vesk_hash_map<std::uint64_t, std::uint32_t>;

// The pairs of one n and the file of their map, kept across the runs of that n.
struct saved_map {
    std::uint64_t n = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    std::string path;
    std::uint64_t file_bytes = 0;

    ~saved_map() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

std::unique_ptr<saved_map> current_map;

saved_map* load_map(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    if (current_map && current_map->n == n) return current_map.get();
    current_map.reset();
    current.reset();  // the function benchmarks' set is done with; its room is needed
    auto s = std::make_unique<saved_map>();
    s->n = n;
    for (std::uint64_t i = 0; i < n; ++i) s->pairs.emplace_back(vesk_bench::mix64(i), static_cast<std::uint32_t>(i));
    s->path = scratch_path(".map");
    {
        const pair_map m(s->pairs.begin(), s->pairs.end());
        std::ofstream out(s->path, std::ios::binary);
        vesk_save(m, out);
        s->file_bytes = static_cast<std::uint64_t>(out.tellp());
        if (!out) {
            state.SkipWithError("cannot write the map file");
            return nullptr;
        }
    }
    current_map = std::move(s);
    return current_map.get();
}

void BM_MapBuild(benchmark::State& state) {
    saved_map* s = load_map(state);
    if (s == nullptr) return;
    for (auto _ : state) {
        const pair_map m(s->pairs.begin(), s->pairs.end());
        benchmark::DoNotOptimize(m.size());
    }
    state.counters["n"] = static_cast<double>(s->n);
}

void BM_MapLoad(benchmark::State& state) {
    saved_map* s = load_map(state);
    if (s == nullptr) return;
    for (auto _ : state) {
        pair_map m;
        std::ifstream in(s->path, std::ios::binary);
        vesk_load(m, in);
        if (m.size() != s->n) {
            state.SkipWithError("vesk_load read another map");
            break;
        }
        benchmark::DoNotOptimize(m.size());
    }
    state.counters["n"] = static_cast<double>(s->n);
    state.counters["stream_bytes_per_pair"] = static_cast<double>(s->file_bytes) / static_cast<double>(s->n);
}

void BM_MapView(benchmark::State& state) {
    saved_map* s = load_map(state);
    if (s == nullptr) return;
    const std::uint64_t key = s->pairs[s->n / 2].first;
    for (auto _ : state) {
        const mapping file(s->path, static_cast<std::size_t>(s->file_bytes));
        if (!file.ok()) {
            state.SkipWithError("mmap failed");
            break;
        }
        const vesk_hash_map_view<std::uint64_t, std::uint32_t> view(file.bytes, file.size);
        benchmark::DoNotOptimize(view.find(key));
    }
    state.counters["n"] = static_cast<double>(s->n);
}

const bool registered = [] {
    for (const std::int64_t n : {100000, 1000000, 10000000}) {
        benchmark::RegisterBenchmark("BM_Build", BM_Build)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_OpenCopy", BM_OpenCopy)->Arg(n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_OpenBorrowed", BM_OpenBorrowed)->Arg(n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_QueryBorrowed", BM_QueryBorrowed)->Arg(n);
    }
    for (const std::int64_t n : {100000, 1000000, 10000000}) {
        benchmark::RegisterBenchmark("BM_MapBuild", BM_MapBuild)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_MapLoad", BM_MapLoad)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_MapView", BM_MapView)->Arg(n)->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
