// function.h: the stored form of a built function and the query over it.
#ifndef VESK_DETAIL_FUNCTION_H
#define VESK_DETAIL_FUNCTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detail/hash.h"

namespace vesk::detail {

// Where a key of hash h lands inside its partition, for a given pilot. The pilot is spread
// over all 64 bits before the xor; the xorshift and the multiply then make the top bits,
// which the range reduction keeps, depend on every bit of h and of the pilot.
inline std::uint64_t pilot_word(std::uint64_t pilot) { return (pilot + 1) * 0x9e3779b97f4a7c15ULL; }

inline std::uint32_t slot_of(std::uint64_t h, std::uint64_t pword, std::uint32_t table) {
    std::uint64_t x = h ^ pword;
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ULL;
    return static_cast<std::uint32_t>(mul_hi(x, table));
}

// The bucket of a key inside its partition, from the low 32 bits of its hash (the partition
// took the high ones). The map x -> x * (A + (1 - A) * x) sends about three times as many
// keys per bucket to the first buckets as to the last; the builder places the crowded first
// buckets while the table is still empty, which keeps the late, nearly-full placements to
// buckets of one or two keys.
constexpr std::uint32_t kSkewA = 0x50000000u;  // A = 0.3125

inline std::uint32_t bucket_of(std::uint64_t h, std::uint32_t buckets) {
    const std::uint64_t x = static_cast<std::uint32_t>(h);
    const std::uint64_t slope = kSkewA + ((x * (0x100000000ULL - kSkewA)) >> 32);
    const std::uint64_t y = (x * slope) >> 32;
    return static_cast<std::uint32_t>((y * buckets) >> 32);
}

inline std::uint32_t partition_of(std::uint64_t h, std::uint32_t partitions) {
    return static_cast<std::uint32_t>(mul_hi(h, partitions));
}

}  // namespace vesk::detail

// The function. Keys are split by hash into `partitions` partitions of about the same size,
// each an independent hash-and-displace table:
//
//   h          = hash_key(key, keys)
//   p          = partition_of(h, partitions)           base = offsets[p],
//                                                      n_p  = offsets[p + 1] - base
//   b          = p * buckets_per_partition + bucket_of(h, buckets_per_partition)
//   pilot      = pilots[b]
//   s          = slot_of(h, pilot_word(pilot), n_p + slack)
//   position   = base + s                              when s <  n_p
//              = base + remap[p * slack + s - n_p]     when s >= n_p
//
// Invariants, established by the builder and relied on by the query:
//  - offsets has partitions + 1 entries, offsets[0] = 0, offsets[partitions] = n, and every
//    partition holds at least one key and fewer than 65536 - slack, so remap entries fit in
//    16 bits and base + remap[...] < n always.
//  - Over the keys of partition p the slots s are distinct and cover n_p of the n_p + slack
//    slots; remap sends the occupied slots >= n_p one-to-one onto the free slots < n_p, and
//    every other remap entry is 0. Hence the keys fill base .. base + n_p - 1 exactly.
//  - Buckets with no keys have pilot 0.
//  - Nothing here depends on addresses or on the build flags: the same keys in the same
//    order give the same members on every run.
struct vesk_s {
    std::uint32_t n = 0;
    std::uint32_t partitions = 0;
    std::uint32_t buckets_per_partition = 0;
    std::uint32_t slack = 0;
    std::uint64_t seed = 0;
    vesk::detail::hash_keys keys{};
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint8_t> pilots;
    std::vector<std::uint16_t> remap;

    std::uint32_t search(const void* key, std::size_t len) const {
        using namespace vesk::detail;
        const std::uint64_t h = hash_key(key, len, keys);
        const std::uint32_t p = partition_of(h, partitions);
        const std::uint32_t base = offsets[p];
        const std::uint32_t np = offsets[p + 1] - base;
        const std::uint32_t b = p * buckets_per_partition + bucket_of(h, buckets_per_partition);
        const std::uint32_t s = slot_of(h, pilot_word(pilots[b]), np + slack);
        if (s < np) return base + s;
        return base + remap[static_cast<std::size_t>(p) * slack + (s - np)];
    }

    std::size_t bytes() const {
        return sizeof(*this) + offsets.size() * sizeof(offsets[0]) + pilots.size() * sizeof(pilots[0]) +
               remap.size() * sizeof(remap[0]);
    }
};

#endif  // VESK_DETAIL_FUNCTION_H
