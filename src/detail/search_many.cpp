// SPDX-License-Identifier: MIT
// search_many.cpp: the batch queries, many keys at once (of one length, or strings of any
// lengths) with their reads of the pilot array overlapped.
#include <algorithm>
#include <cstring>
#include <utility>

#include "detail/function.h"
#include "detail/join.h"

namespace {

// Keys per block. A single query's pilot read is a cache miss at large n that the next query
// can hardly overlap, since each query is a long chain of dependent steps. The batch hashes a
// block and prefetches its pilots before it finishes the block before it, so that a key's
// pilot is asked for 128 to 255 keys before the key is finished: hashing a block then takes
// longer than a read from memory, and no read waits for a block to drain. Smaller blocks, and
// blocks hashed and finished in turn, wait on memory; a pipeline that hashes each key a fixed
// distance ahead spends more instructions on its ring index. One loop that hashes a key of the
// next block and finishes one of this block, or a pass of its own for the prefetches, ran no
// faster: the prefetches in flight are bounded by the instructions between them, which neither
// changes. Two blocks of hashes and 32-bit loci (16 bytes a key, 4 KiB) stay in the first-level
// cache. BM_QueryMany against BM_ImageRead (bench/library_bench.cpp) measures it;
// docs/library.md ("The batch's block") and docs/benchmarks.md ("Queries against the floor")
// have the figures of each choice.
constexpr std::size_t kBlock = 128;

// A key's bytes, as the batches hand them to the block loop.
struct key_bytes {
    const void* data;
    std::uint32_t len;
};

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

template <class Pilots, bool FarOffsets, class KeysFrom>
void vesk_s::search_blocks(const vesk_s& f, std::size_t n, KeysFrom keys_from, std::uint32_t* positions) {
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
        // A cursor of the block's own, rather than one across blocks: with the key pointer live
        // across finish(), GCC kept the hash's first 128-bit product on the stack, a store and
        // two moves in every key's chain.
        auto next_key = keys_from(start);
        for (located* k = hashed; k != hashed + count; ++k) {
            const key_bytes key = next_key();
            const std::uint64_t h = vesk::detail::hash_key(key.data, key.len, f.seeds);
            const locus at = f.locate(h);
            *k = {h, static_cast<std::uint32_t>(at.partition), static_cast<std::uint32_t>(at.bucket)};
            f.prefetch_pilot<Pilots>(h, at);
            if constexpr (FarOffsets) __builtin_prefetch(f.offsets + at.partition);
        }
        finish(finished, finished_count, positions + start - finished_count);
        finished_count = count;
    }
    finish(finished, finished_count, positions + n - finished_count);
}

template <std::uint32_t Len, class Pilots, bool FarOffsets>
void vesk_s::search_many_short(const vesk_s& f, const unsigned char* first_key, std::size_t stride, std::size_t n,
                               std::uint32_t* positions) {
    search_blocks<Pilots, FarOffsets>(
        f, n,
        [first_key, stride](std::size_t i) {
            return [key = first_key + i * stride, stride]() mutable {
                const key_bytes k{key, Len};
                key += stride;
                return k;
            };
        },
        positions);
}

namespace {

// The length of a key given without one: up to its NUL, and none for a null key. No key of a
// function is longer than UINT32_MAX bytes, so a longer one is a miss whatever its cut length
// answers.
std::uint32_t measured_length(const char* key) {
    return key == nullptr ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(std::strlen(key), UINT32_MAX));
}

}  // namespace

void vesk_s::search_strings(const char* const* keys, const std::uint32_t* lens, std::size_t n,
                            std::uint32_t* positions) const {
    if (keys == nullptr) {
        std::fill_n(positions, n, search(nullptr, 0));
        return;
    }
    if (lens == nullptr) {
        // Measured a chunk at a time, so that the lengths stay in a buffer of the stack; each
        // chunk holds several blocks, whose reads overlap as in one call.
        constexpr std::size_t kChunk = 8 * kBlock;
        std::uint32_t measured[kChunk];
        for (std::size_t start = 0; start < n; start += kChunk) {
            const std::size_t count = std::min(kChunk, n - start);
            for (std::size_t i = 0; i < count; ++i) measured[i] = measured_length(keys[start + i]);
            search_strings(keys + start, measured, count, positions + start);
        }
        return;
    }
    if (joined != nullptr) {
        for (std::size_t i = 0; i < n; ++i) positions[i] = search(keys[i], lens[i]);
        return;
    }
    batch_strings(*this, keys, lens, n, positions);
}

void vesk_s::search_strings64(const char* const* keys, const std::uint32_t* lens, std::size_t n,
                              std::uint64_t* positions) const {
    if (joined != nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
            const char* const key = keys == nullptr ? nullptr : keys[i];
            positions[i] = joined->search(key, key == nullptr ? 0 : lens == nullptr ? measured_length(key) : lens[i]);
        }
        return;
    }
    // Through the 32-bit batch, a chunk at a time, so that it keeps its overlapped reads.
    constexpr std::size_t kChunk = 2 * kBlock;
    std::uint32_t narrow[kChunk];
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t count = std::min(kChunk, n - start);
        search_strings(keys == nullptr ? nullptr : keys + start, lens == nullptr ? nullptr : lens + start, count,
                       narrow);
        std::copy_n(narrow, count, positions + start);
    }
}

template <class Pilots>
void vesk_s::search_strings_of(const vesk_s& f, const char* const* keys, const std::uint32_t* lens, std::size_t n,
                               std::uint32_t* positions) {
    search_blocks<Pilots, false>(
        f, n,
        [keys, lens, n](std::size_t i) {
            // Strings lie anywhere, each a likely miss of its own: the bytes of the next block
            // are asked for as this one is hashed, a block's time before they are read, and the
            // first block's all at once before it is hashed, rather than a few at a time as the
            // hash loop would reach them.
            for (std::size_t ahead = i == 0 ? 0 : i + kBlock; ahead < std::min(n, i + 2 * kBlock); ++ahead) {
                __builtin_prefetch(keys[ahead]);
            }
            return [key = keys + i, len = lens + i]() mutable {
                const key_bytes k{*key, *key == nullptr ? 0 : *len};
                ++key;
                ++len;
                return k;
            };
        },
        positions);
}

// The batches of every pilot storage, which use_pilots() of function.h chooses from.
using vesk::detail::byte_pilots;
using vesk::detail::coded_pilots;
using deposited_lines = vesk::detail::line_pilots<vesk::detail::depositing_bits>;
using portable_lines = vesk::detail::line_pilots<vesk::detail::portable_bits>;
using vesk::detail::wide_pilots;
template <std::uint32_t Len, class Pilots>
vesk_s::batch_query vesk_s::short_batch(bool far_offsets) {
    return far_offsets ? &search_many_short<Len, Pilots, true> : &search_many_short<Len, Pilots, false>;
}
template vesk_s::batch_query vesk_s::short_batch<4, byte_pilots>(bool);
template vesk_s::batch_query vesk_s::short_batch<8, byte_pilots>(bool);
template vesk_s::batch_query vesk_s::short_batch<4, wide_pilots>(bool);
template vesk_s::batch_query vesk_s::short_batch<8, wide_pilots>(bool);
template vesk_s::batch_query vesk_s::short_batch<4, coded_pilots>(bool);
template vesk_s::batch_query vesk_s::short_batch<8, coded_pilots>(bool);
template vesk_s::batch_query vesk_s::short_batch<4, deposited_lines>(bool);
template vesk_s::batch_query vesk_s::short_batch<8, deposited_lines>(bool);
template vesk_s::batch_query vesk_s::short_batch<4, portable_lines>(bool);
template vesk_s::batch_query vesk_s::short_batch<8, portable_lines>(bool);
using strings_batch = void(const vesk_s&, const char* const*, const std::uint32_t*, std::size_t, std::uint32_t*);
template strings_batch vesk_s::search_strings_of<byte_pilots>;
template strings_batch vesk_s::search_strings_of<wide_pilots>;
template strings_batch vesk_s::search_strings_of<coded_pilots>;
template strings_batch vesk_s::search_strings_of<deposited_lines>;
template strings_batch vesk_s::search_strings_of<portable_lines>;
