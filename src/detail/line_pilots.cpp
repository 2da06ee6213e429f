// SPDX-License-Identifier: MIT
// line_pilots.cpp: coding a function's pilots in lines, reading them, and checking the coded form.
#include "detail/line_pilots.h"

#include "detail/workers.h"

#include <algorithm>
#include <iterator>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vesk::detail {
namespace {

// The width of fewest bits for the pilots of one segment, coded one after another: a pilot p
// costs r + 1 + (p >> r) under width r. The smallest wins a tie.
std::uint32_t segment_width(const std::vector<std::uint16_t>& pilots) {
    std::uint64_t cost[kCodedPilotBits + 1] = {};
    for (const std::uint16_t p : pilots) {
        for (std::uint32_t r = 0; r <= kCodedPilotBits; ++r) cost[r] += r + 1 + (p >> r);
    }
    return static_cast<std::uint32_t>(std::min_element(std::begin(cost), std::end(cost)) - cost);
}

// How the pilots of one line are coded: the width, and how many of them the line holds.
struct line_choice {
    std::uint32_t r, m;
};

// The bits that pilots[0 .. m) take under width r, codes and low parts, after the line's header.
std::uint32_t line_bits(const std::uint16_t* pilots, std::uint32_t m, std::uint32_t r) {
    std::uint32_t bits = kLineCodesBit + m * r;
    for (std::uint32_t t = 0; t < m; ++t) bits += 1 + (pilots[t] >> r);
    return bits;
}

// The most buckets the builder puts in a line: the ones that end their codes then fit the first
// two words whenever the low parts are wide enough, which the query reads first. The first,
// crowded buckets' pilots are small enough for more, but they are few, and a sixteenth of the
// keys each.
constexpr std::uint32_t kFastLineBuckets = 96;

// The widths tried for a line: those near its segment's, where every line's best lies but for
// a few, which then keep fewer pilots.
constexpr std::uint32_t kWidthReach = 3;

// How the k pilots of one line fare, given their segment's width: all of them, in the width of
// fewest bits, if any such fits; otherwise the most that fit before the overflow fields, smaller
// widths winning ties.
line_choice fit_line(const std::uint16_t* pilots, std::uint32_t k, std::uint32_t width) {
    const std::uint32_t lo = width > kWidthReach ? width - kWidthReach : 0;
    const std::uint32_t hi = std::min(width + kWidthReach, kCodedPilotBits);
    std::uint32_t best_r = lo, best_bits = UINT32_MAX;
    for (std::uint32_t r = lo; r <= hi; ++r) {
        const std::uint32_t bits = line_bits(pilots, k, r);
        if (bits < best_bits) best_bits = bits, best_r = r;
    }
    if (best_bits <= kLineBits) return {best_r, k};
    line_choice best{lo, 0};
    for (std::uint32_t r = lo; r <= hi; ++r) {
        std::uint32_t m = 0, bits = kLineCodesBit;
        while (m < k && bits + r + 1 + (pilots[m] >> r) <= kOverflowLineEnd) bits += r + 1 + (pilots[m++] >> r);
        if (m > best.m) best = {r, m};
    }
    return best;
}

// The coding of a line: fit_line()'s, but where all the pilots fit, in the widest width that
// still holds them, since the line's bits cost the same whatever it leaves unused, and the
// wider the low parts, the shorter the codes that a query counts ones over.
line_choice choose_line(const std::uint16_t* pilots, std::uint32_t k, std::uint32_t width) {
    line_choice c = fit_line(pilots, k, width);
    if (c.m < k) return c;
    for (std::uint32_t r = kCodedPilotBits; r > c.r; --r) {
        if (line_bits(pilots, k, r) <= kLineBits) return {r, k};
    }
    return c;
}

void put_bits(std::uint64_t* words, std::uint32_t at, std::uint64_t value, std::uint32_t bits) {
    if (bits == 0) return;
    words[at / 64] |= value << (at % 64);
    if (at % 64 + bits > 64) words[at / 64 + 1] |= value >> (64 - at % 64);
}

// Appends the line of the k pilots at pilots, coded as chosen, to out; the pilots past the ones
// it holds go to overflow.
void write_line(const std::uint16_t* pilots, std::uint32_t k, line_choice c, line_pilot_arrays& out) {
    std::uint64_t w[kLineWords] = {};
    const bool spills = c.m < k;
    w[0] = c.r | std::uint64_t{spills} << 5 | std::uint64_t{1} << 6;
    std::uint32_t at = kLineCodesBit;
    const std::uint32_t end = spills ? kOverflowLineEnd : kLineBits;
    for (std::uint32_t t = 0; t < c.m; ++t) {
        at += pilots[t] >> c.r;
        put_bits(w, at++, 1, 1);
        put_bits(w, end - (t + 1) * c.r, pilots[t] & ((1u << c.r) - 1), c.r);
    }
    if (spills) {
        w[kLineWords - 1] |= std::uint64_t{c.m} << 32 | std::uint64_t{out.overflow.size()} << 39;
        out.overflow.insert(out.overflow.end(), pilots + c.m, pilots + k);
    }
    out.lines.insert(out.lines.end(), std::begin(w), std::end(w));
}

// The lines of one segment's pilots, of segment_width() width, at per_line a line.
void write_segment(const std::vector<std::uint16_t>& pilots, std::uint32_t width, std::uint32_t per_line,
                   line_pilot_arrays& out) {
    for (std::size_t s = 0; s < pilots.size(); s += per_line) {
        const auto k = static_cast<std::uint32_t>(std::min<std::size_t>(per_line, pilots.size() - s));
        write_line(pilots.data() + s, k, choose_line(pilots.data() + s, k, width), out);
    }
}

// The buckets per line of fewest bits for one segment's pilots, of segment_width() width, a line
// costing its 512 bits and each pilot it leaves 16 more. Line sizes are tried around the one
// that the segment's bits per pilot at its width would fill, up to kFastLineBuckets; the
// smallest wins a tie.
std::uint32_t choose_per_line(const std::vector<std::uint16_t>& pilots, std::uint32_t width) {
    std::uint64_t bits = 0;
    for (const std::uint16_t p : pilots) bits += width + 1 + (p >> width);
    const double per_pilot = static_cast<double>(bits) / static_cast<double>(pilots.size());
    const auto fill = static_cast<std::uint32_t>((kLineBits - kLineCodesBit) / per_pilot);
    const std::uint32_t lo = std::clamp<std::uint32_t>(fill * 3 / 4, 1, kFastLineBuckets);
    const std::uint32_t hi = std::clamp<std::uint32_t>(fill + fill / 8 + 2, lo, kFastLineBuckets);
    std::uint32_t best = lo;
    std::uint64_t best_cost = UINT64_MAX;
    for (std::uint32_t per_line = lo; per_line <= hi; ++per_line) {
        std::uint64_t cost = 0;
        for (std::size_t s = 0; s < pilots.size(); s += per_line) {
            const auto k = static_cast<std::uint32_t>(std::min<std::size_t>(per_line, pilots.size() - s));
            cost += kLineBits + kCodedPilotBits * (k - fit_line(pilots.data() + s, k, width).m);
        }
        if (cost < best_cost) best_cost = cost, best = per_line;
    }
    return best;
}

// The pilots of segment i, partition by partition.
std::vector<std::uint16_t> segment_pilots(const std::uint16_t* pilots, std::uint32_t partitions, std::uint32_t buckets,
                                          const std::uint32_t* seg, std::uint32_t i) {
    std::vector<std::uint16_t> out;
    out.reserve(std::size_t{partitions} * segment_length(seg, i));
    for (std::uint32_t p = 0; p < partitions; ++p) {
        const std::uint16_t* const row = pilots + std::size_t{p} * buckets + segment_first(seg, i);
        out.insert(out.end(), row, row + segment_length(seg, i));
    }
    return out;
}

// The lines of segment i, of buckets buckets over all partitions, at per_line a line.
std::uint64_t segment_lines(std::uint64_t buckets, std::uint32_t per_line) {
    return (buckets + per_line - 1) / per_line;
}

// Writes the lines of every segment into out, choosing each segment's buckets per line: the
// segments on up to `threads` threads, each with the offsets into an overflow of its own, then
// one after another, each line that overflows moved on by the overflow of the segments before
// its own.
void write_lines(const std::uint16_t* pilots, std::uint32_t partitions, std::uint32_t buckets, const std::uint32_t* seg,
                 std::uint32_t threads, line_pilot_arrays& out) {
    line_pilot_arrays parts[kSegments];
    std::fill(std::begin(out.buckets_per_line), std::end(out.buckets_per_line), std::uint8_t{0});
    run_tasks(threads, kSegments, [&](std::uint32_t, std::uint32_t i) {
        if (segment_length(seg, i) == 0) return true;
        const std::vector<std::uint16_t> v = segment_pilots(pilots, partitions, buckets, seg, i);
        const std::uint32_t width = segment_width(v);
        out.buckets_per_line[i] = static_cast<std::uint8_t>(choose_per_line(v, width));
        write_segment(v, width, out.buckets_per_line[i], parts[i]);
        return true;
    });
    out.lines.clear();
    out.overflow.clear();
    for (line_pilot_arrays& part : parts) {
        const std::uint64_t before = out.overflow.size();
        for (std::size_t at = 0; at < part.lines.size(); at += kLineWords) {
            if ((part.lines[at] >> 5 & 1) != 0) part.lines[at + kLineWords - 1] += before << 39;
        }
        out.lines.insert(out.lines.end(), part.lines.begin(), part.lines.end());
        out.overflow.insert(out.overflow.end(), part.overflow.begin(), part.overflow.end());
    }
    out.lines.push_back(0);
}

}  // namespace

std::uint64_t line_count(const std::uint32_t* seg, const std::uint8_t* buckets_per_line, std::uint32_t partitions) {
    std::uint64_t lines = 0;
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        const std::uint64_t buckets = std::uint64_t{partitions} * segment_length(seg, i);
        if (buckets == 0) continue;
        const std::uint32_t per_line = buckets_per_line[i];
        if (per_line == 0 || per_line > kMaxLineBuckets) return 0;
        lines += segment_lines(buckets, per_line);
    }
    return lines;
}

bool processor_deposits_bits() {
#if defined(__x86_64__)
    // Read once, from the processor's own feature words: population count (leaf 1), leading
    // zero count (leaf 0x80000001) and the two bit manipulation sets (leaf 7).
    static const bool deposits = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_POPCNT) == 0) return false;
        if (__get_cpuid(0x80000001, &a, &b, &c, &d) == 0 || (c & bit_LZCNT) == 0) return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_BMI) != 0 && (b & bit_BMI2) != 0;
    }();
    return deposits;
#else
    return false;
#endif
}

void line_pilot_view::bind(const std::uint64_t* line_section, const std::uint16_t* overflow_section,
                           std::size_t overflow_pilots, const std::uint32_t* seg, const std::uint8_t* buckets_per_line,
                           std::uint32_t partitions) {
    static constexpr std::uint16_t no_overflow[1] = {0};
    lines = line_section;
    overflow = overflow_pilots == 0 ? no_overflow : overflow_section;
    overflow_count = overflow_pilots == 0 ? 1 : overflow_pilots;
    std::uint64_t start[kSegments] = {};
    for (std::uint32_t i = 0; i + 1 < kSegments; ++i) {
        const std::uint64_t buckets = std::uint64_t{partitions} * segment_length(seg, i);
        start[i + 1] = start[i] + segment_lines(buckets, std::max<std::uint32_t>(buckets_per_line[i], 1));
    }
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        std::uint32_t k = i;
        while (k + 1 < kSegments && segment_length(seg, k) == 0) ++k;
        segment& s = segments[i];
        s.mask = k == i ? 0x0fffffffu : 0;
        s.length = segment_length(seg, k);
        s.start = start[k];
        s.per_line = std::max<std::uint32_t>(buckets_per_line[k], 1);
        // 2^shift / K_k rounded up, with shift = 30 + the bits of K_k - 1: the quotient is exact
        // below 2^30, and the product stays below 2^61.
        s.shift = 30;
        while ((std::uint32_t{1} << (s.shift - 30)) < s.per_line) ++s.shift;
        s.magic = (std::uint64_t{1} << s.shift) / s.per_line + 1;
    }
}

bool encode_line_pilots(const std::uint16_t* pilots, std::uint32_t partitions, std::uint32_t buckets,
                        const std::uint32_t* seg, std::uint32_t threads, line_pilot_arrays& out) {
    if (std::uint64_t{partitions} * buckets > kMaxLineCodedBuckets) return false;
    write_lines(pilots, partitions, buckets, seg, threads, out);
    return out.overflow.size() <= kMaxOverflowPilots;
}

namespace {

// The first set bit of the line at or after bit `from` and below `to`, or `to`.
std::uint32_t next_one(const std::uint64_t* line, std::uint32_t from, std::uint32_t to) {
    while (from < to) {
        const std::uint64_t x = line[from / 64] >> (from % 64);
        if (x != 0) return std::min(to, from + static_cast<std::uint32_t>(__builtin_ctzll(x)));
        from = (from / 64 + 1) * 64;
    }
    return to;
}

// Whether one line holding k places is one that the coder could have written, given how many
// pilots the overflow held before it, which it then moves on by the pilots the line sends there.
bool line_ok(const std::uint64_t* line, std::uint32_t k, std::uint64_t& overflowed) {
    const std::uint64_t w0 = line[0], w7 = line[kLineWords - 1];
    const std::uint32_t r = static_cast<std::uint32_t>(w0) & 31;
    const bool spills = (w0 >> 5 & 1) != 0;
    if (r > kCodedPilotBits || (w0 >> 6 & 1) == 0) return false;
    std::uint32_t m = k, end = kLineBits;
    if (spills) {
        m = static_cast<std::uint32_t>(w7 >> 32) & kMaxLineBuckets;
        if (m >= k || (w7 >> 39) != overflowed) return false;
        overflowed += k - m;
        end = kOverflowLineEnd;
    }
    // The m codes, from bit 7: each a run of zeros short enough for a pilot below 2^16, then a one.
    std::uint32_t at = kLineCodesBit;
    for (std::uint32_t t = 0; t < m; ++t) {
        const std::uint32_t one = next_one(line, at, end);
        if (one >= end || ((one - at) >> (kCodedPilotBits - r)) != 0) return false;
        at = one + 1;
    }
    // Nothing between the codes and the low parts.
    const std::uint32_t low = end - std::min(end, m * r);
    return at <= low && next_one(line, at, low) == low;
}

}  // namespace

bool line_pilots_ok(const std::uint64_t* line_section, std::uint64_t lines, std::size_t overflow_pilots,
                    const std::uint32_t* seg, const std::uint8_t* buckets_per_line, std::uint32_t partitions) {
    // line_count() is 0 for buckets per line that no line-coded function has.
    if (lines == 0 || line_count(seg, buckets_per_line, partitions) != lines) return false;
    std::uint64_t line = 0, overflowed = 0;
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        const std::uint64_t buckets = std::uint64_t{partitions} * segment_length(seg, i);
        for (std::uint64_t first = 0; first < buckets; first += buckets_per_line[i], ++line) {
            const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(buckets_per_line[i], buckets - first));
            if (!line_ok(line_section + line * kLineWords, k, overflowed)) return false;
        }
    }
    return overflowed == overflow_pilots && line_section[lines * kLineWords] == 0;
}

}  // namespace vesk::detail
