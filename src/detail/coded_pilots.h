// SPDX-License-Identifier: MIT
// coded_pilots.h: pilots stored in close to their entropy, each still read in O(1), as image
// version 5 holds them; this library reads them and writes the lines of detail/line_pilots.h.
//
// A bucket's pilot p is below 2^16 and is split in two, as a Rice code splits a number: its low
// r bits and its high part q = p >> r. r is chosen per segment of the bucket map (bucket_of() in
// detail/function.h), the width that gives that segment's buckets the fewest bits, since the
// pilots of the first, crowded buckets and of the last ones of one key spread differently.
//
//   low parts   a fixed-width bit array, partition by partition and, inside a partition,
//               segment by segment: bucket j of partition p, in segment i, has its r_i bits at
//               bit p * L + adjust_i + j * r_i, where L is the bits of one partition and adjust_i
//               the segment's first bit less first_i * r_i. One read, like a wide pilot's.
//   high parts  in unary, in bucket order over all partitions: q zeros, then a one. Bucket b's
//               code ends at the b-th one of the bit string, and q is the run of zeros before it.
//   samples     where the code of bucket kSampleOnes * k begins, for every k: the search for
//               bucket b's one starts there, a few words before it, and ends with a select
//               inside one word.
//
// The pilots are most of the bits of a function, and the first-fit pilot search leaves them far
// from uniform: most buckets take one of the first pilots tried, a few take many tries. Stored
// this way they cost about their entropy plus one bit and the samples, where fixed-width fields
// cost the width of the largest. The high parts cost a second read, which waits for the sample.
#ifndef VESK_DETAIL_CODED_PILOTS_H
#define VESK_DETAIL_CODED_PILOTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "detail/hash.h"

namespace vesk::detail {

// The segments of the bucket map (bucket_of() in detail/function.h), each with its own width.
constexpr std::uint32_t kSegments = 16;
// Where segment i's run of buckets begins in the segment table seg, and how many it holds.
inline std::uint32_t segment_first(const std::uint32_t* seg, std::uint32_t i) { return seg[i] >> 16; }
inline std::uint32_t segment_length(const std::uint32_t* seg, std::uint32_t i) { return seg[i] & 0xffffu; }
// Every coded pilot is below 2^kCodedPilotBits, so no segment's low part is wider.
constexpr std::uint32_t kCodedPilotBits = 16;
// Ones of the high parts between two samples: a sample costs 32 bits per 128 buckets, and the
// search from it reads about three words.
constexpr std::uint32_t kSampleOnes = 128;

// The bytes of the low-part section of bits bits: 8 more than they fill, so that the 8-byte read
// at the byte of any field's first bit, a field of no bits at the very end included, stays inside.
inline std::uint64_t coded_low_bytes(std::uint64_t bits) { return bits / 8 + 8; }
// The samples of a function of buckets buckets.
inline std::uint64_t coded_sample_count(std::uint64_t buckets) { return (buckets + kSampleOnes - 1) / kSampleOnes; }

// The set bits of x, without the popcount instruction, which the baseline of x86-64 lacks.
inline std::uint32_t ones_in(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

// kSelectInByte[8 b + t]: the index of the set bit of byte b that has t set bits below it.
struct select_in_byte_table {
    std::uint8_t at[256 * 8] = {};
    constexpr select_in_byte_table() {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t t = 0;
            for (std::uint32_t bit = 0; bit < 8; ++bit) {
                if ((b >> bit) & 1) at[8 * b + t++] = static_cast<std::uint8_t>(bit);
            }
        }
    }
};
inline constexpr select_in_byte_table kSelectInByte{};

// Counting the set bits of a word: by the sum of bit fields above, or by the instruction, which
// a query uses where the processor has it (coded_pilot_view::bind()).
struct portable_ones {
    static std::uint32_t in(std::uint64_t x) { return ones_in(x); }
};
struct instruction_ones {
    static std::uint32_t in(std::uint64_t x) { return static_cast<std::uint32_t>(__builtin_popcountll(x)); }
};

// The index of the set bit of x that has t set bits below it; t < ones_in(x). No branch: the
// running byte counts find the byte, and the table the bit within it.
template <class Ones = portable_ones>
std::uint32_t select_in_word(std::uint64_t x, std::uint32_t t) {
    std::uint64_t s = x - ((x >> 1) & 0x5555555555555555ULL);
    s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
    s = (s + (s >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    const std::uint64_t running = s * 0x0101010101010101ULL;  // byte k: the set bits of bytes 0 .. k
    // A byte's high bit is set where t is at least the running count: those bytes come first.
    const std::uint64_t passed = ((t * 0x0101010101010101ULL) | 0x8080808080808080ULL) - running;
    const std::uint32_t byte = Ones::in(passed & 0x8080808080808080ULL);
    // The running count before the byte, shifted in two steps so that byte 0 needs no test.
    const std::uint32_t before = static_cast<std::uint32_t>((running << 8) >> (8 * byte)) & 0xff;
    const std::uint32_t in_byte = static_cast<std::uint32_t>(x >> (8 * byte)) & 0xff;
    return 8 * byte + kSelectInByte.at[8 * in_byte + t - before];
}

// What the query reads of coded pilots, bound once to the sections of an image.
struct coded_pilot_view {
    const std::uint8_t* low = nullptr;
    const std::uint64_t* high = nullptr;
    const std::uint32_t* samples = nullptr;
    std::size_t high_words = 0;            // at least 1
    std::uint64_t partition_low_bits = 0;  // L
    std::uint64_t buckets_per_partition = 0;
    std::uint64_t adjust[kSegments] = {};    // adjust_i, modulo 2^64
    std::uint32_t width[kSegments] = {};     // r_i
    std::uint32_t low_mask[kSegments] = {};  // 2^r_i - 1

    // Points the view at the sections of a function of the given geometry and widths.
    void bind(const std::uint8_t* low_parts, const std::uint64_t* high_parts, std::size_t words,
              const std::uint32_t* sample_array, const std::uint32_t* seg, const std::uint8_t* widths,
              std::uint32_t buckets);

    // The bit of the low part of bucket `bucket` (over all partitions), in partition p, of a key
    // of hash h, whose low 32 bits chose the bucket's segment.
    std::uint64_t low_bit(std::uint64_t h, std::size_t p, std::size_t bucket) const {
        const std::uint32_t i = static_cast<std::uint32_t>(h) >> 28;
        const std::uint64_t j = bucket - p * buckets_per_partition;
        return p * partition_low_bits + adjust[i] + j * width[i];
    }

    // The pilot of the bucket. Any bytes in the sections give some pilot, read inside them: the
    // low bit is below partitions x L (the segment table keeps j inside its segment), the sample
    // index below the sample count, and the search clamps every word it reads to the high parts.
    std::uint32_t read(std::uint64_t h, std::size_t p, std::size_t bucket) const {
        const std::uint32_t i = static_cast<std::uint32_t>(h) >> 28;
        const std::uint64_t at = low_bit(h, p, bucket);
        const std::uint32_t low_part = static_cast<std::uint32_t>(load64(low + (at >> 3)) >> (at & 7)) & low_mask[i];
        return (high_part(*this, bucket) << width[i]) | low_part;
    }

    // Where read() looks first: the low part, and the sample its search starts from.
    const void* low_address(std::uint64_t h, std::size_t p, std::size_t bucket) const {
        return low + (low_bit(h, p, bucket) >> 3);
    }
    const void* sample_address(std::size_t bucket) const { return samples + bucket / kSampleOnes; }

    // The run of zeros before the bucket-th one of the high parts, back to the start of the code:
    // high_part_with<portable_ones>() or, where the processor counts bits, <instruction_ones>(),
    // chosen by bind(). A call either way, so that the query's other steps keep their registers.
    using high_part_query = std::uint32_t (*)(const coded_pilot_view&, std::size_t);
    high_part_query high_part = nullptr;

    template <class Ones>
    [[gnu::always_inline]] inline std::uint32_t high_part_with(std::size_t bucket) const {
        const std::uint64_t start = samples[bucket / kSampleOnes];
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(start >> 6, high_words - 1));
        const std::uint64_t first_mask = ~std::uint64_t{0} << (start & 63);
        const auto t = static_cast<std::uint32_t>(bucket % kSampleOnes);
        // The ones of a sample's buckets span about four words: counted together, with the word
        // that holds the one chosen by compares rather than by a loop's exit, which the branch
        // predictor could not foresee.
        if (__builtin_expect(first + kWindow <= high_words, 1)) {
            const std::uint64_t* const at = high + first;
            const std::uint64_t x0 = at[0] & first_mask;
            const std::uint32_t c1 = Ones::in(x0), c2 = c1 + Ones::in(at[1]), c3 = c2 + Ones::in(at[2]);
            if (__builtin_expect(t < c3 + Ones::in(at[3]), 1)) {
                // Selects rather than an indexed array, which the compiler would keep in memory.
                std::uint64_t x = x0;
                std::uint32_t before = 0;
                if (t >= c1) x = at[1], before = c1;
                if (t >= c2) x = at[2], before = c2;
                if (t >= c3) x = at[3], before = c3;
                const std::uint32_t bit = select_in_word<Ones>(x, t - before);
                const std::uint64_t below = x & ~(~std::uint64_t{0} << bit);
                if (__builtin_expect(below != 0, 1)) return bit - (64 - __builtin_clzll(below));
            }
        }
        return high_part_far(start, first, first_mask, t);
    }

  private:
    static constexpr std::uint32_t kWindow = 4;

    // high_part() when the one, or the one before it, is not where it looks first: a word at a
    // time, clamped to the high parts.
    std::uint32_t high_part_far(std::uint64_t start, std::size_t first, std::uint64_t first_mask,
                                std::uint32_t t) const {
        std::size_t w = first;
        std::uint64_t x = high[w] & first_mask;
        std::uint32_t c = ones_in(x);
        while (t >= c && w + 1 < high_words) {
            t -= c;
            x = high[++w];
            c = ones_in(x);
        }
        if (t >= c) return 0;  // only a damaged image runs out of ones
        const std::uint32_t bit = select_in_word(x, t);
        // The one before it ends the previous code.
        std::uint64_t below = x & ~(~std::uint64_t{0} << bit);
        std::size_t v = w;
        while (below == 0 && v > first) {
            --v;
            below = high[v] & (v == first ? first_mask : ~std::uint64_t{0});
        }
        const std::uint64_t code_start = below == 0 ? start : 64 * std::uint64_t{v} + 64 - __builtin_clzll(below);
        return static_cast<std::uint32_t>(64 * std::uint64_t{w} + bit - code_start);
    }
};

// The bits of one partition's low parts under the widths. O(segments).
std::uint64_t partition_low_bits(const std::uint32_t* seg, const std::uint8_t* widths);

// The checks of a copying open, each O(its section), each relying on the ones before it:
// the bits after the last low part are zero;
bool low_tail_is_zero(const std::uint8_t* low, std::uint64_t low_bits);
// the high parts hold exactly one one per bucket, the last of them in the last word;
bool high_parts_ok(const std::uint64_t* high, std::uint64_t words, std::uint64_t buckets);
// and each sample is where its bucket's code begins.
bool samples_ok(const std::uint32_t* samples, const std::uint64_t* high, std::uint64_t words, std::uint64_t buckets);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_CODED_PILOTS_H
