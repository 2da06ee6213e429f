// search_many.cpp: the batch query, many keys at once with their reads of the pilot array
// overlapped.
#include <algorithm>

#include "detail/function.h"

namespace {

// How many keys ahead of the one it finishes the batch hashes a key and prefetches its pilot. A
// single query's pilot read is a cache miss at large n that the next query can hardly overlap,
// since each query is a long chain of dependent steps; a key whose pilot was asked for this far
// ahead finds it on its way, in a loop that never waits for a block to drain. Interleaved runs
// at 10^8 random 8-byte keys (ns per key, the floor 11.0): distance 24 15.9, 32 14.2, 48 13.4,
// 64 13.1, 96 12.8, 128 12.5; 10^7, where the image sits in the last-level cache, ran alike
// from 16 to 64 and slower at 8 and 24 (24 is not a power of two, so its ring index divided).
// The ring of 64 keys (16 bytes a key) stays in the first-level cache.
constexpr std::size_t kDistance = 64;
// Keys of the slack, about 0.5 %, are set aside and finished this many at a time, so that the
// loop over the common ones makes no call and keeps its values in registers.
constexpr std::size_t kRareHeld = 32;

}  // namespace

void vesk_s::search_many(const unsigned char* first_key, std::size_t stride, std::uint32_t len, std::size_t n,
                         std::uint32_t* positions) const {
    if (first_key != nullptr && len == 4) return batch4(*this, first_key, stride, n, positions);
    if (first_key != nullptr && len == 8) return batch8(*this, first_key, stride, n, positions);
    search_many_other_length(first_key, stride, len, n, positions);
}

// Longer keys spend their time hashing, which overlaps well without help. A call of its own, so
// that search_many() needs no stack frame before it hands 4- and 8-byte keys on.
void vesk_s::search_many_other_length(const unsigned char* first_key, std::size_t stride, std::uint32_t len,
                                      std::size_t n, std::uint32_t* positions) const {
    for (std::size_t i = 0; i < n; ++i) {
        positions[i] = search(first_key == nullptr ? nullptr : first_key + i * stride, len);
    }
}

template <std::uint32_t Len, bool Wide>
void vesk_s::search_many_short(const vesk_s& f, const unsigned char* first_key, std::size_t stride, std::size_t n,
                               std::uint32_t* positions) {
    // A key between its start and its finish: its hash and its locus, narrowed to 32 bits, which
    // hold them exactly (geometry_ok() in detail/image.cpp keeps partitions * buckets_per_partition
    // below 2^32 for every image, borrowed ones included).
    struct located {
        std::uint64_t hash;
        std::uint32_t partition, bucket;
    };
    located ring[kDistance];
    std::size_t rare[kRareHeld];
    std::size_t rare_count = 0;
    const auto hash_of = [&](std::size_t i) { return vesk::detail::hash_key(first_key + i * stride, Len, f.keys); };
    const auto start = [&](std::size_t i) {
        const std::uint64_t h = hash_of(i);
        const locus at = f.locate(h);
        ring[i % kDistance] = {h, static_cast<std::uint32_t>(at.partition), static_cast<std::uint32_t>(at.bucket)};
        __builtin_prefetch(f.pilots +
                           (Wide ? static_cast<std::size_t>(std::uint64_t{at.bucket} * f.pilot_bits >> 3) : at.bucket));
    };
    // The rare keys are hashed again: their ring entries are gone by then, and they are few.
    const auto finish_rare = [&] {
        for (std::size_t r = 0; r < rare_count; ++r) {
            const std::uint64_t h = hash_of(rare[r]);
            positions[rare[r]] = f.rare_position(h, f.locate(h));
        }
        rare_count = 0;
    };
    const auto finish = [&](std::size_t i) {
        const located& k = ring[i % kDistance];
        positions[i] = f.common_position<Wide>(k.hash, locus{k.partition, k.bucket});
        if (__builtin_expect(positions[i] == kRare, 0)) {
            rare[rare_count++] = i;
            if (rare_count == kRareHeld) finish_rare();
        }
    };
    const std::size_t lead = std::min(n, kDistance);
    for (std::size_t i = 0; i < lead; ++i) start(i);
    for (std::size_t i = lead; i < n; ++i) {
        finish(i - kDistance);
        start(i);
    }
    for (std::size_t i = n - lead; i < n; ++i) finish(i);
    finish_rare();
}

template void vesk_s::search_many_short<4, false>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                  std::uint32_t*);
template void vesk_s::search_many_short<4, true>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                 std::uint32_t*);
template void vesk_s::search_many_short<8, false>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                  std::uint32_t*);
template void vesk_s::search_many_short<8, true>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                 std::uint32_t*);
