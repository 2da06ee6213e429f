// SPDX-License-Identifier: MIT
// line_pilots.h: pilots coded close to their entropy, each bucket's inside one cache line that
// its index alone locates.
//
// The buckets of segment i of the bucket map (bucket_of() in detail/function.h), len_i of them in
// each partition from first_i, are taken partition by partition, g = p * len_i + (j - first_i) for
// bucket j of partition p, and stored K_i to a line of 64 bytes: line start_i + g / K_i, place
// t = g % K_i in it, where start_i is the lines of the segments before i. K_i is chosen per
// segment when the function is built: the pilots of the first, crowded buckets and of the last
// ones of one key spread differently, and so does the number a line holds.
//
// A line, read as a little-endian bit string of its eight words:
//   bits 0 .. 4   r, the width of the low parts of the line's pilots, 0 .. 16
//   bit 5         set when the line overflows: its buckets from m on keep their pilots in the
//                 overflow section, 16 bits each
//   bit 6         one, standing for the end of the code before the first
//   from bit 7    the high part p >> r of each pilot coded in the line, in unary: that many
//                 zeros, then a one
//   low parts     the low r bits of pilot t at E - (t + 1) r, down from E = 512, or from
//                 E = 480 in a line that overflows, whose bits 480 .. 486 hold m and bits
//                 487 .. 511 where in the overflow section the pilot of bucket m is
//   every other bit is zero.
// So a pilot is one line: the low part lies where t and r place it, and the high part's one is
// found by counting the ones of the first two words, where the codes of most lines end; only
// the pilots past them, and the about 1.5 % that overflow, read further.
#ifndef VESK_DETAIL_LINE_PILOTS_H
#define VESK_DETAIL_LINE_PILOTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detail/coded_pilots.h"

namespace vesk::detail {

constexpr std::uint32_t kLineBits = 512;
constexpr std::uint32_t kLineWords = kLineBits / 64;
// The most buckets of one line: its m is a 7-bit field.
constexpr std::uint32_t kMaxLineBuckets = 127;
// Where the codes begin, after r, the overflow bit and the one before the first code.
constexpr std::uint32_t kLineCodesBit = 7;
// Where the low parts of a line that overflows end: its last 32 bits hold m and the offset.
constexpr std::uint32_t kOverflowLineEnd = 480;
// The most pilots of the overflow section: its offsets are 25-bit fields.
constexpr std::uint64_t kMaxOverflowPilots = std::uint64_t{1} << 25;
// The most buckets of a line-coded function: g / K_i is a multiply and a shift below this.
constexpr std::uint64_t kMaxLineCodedBuckets = std::uint64_t{1} << 30;

// The bytes of the line section of lines lines: 8 more than they fill, so that the 8-byte read
// of a low part that begins in a line's last byte stays inside.
inline std::uint64_t line_section_bytes(std::uint64_t lines) { return lines * (kLineBits / 8) + 8; }

// The lines of partitions x the segments of seg at buckets_per_line[i] buckets to a line; 0 if a
// segment of buckets has 0 to a line or more than kMaxLineBuckets.
std::uint64_t line_count(const std::uint32_t* seg, const std::uint8_t* buckets_per_line, std::uint32_t partitions);

// Counting and selecting the set bits of a word with the baseline instructions of any processor.
struct portable_bits {
    static std::uint32_t ones(std::uint64_t x) { return ones_in(x); }
    static std::uint32_t select(std::uint64_t x, std::uint32_t t) { return select_in_word(x, t); }
    static std::uint32_t leading_zeros(std::uint64_t x) { return x == 0 ? 64 : __builtin_clzll(x); }
};

// The same with the instructions that count set bits, count leading zeros and deposit bits, which
// x86-64 processors have had since 2013, though not its baseline: the deposit of 1 << t into x
// sets only the bit of x that has t set bits below it. As asm statements, so that the query
// compiled for the baseline inlines them; a function takes these only where
// processor_deposits_bits() (bind() in detail/function.h). Elsewhere they are portable_bits.
#if defined(__x86_64__)
struct depositing_bits {
    static std::uint32_t ones(std::uint64_t x) {
        std::uint64_t c;
        asm("popcnt %1, %0" : "=r"(c) : "r"(x));
        return static_cast<std::uint32_t>(c);
    }
    static std::uint32_t select(std::uint64_t x, std::uint32_t t) {
        std::uint64_t bit, at;
        asm("pdep %2, %1, %0" : "=r"(bit) : "r"(std::uint64_t{1} << t), "r"(x));
        asm("tzcnt %1, %0" : "=r"(at) : "r"(bit));
        return static_cast<std::uint32_t>(at);
    }
    static std::uint32_t leading_zeros(std::uint64_t x) {
        std::uint64_t c;
        asm("lzcnt %1, %0" : "=r"(c) : "r"(x));
        return static_cast<std::uint32_t>(c);
    }
};
#else
struct depositing_bits : portable_bits {};
#endif

// Whether this processor runs depositing_bits. O(1) after the first call.
bool processor_deposits_bits();

// What the query reads of line-coded pilots, bound once to the sections of an image.
struct line_pilot_view {
    const std::uint64_t* lines = nullptr;
    const std::uint16_t* overflow = nullptr;
    std::size_t overflow_count = 0;  // at least 1: bind() stands in for an empty section
    // Segment i's, for the keys whose hash's low 32 bits x have i in their top four: the place
    // g = p * len_i + (j - first_i) of bucket j of partition p is
    // ((p << 28) + (x & mask)) * len >> 28 (bucket_of() in detail/function.h gives j - first_i as
    // (x & 0x0fffffff) * len_i >> 28), its line start + (g * magic >> shift) and its place in the
    // line g less that quotient times per_line: g / K_i and g % K_i for every g below
    // kMaxLineCodedBuckets. The keys of a segment of no buckets land in the first bucket of the
    // next one (bucket_of()): theirs has a mask of 0 and that segment's length and lines.
    struct segment {
        std::uint64_t mask, length, start, magic;
        std::uint32_t shift, per_line;
    };
    segment segments[kSegments] = {};

    // Points the view at the sections of a function of the given geometry and line widths.
    void bind(const std::uint64_t* line_section, const std::uint16_t* overflow_section, std::size_t overflow_pilots,
              const std::uint32_t* seg, const std::uint8_t* buckets_per_line, std::uint32_t partitions);

    struct place {
        const std::uint64_t* line;
        std::uint32_t t, per_line;
    };
    // Where the pilot of the bucket of a key of hash h in partition p is: the checked segment
    // table keeps the line inside the section.
    place locate(std::uint64_t h, std::size_t p) const {
        const auto x = static_cast<std::uint32_t>(h);
        const segment& s = segments[x >> 28];
        const std::uint64_t g = ((std::uint64_t{p} << 28) + (x & s.mask)) * s.length >> 28;
        const std::uint64_t d = (g * s.magic) >> s.shift;
        return {lines + (s.start + d) * kLineWords, static_cast<std::uint32_t>(g - d * s.per_line), s.per_line};
    }
    const void* address(std::uint64_t h, std::size_t p) const { return locate(h, p).line; }

    // The pilot of the bucket of a key of hash h in partition p, counting and selecting bits with
    // Bits. Any bytes in the sections give some pilot, read inside them.
    template <class Bits>
    std::uint32_t read(std::uint64_t h, std::size_t p) const {
        const place at = locate(h, p);
        const std::uint64_t* const line = at.line;
        const std::uint32_t t = at.t;
        const std::uint64_t w0 = line[0], w1 = line[1], w7 = line[kLineWords - 1];
        const std::uint32_t r = static_cast<std::uint32_t>(w0) & 31;
        const std::uint32_t spills = static_cast<std::uint32_t>(w0 >> 5) & 1;
        const std::uint32_t m = spills != 0 ? static_cast<std::uint32_t>(w7 >> 32) & kMaxLineBuckets : at.per_line;
        if (__builtin_expect(t >= m, 0)) return overflow_pilot(w7, t - m);
        // The mask keeps a damaged line's place inside the line and changes no valid one.
        const std::uint32_t low_at =
            (kLineBits - (kLineBits - kOverflowLineEnd) * spills - (t + 1) * r) & (kLineBits - 1);
        const std::uint32_t low =
            static_cast<std::uint32_t>(load64(reinterpret_cast<const unsigned char*>(line) + low_at / 8) >>
                                       (low_at % 8)) &
            ((std::uint32_t{1} << r) - 1);
        // The one that ends code t is one t + 1 of the codes, the one at bit 6 being one 0.
        const std::uint64_t y0 = w0 & ~std::uint64_t{63};
        const std::uint32_t one = t + 1, c0 = Bits::ones(y0);
        if (__builtin_expect(one >= c0 + Bits::ones(w1), 0)) return (far_high_part(line, one) << r) | low;
        // Masks rather than selects, which the compiler may make branches: which word holds the
        // one is as likely one as the other.
        const std::uint64_t second = std::uint64_t{0} - (one >= c0);
        const std::uint64_t x = (w1 & second) | (y0 & ~second);
        const std::uint32_t bit = Bits::select(x, one - (c0 & static_cast<std::uint32_t>(second)));
        // The zeros between the one before, in x below bit or else the last of y0, and this one.
        const std::uint64_t below = x & ((std::uint64_t{1} << bit) - 1);
        const std::uint32_t in_y0 = Bits::leading_zeros(y0) & (std::uint32_t{0} - (below == 0));
        const std::uint32_t high = bit + Bits::leading_zeros(below) - 64 + in_y0;
        return (high << r) | low;
    }

  private:
    [[gnu::noinline]] std::uint32_t overflow_pilot(std::uint64_t w7, std::uint32_t past_m) const {
        const std::uint64_t i = (w7 >> 39) + past_m;
        return overflow[i < overflow_count ? i : overflow_count - 1];
    }
    // The zeros before one `one` of the codes since the one before it, a word at a time through
    // the line; 0 for a damaged line that has too few.
    [[gnu::noinline]] static std::uint32_t far_high_part(const std::uint64_t* line, std::uint32_t one) {
        std::uint32_t last = 0;  // the bit of the last one of the words passed
        for (std::uint32_t w = 0; w < kLineWords; ++w) {
            const std::uint64_t x = w == 0 ? line[0] & ~std::uint64_t{63} : line[w];
            const std::uint32_t c = ones_in(x);
            if (one < c) {
                const std::uint32_t bit = 64 * w + select_in_word(x, one);
                const std::uint64_t below = x & ~(~std::uint64_t{0} << (bit % 64));
                const std::uint32_t before = below != 0 ? 64 * w + 63 - __builtin_clzll(below) : last;
                return bit - before - 1;
            }
            if (c != 0) last = 64 * w + 63 - __builtin_clzll(x);
            one -= c;
        }
        return 0;
    }
};

// Pilots in lines, as the builder hands them to the image.
struct line_pilot_arrays {
    std::uint8_t buckets_per_line[kSegments] = {};
    std::vector<std::uint64_t> lines;  // 8 words a line, and one more word of zeros
    std::vector<std::uint16_t> overflow;
};

// Codes the pilots of partitions x buckets buckets (each below 2^kCodedPilotBits, by bucket) under
// the segment table seg into out, choosing each segment's buckets per line, the segments on up
// to `threads` threads. O(buckets x the widths and line sizes tried); the same out whatever the
// thread count. False if the function has more buckets than kMaxLineCodedBuckets or more
// overflowing pilots than kMaxOverflowPilots. Throws std::bad_alloc.
bool encode_line_pilots(const std::uint16_t* pilots, std::uint32_t partitions, std::uint32_t buckets,
                        const std::uint32_t* seg, std::uint32_t threads, line_pilot_arrays& out);

// Whether the lines, under the stored buckets per line, are lines that encode_line_pilots() could
// have written: each has a width of at most 16 and its one before the first code; holds its
// places' codes, every pilot below 2^16, or, if it overflows, fewer, with the offset of its
// first overflowing pilot where the lines before it leave the overflow; and has zeros between its
// codes and its low parts. The lines send exactly overflow_pilots pilots to the overflow, and the
// word after them is zero. The check of a copying open. O(bits of the lines).
bool line_pilots_ok(const std::uint64_t* line_section, std::uint64_t lines, std::size_t overflow_pilots,
                    const std::uint32_t* seg, const std::uint8_t* buckets_per_line, std::uint32_t partitions);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_LINE_PILOTS_H
