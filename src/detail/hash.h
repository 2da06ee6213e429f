// SPDX-License-Identifier: MIT
// hash.h: the seeded key hash and the integer mixing shared by the builder and the query.
//
// Everything a stored function computes from a key lives here, so the builder and
// vesk_search() cannot disagree. Changing any constant or step changes the position of
// every key: the golden test in tests/src pins them on purpose.
#ifndef VESK_DETAIL_HASH_H
#define VESK_DETAIL_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk::detail {

// The full 128-bit product of two words, as its low and high halves. 32-bit targets have no
// 128-bit integer; their schoolbook product gives the same bits, so a function built on one
// word size answers identically on the other.
inline void mul_full(std::uint64_t a, std::uint64_t b, std::uint64_t& lo, std::uint64_t& hi) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 u128;
    const u128 p = static_cast<u128>(a) * b;
    lo = static_cast<std::uint64_t>(p);
    hi = static_cast<std::uint64_t>(p >> 64);
#else
    const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
    const std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    lo = (mid << 32) | (ll & 0xffffffffu);
    hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
#endif
}

// The high half of a 64 x 64 bit product: maps x uniformly onto 0 .. range-1 without a
// division, given that x is uniform over 64 bits.
inline std::uint64_t mul_hi(std::uint64_t x, std::uint64_t range) {
    std::uint64_t lo, hi;
    mul_full(x, range, lo, hi);
    return hi;
}

// Both halves of a product folded together; a cheap compression of two words into one.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t lo, hi;
    mul_full(a, b, lo, hi);
    return lo ^ hi;
}

// A bijective avalanche mixer: every input bit reaches every output bit.
constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Keys are byte strings: read them as little-endian words on every host, so that a function
// gives the same positions wherever it is built.
inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline std::uint32_t load32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// The per-function seed words of the hash, all derived from one 64-bit seed.
// Short fixed lengths get their own word so that a 4-byte and an 8-byte key with the same
// numeric value still hash apart.
struct hash_seeds {
    std::uint64_t k4, k8, a, b, c;

    static hash_seeds from_seed(std::uint64_t seed) {
        hash_seeds k{};
        k.k4 = mix64(seed ^ 0x243f6a8885a308d3ULL);
        k.k8 = mix64(seed ^ 0x13198a2e03707344ULL);
        k.a = mix64(seed ^ 0xa4093822299f31d0ULL);
        k.b = mix64(seed ^ 0x082efa98ec4e6c89ULL);
        k.c = mix64(seed ^ 0x452821e638d01377ULL) | 1;
        return k;
    }
};

// 4- and 8-byte keys: two folded multiplies of the key word, the cheapest hash found that
// keeps structured keys (counters, strides, keys differing only in their high bits) from
// structured hashes. The first fold brings the key's high bits down into the low half, which
// the bucket map reads; one fold alone leaves such keys in an arithmetic progression, so a
// bucket's keys sit at fixed distances that no pilot separates (builds over high-bits keys
// slowed down or failed: BM_Build/highbits in bench/library_bench.cpp and the pilot test of
// tests/src/hash_quality_test.cpp see it). The second fold breaks the progression. A multiply, xorshift,
// multiply (bijective) still spread high-bits keys too evenly. Both folds multiply by the
// same constant, which then takes one register load instead of two; the statistics and the
// build times are those of two constants. Not a bijection: two distinct keys share a full
// hash with a chance of about 2^-64, which costs the build one more seed.
constexpr std::uint64_t kWordMul = 0x6a09e667f3bcc909ULL;

inline std::uint64_t hash_word(std::uint64_t x) { return fold_mul(fold_mul(x, kWordMul), kWordMul); }
inline std::uint64_t hash4(std::uint32_t key, const hash_seeds& k) { return hash_word(key ^ k.k4); }
inline std::uint64_t hash8(std::uint64_t key, const hash_seeds& k) { return hash_word(key ^ k.k8); }

// Any other length. Up to 16 bytes become two overlapping words that cover every byte;
// longer keys run two independent lanes over 32-byte strides (so the multiplies overlap)
// and finish on the last, possibly overlapping, 32 bytes. Never reads outside [p, p + len).
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t len, const hash_seeds& k) {
    const std::uint64_t lenw = static_cast<std::uint64_t>(len) * 0x9e3779b97f4a7c15ULL;
    std::uint64_t x, y;
    if (len <= 16) {
        if (len >= 8) {
            x = load64(p);
            y = load64(p + len - 8);
        } else if (len >= 4) {
            x = load32(p);
            y = load32(p + len - 4);
        } else if (len > 0) {
            x = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[len >> 1]} << 8) | p[len - 1];
            y = 0;
        } else {
            x = y = 0;
        }
        return mix64(fold_mul(x ^ k.a, y ^ k.b ^ lenw) ^ k.c);
    }
    std::uint64_t s0 = k.a ^ lenw, s1 = k.b;
    const unsigned char* const end = p + len;
    while (end - p > 32) {
        s0 = fold_mul(load64(p) ^ k.c, load64(p + 8) ^ s0);
        s1 = fold_mul(load64(p + 16) ^ k.c, load64(p + 24) ^ s1);
        p += 32;
    }
    // 1 to 32 bytes remain; at least 17 bytes were there, so the last 32 never reach
    // before the key when read from its end (lengths 17 .. 31 read overlapping words).
    if (end - p > 16) s1 = fold_mul(load64(p) ^ k.c, load64(p + 8) ^ s1);
    s0 = fold_mul(load64(end - 16) ^ k.c, load64(end - 8) ^ s0);
    return mix64(s0 ^ ((s1 << 29) | (s1 >> 35)) ^ lenw);
}

inline std::uint64_t hash_key(const void* key, std::size_t len, const hash_seeds& k) {
    const auto* p = static_cast<const unsigned char*>(key);
    if (len == 8) return hash8(load64(p), k);
    if (len == 4) return hash4(load32(p), k);
    return hash_bytes(p, len, k);
}

}  // namespace vesk::detail

#endif  // VESK_DETAIL_HASH_H
