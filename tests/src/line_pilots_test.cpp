// SPDX-License-Identifier: MIT
// Line-coded pilots: every pilot the coder stores reads back through the query's view, with the
// portable bit steps and with the processor's, whatever the pilots: codes that end past the
// first two words, lines that overflow, segments of no buckets and the widest pilots. And the
// check of a copying open accepts what the coder writes, and refuses lines it would not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "detail/line_pilots.h"

namespace {

using vesk::detail::kSegments;
using vesk::detail::line_pilot_arrays;
using vesk::detail::line_pilot_view;

// A segment table of the given run lengths, which tile the buckets of a partition in order.
std::vector<std::uint32_t> segment_table(const std::vector<std::uint32_t>& lengths) {
    std::vector<std::uint32_t> seg(kSegments);
    std::uint32_t first = 0;
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        seg[i] = first << 16 | lengths[i];
        first += lengths[i];
    }
    return seg;
}

struct coded {
    std::uint32_t partitions, buckets;
    std::vector<std::uint32_t> seg;
    line_pilot_arrays arrays;
    line_pilot_view view;

    coded(const std::vector<std::uint16_t>& pilots, std::uint32_t parts, const std::vector<std::uint32_t>& lengths)
        : partitions(parts), buckets(0), seg(segment_table(lengths)) {
        for (const std::uint32_t l : lengths) buckets += l;
        EXPECT_TRUE(vesk::detail::encode_line_pilots(pilots.data(), partitions, buckets, seg.data(), 3, arrays));
        view.bind(arrays.lines.data(), arrays.overflow.data(), arrays.overflow.size(), seg.data(),
                  arrays.buckets_per_line, partitions);
    }
    std::uint64_t lines() const { return (arrays.lines.size() - 1) / vesk::detail::kLineWords; }
    bool check() const {
        return vesk::detail::line_pilots_ok(arrays.lines.data(), lines(), arrays.overflow.size(), seg.data(),
                                            arrays.buckets_per_line, partitions);
    }
};

// The hash whose bucket in partition p is bucket a of segment i (bucket_of() in
// detail/function.h): the least low 28 bits that map there.
std::uint64_t hash_of(std::uint32_t i, std::uint32_t a, std::uint32_t length) {
    return (std::uint64_t{i} << 28) + (((std::uint64_t{a} << 28) + length - 1) / length);
}

template <class Bits>
void expect_every_pilot_reads_back(const coded& c, const std::vector<std::uint16_t>& pilots) {
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        const std::uint32_t first = c.seg[i] >> 16, length = c.seg[i] & 0xffffu;
        for (std::uint32_t p = 0; p < c.partitions; ++p) {
            for (std::uint32_t a = 0; a < length; ++a) {
                const std::size_t b = std::size_t{p} * c.buckets + first + a;
                ASSERT_EQ(c.view.read<Bits>(hash_of(i, a, length), p), pilots[b])
                    << "segment " << i << " partition " << p << " bucket " << a;
            }
        }
    }
}

struct pilot_case {
    const char* what;
    std::uint32_t partitions;
    std::vector<std::uint32_t> lengths;
    std::function<std::uint16_t(std::mt19937_64&, std::size_t)> pilot;
};

TEST(LinePilots, EveryPilotReadsBackAndPassesTheCheck) {
    const std::vector<std::uint32_t> curve = {7, 10, 13, 16, 19, 22, 26, 30, 35, 40, 46, 54, 63, 75, 94, 133};
    const auto geometric = [](double mean) {
        return [mean](std::mt19937_64& g, std::size_t) {
            return static_cast<std::uint16_t>(std::min(65535, std::geometric_distribution<int>(1 / mean)(g)));
        };
    };
    const pilot_case cases[] = {
        {"every pilot 0", 3, curve, [](std::mt19937_64&, std::size_t) -> std::uint16_t { return 0; }},
        {"every pilot the largest", 3, curve, [](std::mt19937_64&, std::size_t) -> std::uint16_t { return 65535; }},
        {"0 and the largest in turn", 3, curve,
         [](std::mt19937_64&, std::size_t b) -> std::uint16_t { return b % 2 == 0 ? 0 : 65535; }},
        // Small pilots with a rare very large one: the lines that hold one overflow.
        {"small pilots and rare large ones", 40, curve,
         [](std::mt19937_64& g, std::size_t) -> std::uint16_t {
             return g() % 50 == 0 ? static_cast<std::uint16_t>(60000 + g() % 5000)
                                  : static_cast<std::uint16_t>(g() % 4);
         }},
        {"geometric pilots of mean 300", 40, curve, geometric(300)},
        {"geometric pilots of mean 3", 40, curve, geometric(3)},
        // Ones counted past the first two words: many buckets of one-bit codes.
        {"pilots of 0 and 1", 20, curve,
         [](std::mt19937_64& g, std::size_t) -> std::uint16_t { return static_cast<std::uint16_t>(g() % 2); }},
        {"segments of no buckets", 5, {0, 0, 9, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, geometric(100)},
        {"one partition of one bucket", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, geometric(10)},
    };
    for (const pilot_case& pc : cases) {
        SCOPED_TRACE(pc.what);
        std::uint32_t buckets = 0;
        for (const std::uint32_t l : pc.lengths) buckets += l;
        std::mt19937_64 gen(7);
        std::vector<std::uint16_t> pilots(std::size_t{pc.partitions} * buckets);
        for (std::size_t b = 0; b < pilots.size(); ++b) pilots[b] = pc.pilot(gen, b);
        const coded c(pilots, pc.partitions, pc.lengths);
        expect_every_pilot_reads_back<vesk::detail::portable_bits>(c, pilots);
        if (vesk::detail::processor_deposits_bits())
            expect_every_pilot_reads_back<vesk::detail::depositing_bits>(c, pilots);
        EXPECT_TRUE(c.check());
    }
}

// A copying open takes only lines that the coder could have written: each of these changes
// leaves lines that a query still reads some pilot from, but that no coder writes, and the check
// refuses them.
TEST(LinePilots, TheCheckRefusesLinesTheCoderWouldNotWrite) {
    const std::vector<std::uint32_t> lengths = {3, 4, 5, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
    std::mt19937_64 gen(11);
    std::vector<std::uint16_t> pilots(std::size_t{8} * 246);
    for (std::uint16_t& p : pilots) p = static_cast<std::uint16_t>(gen() % 30 == 0 ? gen() : gen() % 300);
    const coded good(pilots, 8, lengths);
    ASSERT_TRUE(good.check());
    ASSERT_FALSE(good.arrays.overflow.empty()) << "some line must overflow";
    constexpr std::uint32_t kWords = vesk::detail::kLineWords;
    const auto spills = [](const std::uint64_t* line) { return (line[0] >> 5 & 1) != 0; };
    const struct {
        const char* what;
        std::function<void(std::vector<std::uint64_t>&, std::vector<std::uint16_t>&)> damage;
    } cases[] = {
        {"the one before the first code cleared",
         [](std::vector<std::uint64_t>& l, std::vector<std::uint16_t>&) { l[0] &= ~std::uint64_t{64}; }},
        {"a width of 17",
         [](std::vector<std::uint64_t>& l, std::vector<std::uint16_t>&) { l[0] = (l[0] & ~std::uint64_t{31}) | 17; }},
        // The first line holds the first segment's pilots, all of them, with room to spare.
        {"a bit between the codes and the low parts",
         [&](std::vector<std::uint64_t>& l, std::vector<std::uint16_t>&) {
             ASSERT_FALSE(spills(&l[0]));
             const std::uint32_t k = std::min<std::uint32_t>(good.arrays.buckets_per_line[0], 8 * lengths[0]);
             const std::uint32_t r = l[0] & 31;
             std::uint32_t bit = vesk::detail::kLineCodesBit;
             for (std::uint32_t ones = 0; ones < k; ++bit) ones += l[bit / 64] >> (bit % 64) & 1;
             ASSERT_LT(bit, vesk::detail::kLineBits - k * r) << "the first line must have a gap";
             l[bit / 64] |= std::uint64_t{1} << (bit % 64);
         }},
        {"a full line marked as overflowing",
         [&](std::vector<std::uint64_t>& l, std::vector<std::uint16_t>&) {
             for (std::size_t at = 0; at + 1 < l.size(); at += kWords) {
                 if (!spills(&l[at])) {
                     l[at] |= 32;
                     return;
                 }
             }
         }},
        {"an overflowing line holding one pilot fewer",
         [&](std::vector<std::uint64_t>& l, std::vector<std::uint16_t>&) {
             for (std::size_t at = 0; at + 1 < l.size(); at += kWords) {
                 if (spills(&l[at])) {
                     l[at + kWords - 1] -= std::uint64_t{1} << 32;
                     return;
                 }
             }
         }},
        {"an overflow pilot left over",
         [](std::vector<std::uint64_t>&, std::vector<std::uint16_t>& o) { o.push_back(o.back()); }},
        {"a bit after the last line", [](std::vector<std::uint64_t>& l, std::vector<std::uint16_t>&) { l.back() = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> lines = good.arrays.lines;
        std::vector<std::uint16_t> overflow = good.arrays.overflow;
        c.damage(lines, overflow);
        EXPECT_FALSE(vesk::detail::line_pilots_ok(lines.data(), good.lines(), overflow.size(), good.seg.data(),
                                                  good.arrays.buckets_per_line, 8));
    }
}

}  // namespace
