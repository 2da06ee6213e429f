// SPDX-License-Identifier: MIT
// partition.h: building one partition of a function, a table independent of all the others.
#ifndef VESK_DETAIL_PARTITION_H
#define VESK_DETAIL_PARTITION_H

#include <array>
#include <cstdint>
#include <vector>

#include "detail/function.h"

namespace vesk::detail {

// Partitions larger than this cannot be addressed by the 16-bit remap table.
constexpr std::uint32_t kMaxPartitionKeys = 65536;

// What every partition of one build shares.
struct geometry {
    std::uint32_t partitions = 0;
    std::uint32_t buckets = 0;                  // per partition
    std::uint32_t spare = 0;                    // per partition
    std::uint32_t pilot_bits = kBytePilotBits;  // every pilot is below 2^pilot_bits
    bool coded = false;                         // the pilots are stored coded
    std::uint32_t seg[kSegments] = {};
};

// Where a partition's pilots go: one byte each for one-byte pilots, else one word each, which
// the builder packs once every partition is placed (pack_pilots() in detail/image.h).
struct pilot_destination {
    std::uint8_t* bytes = nullptr;
    std::uint16_t* words = nullptr;
};

// The work of one partition, with the scratch it needs. A build keeps one per worker thread
// and reuses it from partition to partition; the result depends only on the partition's
// hashes and index, never on what the scratch held before.
class partition_builder {
  public:
    enum class outcome {
        placed,        // pilots and remap are written
        checked,       // no equal hashes; placing was not asked for
        equal_hashes,  // two keys share their full hash: each such hash went to suspects
        failed,        // empty, oversized, or out of eviction budget under this seed
    };

    // Builds partition p over its np hashes hs: writes its geometry.buckets pilots and
    // its remap (geometry.spare entries). With place false, only looks for equal hashes, the
    // part of the work whose result decides between a duplicate and a new seed. Throws
    // std::bad_alloc when out of memory.
    outcome build(const geometry& g, std::uint32_t p, const std::uint64_t* hs, std::uint32_t np, bool place,
                  pilot_destination pilots, std::uint16_t* remap, std::vector<std::uint64_t>& suspects);

  private:
    std::uint32_t group_by_bucket(const std::uint64_t* hs, std::uint32_t np, const std::uint32_t* seg);
    bool report_equal_hashes(std::vector<std::uint64_t>& suspects);
    void order_by_size(std::uint32_t largest);
    bool place_all(std::uint32_t p, std::uint32_t round, std::uint32_t largest);
    void fill_remap(std::uint16_t* remap) const;
    void store_pilots(pilot_destination out) const;
    bool place_free(std::uint32_t b, std::uint32_t first_pilot);
    bool take(std::uint32_t b, std::uint32_t pilot);
    bool place_evicting(std::uint32_t b, std::uint32_t first_pilot);
    static bool has_repeat(const std::uint32_t* slots, std::uint32_t size);
    void set_recent(std::uint32_t b, int change);
    void unplace(std::uint32_t b);
    std::uint64_t eviction_weight(std::uint32_t size) const;
    // The weight of evicting o, the owner of a slot; a free slot's kFree wraps to entry 0, no weight.
    std::uint64_t weight_of(std::uint32_t o) const { return weight_[static_cast<std::uint32_t>(o + 1)]; }
    std::uint32_t size_of(std::uint32_t b) const { return start_[b + 1] - start_[b]; }
    std::uint32_t pilot_count() const { return std::uint32_t{1} << pilot_bits_; }

    std::uint32_t buckets_ = 0;
    std::uint32_t np_ = 0;
    std::uint32_t m_ = 0;  // slots: np_ + spare
    std::uint32_t pilot_bits_ = kBytePilotBits;

    std::vector<std::uint32_t> start_;  // bucket b's hashes are hashes_[start_[b] .. start_[b + 1])
    // The partition's hashes by bucket. Placing a bucket does not depend on the order of its
    // hashes, except for the order in which an eviction queues its victims: place_evicting()
    // sorts the bucket's hashes first.
    std::vector<std::uint64_t> hashes_;
    std::vector<std::uint32_t> bucket_, cursor_, by_size_, slots_;
    std::vector<std::uint16_t> pilots_;       // each bucket's pilot while it is placed, else 0
    std::vector<std::uint32_t> order_;        // buckets largest first, equal sizes by index
    std::vector<std::uint32_t> owner_;        // the bucket holding each slot, or kFree
    std::vector<std::uint32_t> pending_;      // evicted buckets waiting to be placed again
    std::array<std::uint32_t, 8> recent_{};   // the buckets placed last by eviction, or kFree
    std::vector<std::uint8_t> recent_count_;  // how often each bucket appears in recent_
    std::vector<std::uint64_t> weight_;       // [b + 1]: the weight of evicting bucket b; [0]: 0
    std::uint32_t recent_next_ = 0;
    std::uint64_t rng_ = 0;
};

}  // namespace vesk::detail

#endif  // VESK_DETAIL_PARTITION_H
