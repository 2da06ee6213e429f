// SPDX-License-Identifier: MIT
// settings.h: what a build may choose, and the settings of vesk_config_set_tradeoff() as one
// table that the builder, the tests, the benchmarks and the fuzz targets all walk.
#ifndef VESK_DETAIL_SETTINGS_H
#define VESK_DETAIL_SETTINGS_H

#include <cstdint>

#include "detail/image.h"
#include "vesk_types.h"

namespace vesk::detail {

// How a partition's bucket sizes fall from its first buckets to its last (the tables in
// builder.cpp): steep crowds the first buckets about twice as much as gradual.
enum class bucket_shape { gradual, steep };

// What a build may choose; the defaults are what vesk_new() uses unless told otherwise.
struct build_params {
    std::uint32_t lambda_x100 = 350;             // average keys per bucket, times 100
    std::uint32_t spare_ppm = 5000;              // spare slots per partition, parts per million
    std::uint32_t pilot_bits = kBytePilotBits;   // 8, or a width of wide pilots (detail/image.h)
    bucket_shape shape = bucket_shape::gradual;  // the curve of bucket sizes
    bool coded = false;                          // pilots coded in lines (detail/line_pilots.h), pilot_bits 16
    std::uint32_t threads = 1;                   // at most this many threads; 0 for one per usable CPU
};

// A setting of vesk_config_set_tradeoff(): its value, its name and the parameters it builds
// with. The reasons for each choice are the design comment of builder.cpp; bench/library_bench
// measures them side by side.
struct tradeoff_setting {
    vesk_tradeoff_t tradeoff;
    const char* name;
    build_params params;
};

inline constexpr tradeoff_setting kTradeoffSettings[] = {
    {VESK_FAST_BUILD, "VESK_FAST_BUILD", {280, 5000, kBytePilotBits, bucket_shape::steep}},
    {VESK_BALANCED, "VESK_BALANCED", {350, 5000, kBytePilotBits, bucket_shape::gradual}},
    {VESK_COMPACT, "VESK_COMPACT", {650, 2000, kCodedPilotBits, bucket_shape::gradual, true}},
};

// The setting of value tradeoff, or null for an unknown value. O(settings).
inline const tradeoff_setting* find_tradeoff(int tradeoff) {
    for (const tradeoff_setting& s : kTradeoffSettings) {
        if (s.tradeoff == tradeoff) return &s;
    }
    return nullptr;
}

}  // namespace vesk::detail

#endif  // VESK_DETAIL_SETTINGS_H
