// SPDX-License-Identifier: MIT
// shard.h: which shard a key belongs to, the routing hash of vesk_shard_of().
#ifndef VESK_DETAIL_SHARD_H
#define VESK_DETAIL_SHARD_H

#include <cstddef>
#include <cstdint>

#include "detail/builder.h"
#include "detail/hash.h"

namespace vesk::detail {

// The routing hash: h = 0x2545f4914f6cdd1d ^ len, then h = fold_mul(h ^ w, 0x9e3779b97f4a7c15)
// for each 8-byte block w of the key, read as a little-endian word, the last block padded with
// zero bytes at its high end; no block for the empty key. It must never change: shards built on
// different hosts and by different versions are joined by it. It shares no key or constant with
// the seeded hash of a function, so the keys of one shard are spread over that shard's function
// like any keys. One fold a block: a joined function's query waits for it before its shard's
// own steps, so every cycle of it is a cycle of the query.
constexpr std::uint64_t kShardMul = 0x9e3779b97f4a7c15ULL;

inline std::uint64_t shard_hash(const unsigned char* key, std::size_t len) {
    std::uint64_t h = 0x2545f4914f6cdd1dULL ^ len;
    const unsigned char* const end = key + (len & ~std::size_t{7});
    for (; key != end; key += 8) h = fold_mul(h ^ load64(key), kShardMul);
    const std::size_t rest = len & 7;
    if (rest != 0) {
        std::uint64_t w = 0;
        std::size_t i = 0;
        if (rest >= 4) {
            w = load32(key);
            i = 4;
        }
        for (; i < rest; ++i) w |= std::uint64_t{key[i]} << (8 * i);
        h = fold_mul(h ^ w, kShardMul);
    }
    return h;
}

// The shard below shards of a key: the high word of shard_hash() times shards, 0 for shards of
// 0 or 1. A null key is the empty key.
inline std::uint32_t shard_of(const void* key, std::size_t len, std::uint32_t shards) {
    if (shards <= 1) return 0;
    const auto* p = static_cast<const unsigned char*>(key);
    return static_cast<std::uint32_t>(mul_hi(shard_hash(p, p == nullptr ? 0 : len), shards));
}

// One pass over the keys of reader: ok if every key is of shard `shard` of `shards`, stopped
// at the first that is not, malformed if the source does not hold its keys.
key_reader::status check_routing(key_reader& reader, std::uint32_t nkeys, std::uint32_t shard, std::uint32_t shards);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_SHARD_H
