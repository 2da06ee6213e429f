// SPDX-License-Identifier: MIT
// param_sweep.cpp: the construction's lambda and spare slots against size and build time, through the
// internal builder, so that the table of docs/library.md ("Lambda and the spare slots") can be
// reproduced. `bench/vesk-bench sweep` runs the grid behind that table.
//
//     vesk_param_sweep <keys: random|sequential|highbits> <n> <lambda x100> <spare ppm> [reps] [pilot bits]
//                      [gradual|steep]
//
// Prints one line: the parameters, whether the build succeeded, bits per key of the function's
// arrays, and the best build time of reps builds in ns per key (one thread). Pilot bits are 8
// unless given (9 .. 16 for wide pilots); the bucket shape is gradual unless given
// (bucket_shape in src/detail/settings.h; VESK_FAST_BUILD's is steep).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "detail/builder.h"
#include "detail/readers.h"

namespace {

std::vector<std::uint64_t> make_keys(const std::string& kind, std::uint32_t n) {
    std::vector<std::uint64_t> words(n);
    unsigned bits = 1;
    while ((std::uint64_t{1} << bits) < n) ++bits;
    for (std::uint32_t i = 0; i < n; ++i) {
        words[i] = kind == "sequential" ? i
                   : kind == "highbits" ? std::uint64_t{i} << (64 - bits)
                                        : vesk_bench::mix64(i);
    }
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vesk::detail;
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s random|sequential|highbits <n> <lambda x100> <spare ppm> [reps] [pilot bits] "
                     "[gradual|steep]\n",
                     argv[0]);
        return 2;
    }
    const std::string keys = argv[1];
    const auto n = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    build_params params;
    params.lambda_x100 = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    params.spare_ppm = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const int reps = argc > 5 ? std::atoi(argv[5]) : 3;
    if (argc > 6) params.pilot_bits = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
    if (argc > 7 && std::strcmp(argv[7], "steep") == 0) params.shape = bucket_shape::steep;

    const std::vector<std::uint64_t> words = make_keys(keys, n);
    const record_source records{reinterpret_cast<const unsigned char*>(words.data()), 8, 0, 8, n};

    double best = 1e300;
    double bits = 0;
    bool ok = true;
    for (int r = 0; r < reps && ok; ++r) {
        source_reader<record_source> reader(records);
        vesk_s f;
        const auto start = std::chrono::steady_clock::now();
        ok = build(reader, n, f, params) == build_result::ok;
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ns / n);
        // The arrays of the image: its offsets, pilots and remap, padding included.
        if (ok) bits = 8.0 * static_cast<double>(f.image_size - kImageHeaderBytes - kSegments * 4) / n;
    }
    std::printf("keys %s n %u lambda %.2f spare %.2f%% pilot_bits %u shape %s %s bits/key %.3f build_ns/key %.1f\n",
                keys.c_str(), n, params.lambda_x100 / 100.0, params.spare_ppm / 10000.0, params.pilot_bits,
                params.shape == bucket_shape::steep ? "steep" : "gradual", ok ? "ok" : "FAILED", bits, best);
    return ok ? 0 : 1;
}
