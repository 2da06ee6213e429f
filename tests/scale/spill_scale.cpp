// SPDX-License-Identifier: MIT
// The runs of scripts/spill_scale.sh: a file of random 8-byte keys, the build of a function over
// it within a memory limit, and the same shards built in memory and joined, for comparison.
//
//     vesk_spill_scale write <file> <n>                           n keys, 8-byte records
//     vesk_spill_scale spill <file> <limit> <threads> <scratch>   vesk_new under the limit
//     vesk_spill_scale memory <file> <shards> <threads>           the shards routed in memory
//
// Each build prints its wall time, the image's size in bits per key and an FNV-1a digest of the
// image (equal digests: the same function), and the disk traffic of the process (/proc/self/io).
// The spilled build also checks 10^7 sampled keys: distinct positions below the key count.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scale_common.h"
#include "vesk.h"

namespace {

using vesk_scale::clock_type;
using vesk_scale::mix64;
using vesk_scale::seconds_since;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "vesk_spill_scale: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void print_io() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("read_bytes", 0) == 0 || line.rfind("write_bytes", 0) == 0 || line.rfind("rchar", 0) == 0 ||
            line.rfind("wchar", 0) == 0) {
            std::printf("io %s\n", line.c_str());
        }
    }
}

void print_function(const vesk_t* f, double seconds) {
    std::vector<unsigned char> image(vesk_serialized_size(f));
    vesk_serialize(f, image.data(), image.size());
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (const unsigned char b : image) digest = (digest ^ b) * 0x100000001b3ULL;
    const std::uint64_t n = vesk_size64(f);
    std::printf("keys %llu, build %.1f s, image %zu bytes, %.4f bits per key, digest %016llx\n",
                static_cast<unsigned long long>(n), seconds, image.size(), 8.0 * image.size() / n,
                static_cast<unsigned long long>(digest));
}

int write_keys(const char* path, std::uint64_t n) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) fail(path);
    std::vector<std::uint64_t> block(1 << 20);
    for (std::uint64_t i = 0; i < n; i += block.size()) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), n - i));
        for (std::size_t j = 0; j < count; ++j) block[j] = mix64(i + j);
        if (std::fwrite(block.data(), 8, count, out) != count) fail("write");
    }
    if (std::fclose(out) != 0) fail("close");
    return 0;
}

int spill(const char* path, std::uint64_t limit, std::uint32_t threads, const char* scratch) {
    vesk_io_adapter_t* source = vesk_io_file_adapter(path, 8, 0, 8);
    if (source == nullptr) fail(path);
    vesk_config_t* cfg = vesk_config_new(source);
    vesk_config_set_threads(cfg, threads);
    vesk_config_set_memory_limit(cfg, limit);
    vesk_config_set_scratch_dir(cfg, scratch);
    const auto start = clock_type::now();
    vesk_t* f = vesk_new(cfg);
    if (f == nullptr) fail("vesk_new");
    const double seconds = seconds_since(start);
    print_function(f, seconds);
    print_io();
    // A sample of the keys: every one below the count, no two alike.
    const std::uint64_t n = vesk_size64(f);
    const std::uint64_t sample = std::min<std::uint64_t>(n, 10000000);
    std::vector<std::uint64_t> keys(sample), positions(sample);
    for (std::uint64_t i = 0; i < sample; ++i) keys[i] = mix64(i * (n / sample));
    vesk_search_many64(f, keys.data(), 8, 8, sample, positions.data());
    std::sort(positions.begin(), positions.end());
    const bool distinct = std::adjacent_find(positions.begin(), positions.end()) == positions.end();
    std::printf("sample %llu keys: %s, all below %llu: %s\n", static_cast<unsigned long long>(sample),
                distinct ? "distinct" : "REPEATED", static_cast<unsigned long long>(n),
                sample == 0 || positions.back() < n ? "yes" : "NO");
    vesk_destroy(f);
    vesk_config_destroy(cfg);
    vesk_io_file_adapter_destroy(source);
    return distinct ? 0 : 1;
}

int memory(const char* path, std::uint32_t shards, std::uint32_t threads) {
    const auto start = clock_type::now();
    std::vector<std::vector<std::uint64_t>> parts(shards);
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) fail(path);
    std::vector<std::uint64_t> block(1 << 20);
    for (std::size_t got; (got = std::fread(block.data(), 8, block.size(), in)) > 0;) {
        for (std::size_t i = 0; i < got; ++i) parts[vesk_shard_of(&block[i], 8, shards)].push_back(block[i]);
    }
    std::fclose(in);
    std::vector<vesk_t*> built(shards);
    for (std::uint32_t s = 0; s < shards; ++s) {
        vesk_io_adapter_t* a =
            vesk_io_struct_vector_adapter(parts[s].data(), 8, 0, 8, static_cast<std::uint32_t>(parts[s].size()));
        vesk_config_t* cfg = vesk_config_new(a);
        vesk_config_set_threads(cfg, threads);
        vesk_config_set_shard(cfg, s, shards);
        built[s] = vesk_new(cfg);
        if (built[s] == nullptr) fail("vesk_new");
        vesk_config_destroy(cfg);
        vesk_io_struct_vector_adapter_destroy(a);
        std::vector<std::uint64_t>().swap(parts[s]);
    }
    vesk_t* f = vesk_join(built.data(), shards);
    if (f == nullptr) fail("vesk_join");
    print_function(f, seconds_since(start));
    print_io();
    for (vesk_t* p : built) vesk_destroy(p);
    vesk_destroy(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 4) return write_keys(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "spill" && argc == 6) {
        return spill(argv[2], std::strtoull(argv[3], nullptr, 10),
                     static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)), argv[5]);
    }
    if (mode == "memory" && argc == 5) {
        return memory(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                      static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    }
    std::fputs("usage: vesk_spill_scale write FILE N | spill FILE LIMIT THREADS SCRATCH | memory FILE SHARDS THREADS\n",
               stderr);
    return 2;
}
