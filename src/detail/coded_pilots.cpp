// SPDX-License-Identifier: MIT
// coded_pilots.cpp: reading coded pilots, and checking the coded form.
#include "detail/coded_pilots.h"

#include <algorithm>
#include <iterator>

namespace vesk::detail {
namespace {

std::uint32_t high_part_portable(const coded_pilot_view& view, std::size_t bucket) {
    return view.high_part_with<portable_ones>(bucket);
}

#if defined(__x86_64__) || defined(__i386__)
// The baseline of x86 has no instruction that counts bits; nearly every processor since 2008 has.
[[gnu::target("popcnt")]] std::uint32_t high_part_counting(const coded_pilot_view& view, std::size_t bucket) {
    return view.high_part_with<instruction_ones>(bucket);
}

// A function may be bound before main(), from a constructor: the processor's features are then
// read here first.
coded_pilot_view::high_part_query fastest_high_part() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") ? &high_part_counting : &high_part_portable;
}
#else
// Elsewhere __builtin_popcountll() is the instruction wherever the target has one.
coded_pilot_view::high_part_query fastest_high_part() {
    return
        [](const coded_pilot_view& view, std::size_t bucket) { return view.high_part_with<instruction_ones>(bucket); };
}
#endif

}  // namespace

std::uint64_t partition_low_bits(const std::uint32_t* seg, const std::uint8_t* widths) {
    std::uint64_t bits = 0;
    for (std::uint32_t i = 0; i < kSegments; ++i) bits += std::uint64_t{segment_length(seg, i)} * widths[i];
    return bits;
}

void coded_pilot_view::bind(const std::uint8_t* low_parts, const std::uint64_t* high_parts, std::size_t words,
                            const std::uint32_t* sample_array, const std::uint32_t* seg, const std::uint8_t* widths,
                            std::uint32_t buckets) {
    static const high_part_query fastest = fastest_high_part();
    high_part = fastest;
    low = low_parts;
    high = high_parts;
    high_words = words;
    samples = sample_array;
    buckets_per_partition = buckets;
    partition_low_bits = vesk::detail::partition_low_bits(seg, widths);
    std::uint64_t base[kSegments + 1] = {};
    for (std::uint32_t i = 0; i < kSegments; ++i)
        base[i + 1] = base[i] + std::uint64_t{segment_length(seg, i)} * widths[i];
    // A key of a segment of no buckets lands in that segment's first bucket, which is the first of
    // the next segment that has buckets: its layout is that segment's. The runs tile the buckets,
    // so there is one whenever there are buckets.
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        std::uint32_t k = i;
        while (k + 1 < kSegments && segment_length(seg, k) == 0) ++k;
        width[i] = widths[k];
        low_mask[i] = (std::uint32_t{1} << widths[k]) - 1;
        adjust[i] = base[k] - std::uint64_t{segment_first(seg, k)} * widths[k];
    }
}

bool low_tail_is_zero(const std::uint8_t* low, std::uint64_t low_bits) {
    const std::uint8_t* const tail = low + low_bits / 8;
    if (low_bits % 8 != 0 && (tail[0] >> (low_bits % 8)) != 0) return false;
    const std::uint8_t* const end = low + coded_low_bytes(low_bits);
    return std::all_of(tail + (low_bits % 8 != 0), end, [](std::uint8_t c) { return c == 0; });
}

bool high_parts_ok(const std::uint64_t* high, std::uint64_t words, std::uint64_t buckets) {
    std::uint64_t ones = 0;
    for (std::uint64_t w = 0; w < words; ++w) ones += ones_in(high[w]);
    return ones == buckets && words != 0 && high[words - 1] != 0;
}

bool samples_ok(const std::uint32_t* samples, const std::uint64_t* high, std::uint64_t words, std::uint64_t buckets) {
    if (buckets != 0 && samples[0] != 0) return false;
    std::uint64_t seen = 0;  // ones before word w
    for (std::uint64_t w = 0; w < words; ++w) {
        for (std::uint64_t x = high[w]; x != 0; x &= x - 1) {
            ++seen;
            // The code after the one that ends bucket seen - 1 begins one bit later.
            if (seen % kSampleOnes == 0 && seen < buckets &&
                samples[seen / kSampleOnes] != 64 * w + static_cast<std::uint64_t>(__builtin_ctzll(x)) + 1) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace vesk::detail
