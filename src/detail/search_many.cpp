// SPDX-License-Identifier: MIT
// search_many.cpp: the batch query, many keys at once with their reads of the pilot array
// overlapped.
#include <algorithm>
#include <utility>

#include "detail/function.h"

namespace {

// Keys per block. A single query's pilot read is a cache miss at large n that the next query
// can hardly overlap, since each query is a long chain of dependent steps. The batch hashes a
// block and prefetches its pilots before it finishes the block before it, so that a key's
// pilot is asked for 128 to 255 keys before the key is finished: hashing a block then takes
// longer than a read from memory, and no read waits for a block to drain. Smaller blocks, and
// blocks hashed and finished in turn, wait on memory; a pipeline that hashes each key a fixed
// distance ahead spends more instructions on its ring index. Two blocks of hashes and 32-bit
// loci (16 bytes a key, 4 KiB) stay in the first-level cache. BM_QueryMany against
// BM_ImageRead (bench/library_bench.cpp) measures it; docs/library.md ("The batch's block")
// has the figures of each choice.
constexpr std::size_t kBlock = 128;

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

template <std::uint32_t Len, class Pilots>
void vesk_s::search_many_short(const vesk_s& f, const unsigned char* first_key, std::size_t stride, std::size_t n,
                               std::uint32_t* positions) {
    // A key between the two passes: its hash and its locus, narrowed to 32 bits, which hold
    // them exactly (geometry_ok() in detail/image.cpp keeps partitions * buckets_per_partition
    // below 2^32 for every image, borrowed ones included). One array of them rather than one
    // per field: the passes then keep one address in a register rather than three.
    struct located {
        std::uint64_t hash;
        std::uint32_t partition, bucket;
    };
    std::uint32_t rare[kBlock];
    // Finishes the count keys of block, whose positions go to out. The rare keys wait for the end
    // of the block, so that the loop over the common ones makes no call and keeps its values in
    // registers.
    const auto finish = [&f, &rare](const located* block, std::size_t count, std::uint32_t* out) {
        std::uint32_t rare_count = 0;
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = f.common_position<Pilots>(block[i].hash, locus{block[i].partition, block[i].bucket});
            if (__builtin_expect(out[i] == kRare, 0)) rare[rare_count++] = static_cast<std::uint32_t>(i);
        }
        for (std::uint32_t r = 0; r < rare_count; ++r) {
            const located& k = block[rare[r]];
            out[rare[r]] = f.rare_position<Pilots>(k.hash, locus{k.partition, k.bucket});
        }
    };
    // Each round hashes a block into one array and finishes the block before it from the other,
    // then the two swap. With the hashing under a test of its own instead (the rounds running one
    // past the last block), GCC kept the hash's first 128-bit product on the stack, a store and a
    // reload in every key's chain (vesk_search_many under `bench/vesk-bench instructions`).
    located first_block[kBlock], second_block[kBlock];
    located* hashed = first_block;
    located* finished = second_block;
    std::size_t finished_count = 0;
    for (std::size_t start = 0; start < n; start += kBlock, std::swap(hashed, finished)) {
        const std::size_t count = std::min(kBlock, n - start);
        const unsigned char* key = first_key + start * stride;
        for (located* k = hashed; k != hashed + count; ++k, key += stride) {
            const std::uint64_t h = vesk::detail::hash_key(key, Len, f.seeds);
            const locus at = f.locate(h);
            *k = {h, static_cast<std::uint32_t>(at.partition), static_cast<std::uint32_t>(at.bucket)};
            __builtin_prefetch(Pilots::first_byte(f.pilots, at.bucket, f.pilot_bits));
        }
        finish(finished, finished_count, positions + start - finished_count);
        finished_count = count;
    }
    finish(finished, finished_count, positions + n - finished_count);
}

using vesk::detail::byte_pilots;
using vesk::detail::wide_pilots;
template void vesk_s::search_many_short<4, byte_pilots>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                        std::uint32_t*);
template void vesk_s::search_many_short<4, wide_pilots>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                        std::uint32_t*);
template void vesk_s::search_many_short<8, byte_pilots>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                        std::uint32_t*);
template void vesk_s::search_many_short<8, wide_pilots>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                        std::uint32_t*);
