// search_many.cpp: the batch query, many keys at once with their reads of the pilot array
// overlapped.
#include <algorithm>

#include "detail/function.h"

namespace {

// Keys per block. A single query's pilot read is a cache miss at large n that the next query
// can hardly overlap, since each query is a long chain of dependent steps. A block issues
// all of its pilot reads before it needs the first: 32 of them cover a miss to memory, and
// the block's hashes and loci (24 bytes a key) stay in the first-level cache.
constexpr std::size_t kBlock = 32;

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
    std::uint64_t hashes[kBlock];
    locus loci[kBlock];
    std::uint32_t rare[kBlock];
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t count = std::min(kBlock, n - start);
        const unsigned char* key = first_key + start * stride;
        for (std::size_t i = 0; i < count; ++i, key += stride) {
            hashes[i] = vesk::detail::hash_key(key, Len, f.keys);
            loci[i] = f.locate(hashes[i]);
            const std::size_t b = loci[i].bucket;
            __builtin_prefetch(f.pilots + (Wide ? static_cast<std::size_t>(std::uint64_t{b} * f.pilot_bits >> 3) : b));
        }
        // The rare keys wait for the end of the block, so that the loop over the common ones
        // makes no call and keeps its values in registers.
        std::uint32_t rare_count = 0;
        std::uint32_t* const out = positions + start;
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = f.common_position<Wide>(hashes[i], loci[i]);
            if (__builtin_expect(out[i] == kRare, 0)) rare[rare_count++] = static_cast<std::uint32_t>(i);
        }
        for (std::uint32_t r = 0; r < rare_count; ++r) out[rare[r]] = f.rare_position(hashes[rare[r]], loci[rare[r]]);
    }
}

template void vesk_s::search_many_short<4, false>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                  std::uint32_t*);
template void vesk_s::search_many_short<4, true>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                 std::uint32_t*);
template void vesk_s::search_many_short<8, false>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                  std::uint32_t*);
template void vesk_s::search_many_short<8, true>(const vesk_s&, const unsigned char*, std::size_t, std::size_t,
                                                 std::uint32_t*);
