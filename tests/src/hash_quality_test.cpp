// SPDX-License-Identifier: MIT
// The 4- and 8-byte hash against the key sets that defeat cheap hashes: every part of the
// hash that the function uses (partition, bucket, slot) must look uniform and independent
// over counters, strided ids and keys that differ only in their high bits. A linear hash
// (one multiply, or one folded multiply) spreads such keys too evenly, which is as wrong for
// hash and displace as too unevenly: each bucket's keys then sit at fixed distances that no
// pilot separates. So the counts are checked on both sides of their expectation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "detail/function.h"
#include "detail/hash.h"

namespace {

using namespace vesk::detail;

constexpr std::uint32_t kKeys = 1u << 17;

// Key i of a set of kKeys keys of `bits` bits.
struct key_set {
    const char* name;
    std::uint64_t (*key)(std::uint32_t i, int bits);
};

const key_set kKeySets[] = {
    {"sequential", [](std::uint32_t i, int) { return std::uint64_t{i}; }},
    {"times_100", [](std::uint32_t i, int) { return std::uint64_t{i} * 100; }},
    {"times_2_15", [](std::uint32_t i, int) { return std::uint64_t{i} << 15; }},
    {"high_bits_only", [](std::uint32_t i, int bits) { return std::uint64_t{i} << (bits - 17); }},
};
static_assert(kKeys == 1u << 17, "high_bits_only fills the top 17 bits");

std::uint64_t hash_of(std::uint64_t v, std::uint32_t len, const hash_seeds& k) {
    return len == 8 ? hash8(v, k) : hash4(static_cast<std::uint32_t>(v), k);
}

// Pearson's statistic of counts against a uniform expectation, as a number of standard
// deviations from its mean (degrees of freedom: cells - 1).
double chi_square_sigmas(const std::vector<std::uint32_t>& counts, double keys) {
    const double expected = keys / static_cast<double>(counts.size());
    double chi = 0;
    for (const std::uint32_t c : counts) chi += (c - expected) * (c - expected) / expected;
    const double df = static_cast<double>(counts.size() - 1);
    return (chi - df) / std::sqrt(2 * df);
}

class HashQuality : public ::testing::TestWithParam<std::tuple<key_set, std::uint32_t>> {
  protected:
    std::vector<std::uint64_t> hashes(std::uint64_t seed) const {
        const key_set& set = std::get<0>(GetParam());
        const std::uint32_t len = std::get<1>(GetParam());
        const hash_seeds k = hash_seeds::from_seed(seed);
        std::vector<std::uint64_t> h(kKeys);
        for (std::uint32_t i = 0; i < kKeys; ++i) h[i] = hash_of(set.key(i, static_cast<int>(8 * len)), len, k);
        return h;
    }
};

// Each part alone over 4096 cells, then all three together over 8 x 8 x 8 cells, which is
// where a correlation between them would show. Within 6 standard deviations either way:
// wide enough that a sound hash fails once in hundreds of millions, narrow enough for the
// structured counts of a linear one.
TEST_P(HashQuality, PartitionBucketAndSlotAreUniformAndIndependent) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const std::vector<std::uint64_t> hs = hashes(seed);
        std::vector<std::uint32_t> partition(4096), bucket(4096), slot(4096), joint(512);
        for (const std::uint64_t h : hs) {
            // bucket_of() reads the low 32 bits from the top down.
            const auto low = static_cast<std::uint32_t>(h);
            ++partition[partition_of(h, 4096)];
            ++bucket[low >> 20];
            ++slot[slot_of(h, 0, 4096)];
            ++joint[partition_of(h, 8) * 64 + (low >> 29) * 8 + slot_of(h, 0, 8)];
        }
        EXPECT_LT(std::abs(chi_square_sigmas(partition, kKeys)), 6.0) << "partition";
        EXPECT_LT(std::abs(chi_square_sigmas(bucket, kKeys)), 6.0) << "bucket";
        EXPECT_LT(std::abs(chi_square_sigmas(slot, kKeys)), 6.0) << "slot";
        EXPECT_LT(std::abs(chi_square_sigmas(joint, kKeys)), 6.0) << "joint";
    }
}

// Keys that share a partition and a bucket must be told apart by the pilots: over all 256
// pilots, two such keys should share a slot of a table of m about 256 / m times. Too many
// shared slots is the failure that makes a build search long; the pairs are the neighbours
// in key order, the ones a structured hash keeps closest.
TEST_P(HashQuality, PilotsSeparateKeysOfOneBucket) {
    constexpr std::uint32_t kTable = 64;
    const std::vector<std::uint64_t> hs = hashes(1);
    // Buckets as the function makes them, simplified: 4096 partitions of 32 buckets each.
    std::vector<std::vector<std::uint64_t>> buckets(4096 * 32);
    for (const std::uint64_t h : hs) {
        buckets[partition_of(h, 4096) * 32 + (static_cast<std::uint32_t>(h) >> 27)].push_back(h);
    }
    double pairs = 0, shared = 0;
    for (const auto& b : buckets) {
        for (std::size_t i = 1; i < b.size(); ++i) {
            pairs += 1;
            for (std::uint32_t pilot = 0; pilot < kPilots; ++pilot) {
                shared += slot_of(b[i - 1], pilot, kTable) == slot_of(b[i], pilot, kTable);
            }
        }
    }
    ASSERT_GT(pairs, 1000);
    // A binomial count of pairs * 256 tries at 1/kTable: its mean and standard deviation.
    const double mean = pairs * kPilots / kTable;
    const double sigma = std::sqrt(mean * (1 - 1.0 / kTable));
    EXPECT_LT(std::abs(shared - mean), 6 * sigma) << shared << " shared slots over " << pairs << " pairs";
}

INSTANTIATE_TEST_SUITE_P(StructuredKeys, HashQuality,
                         ::testing::Combine(::testing::ValuesIn(kKeySets), ::testing::Values(4u, 8u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_bytes";
                         });

}  // namespace
