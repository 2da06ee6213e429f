// function.h: the stored form of a built function and the query over it.
#ifndef VESK_DETAIL_FUNCTION_H
#define VESK_DETAIL_FUNCTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detail/hash.h"

namespace vesk::detail {

// Where a key of hash h lands inside its partition, for a given pilot. A try costs one xor
// and three multiplies, with no table read: the pilot times an odd constant is xored into h,
// the multiply by a second odd constant carries every bit of the result into the top bits,
// and the range reduction keeps those.
constexpr std::uint32_t kPilots = 256;
constexpr std::uint64_t kPilotMul = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kSlotMul = 0xd6e8feb86659fd93ULL;

inline std::uint32_t slot_of(std::uint64_t h, std::uint32_t pilot, std::uint32_t table) {
    return static_cast<std::uint32_t>(mul_hi((h ^ (pilot * kPilotMul)) * kSlotMul, table));
}

// The bucket of a key inside its partition, from the low 32 bits of its hash (the partition
// took the high ones). The top four of those bits pick one of 16 segments, each a linear map
// onto a run of buckets: seg[i] holds the run's first bucket (high half) and its length (low
// half). The runs follow the curve of kBucketShape in the builder: crowded buckets first,
// placed while the table is still empty, and buckets of about one key last, placed when it is
// nearly full. One table read and one multiply.
constexpr std::uint32_t kSegments = 16;

inline std::uint32_t bucket_of(std::uint64_t h, const std::uint32_t* seg) {
    const auto x = static_cast<std::uint32_t>(h);
    const std::uint32_t e = seg[x >> 28];
    return (e >> 16) + static_cast<std::uint32_t>((std::uint64_t{x & 0x0fffffffu} * (e & 0xffffu)) >> 28);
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
//   b          = p * buckets_per_partition + bucket_of(h, seg)
//   s          = slot_of(h, pilots[b], n_p + slack)
//   position   = base + s                              when s <  n_p
//              = base + remap[p * slack + s - n_p]     when s >= n_p
//
// With one partition, p = 0, base = 0 and n_p = n. The query takes the same steps for one
// partition as for many: a branch on the count would cost more than the steps it saves.
//
// Invariants, established by the builder and relied on by the query:
//  - offsets has partitions + 1 entries, offsets[0] = 0, offsets[partitions] = n, and every
//    partition holds at least one key and fewer than 65536 - slack, so remap entries fit in
//    16 bits and base + remap[...] < n always.
//  - seg describes runs that tile 0 .. buckets_per_partition - 1, so b stays in its partition.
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
    std::uint32_t seg[vesk::detail::kSegments] = {};
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint8_t> pilots;
    std::vector<std::uint16_t> remap;

    // The position of a key of any length. The 4- and 8-byte hashes are a few instructions
    // and stay inline; other lengths go through a call of their own, so that they do not
    // cost the short keys any registers.
    std::uint32_t search(const void* key, std::size_t len) const {
        if (len == 8 || len == 4) return position(vesk::detail::hash_key(key, len, keys));
        return search_other_length(key, len);
    }

    [[gnu::noinline]] std::uint32_t search_other_length(const void* key, std::size_t len) const {
        return position(vesk::detail::hash_key(key, len, keys));
    }

    // The position of a key of hash h.
    std::uint32_t position(std::uint64_t h) const {
        using namespace vesk::detail;
        const std::uint32_t p = partition_of(h, partitions);
        const std::uint32_t base = offsets[p];
        const std::uint32_t np = offsets[p + 1] - base;
        const std::uint32_t b = p * buckets_per_partition + bucket_of(h, seg);
        const std::uint32_t s = slot_of(h, pilots[b], np + slack);
        // About 0.5 % of the keys land in the slack. Keeping the common return on the straight
        // path matters most at large n, where more queries then overlap.
        if (__builtin_expect(s < np, 1)) return base + s;
        return base + remap[static_cast<std::size_t>(p) * slack + (s - np)];
    }

    std::size_t bytes() const {
        return sizeof(*this) + offsets.size() * sizeof(offsets[0]) + pilots.size() * sizeof(pilots[0]) +
               remap.size() * sizeof(remap[0]);
    }
};

#endif  // VESK_DETAIL_FUNCTION_H
