// SPDX-License-Identifier: MIT
// Builds a function, or a map, over n distinct random 8-byte keys and checks the result in
// full, printing how long each phase took. Peak memory is measured from outside the process
// (scripts/scale.sh runs this under /usr/bin/time -v), one phase per process.
//
//     vesk_scale function <n> [threads]   vesk_new over n keys on that many threads (default 1,
//                                         0 for one per core), then every key's position
//     vesk_scale map <n>                  vesk_hash_map<uint64_t, uint32_t> from n pairs, pack() on
//                                         one thread and on all, then every find
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "scale_common.h"
#include "vesk.h"
#include "vesk_hash_map.h"

namespace {

using vesk_scale::clock_type;
using vesk_scale::mix64;
using vesk_scale::seconds_since;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "vesk_scale: %s\n", what);
    std::exit(1);
}

int run_function(std::uint32_t n, std::uint32_t threads) {
    auto start = clock_type::now();
    std::vector<std::uint64_t> keys(n);
    for (std::uint32_t i = 0; i < n; ++i) keys[i] = mix64(i);
    std::printf("keys: %u in %.2f s\n", n, seconds_since(start));

    start = clock_type::now();
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(keys.data(), sizeof keys[0], 0, sizeof keys[0], n);
    vesk_config_t* cfg = vesk_config_new(src);
    if (src == nullptr || cfg == nullptr) fail("cannot make the adapter or the configuration");
    vesk_config_set_algo(cfg, VESK_CHD);
    vesk_config_set_threads(cfg, threads);
    vesk_t* f = vesk_new(cfg);
    if (f == nullptr) fail(std::strerror(errno));
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    std::printf("vesk_new on %u threads (0: one per core): %.2f s\n", threads, seconds_since(start));

    start = clock_type::now();
    std::vector<bool> taken(n, false);
    for (std::uint64_t key : keys) {
        const std::uint32_t pos = vesk_search(f, &key, sizeof key);
        if (pos >= n || taken[pos]) fail("not a bijection onto 0 .. n-1");
        taken[pos] = true;
    }
    std::printf("search and check of every key: %.2f s\n", seconds_since(start));
    if (vesk_size(f) != n) fail("wrong size");
    vesk_destroy(f);
    return 0;
}

int run_map(std::uint32_t n) {
    auto start = clock_type::now();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs(n);
    for (std::uint32_t i = 0; i < n; ++i) pairs[i] = {mix64(i), i};
    std::printf("pairs: %u in %.2f s\n", n, seconds_since(start));

    start = clock_type::now();
    vesk_hash_map<std::uint64_t, std::uint32_t> map(pairs.begin(), pairs.end());
    std::printf("range constructor: %.2f s\n", seconds_since(start));
    if (map.size() != n) fail("wrong size");
    for (const std::uint32_t threads : {1u, 0u}) {
        map.set_build_threads(threads);
        start = clock_type::now();
        map.pack();
        std::printf("pack() on %u threads (0: one per core): %.2f s\n", threads, seconds_since(start));
    }

    start = clock_type::now();
    for (const auto& [key, value] : pairs) {
        const auto it = map.find(key);
        if (it == map.end() || it->second != value) fail("a pair is missing");
    }
    std::printf("find of every key: %.2f s\n", seconds_since(start));
    start = clock_type::now();
    std::uint32_t misses = 0;
    for (std::uint32_t i = 0; i < n; i += 16) misses += map.find(mix64(std::uint64_t{n} + i)) == map.end();
    if (misses != (n + 15) / 16) fail("an absent key was found");
    std::printf("find of %u absent keys: %.2f s\n", misses, seconds_since(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s function <n> [threads] | map <n>\n", argv[0]);
        return 2;
    }
    const unsigned long long n = std::strtoull(argv[2], nullptr, 10);
    if (n == 0 || n > VESK_MAX_KEYS) fail("n must be in 1 .. 2^32-1");
    const std::string mode = argv[1];
    const auto threads = static_cast<std::uint32_t>(argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 1);
    if (mode == "function") return run_function(static_cast<std::uint32_t>(n), threads);
    if (mode == "map") return run_map(static_cast<std::uint32_t>(n));
    fail("mode must be function or map");
}
