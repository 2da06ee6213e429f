// SPDX-License-Identifier: MIT
// The image checksum of docs/image.md, written from that page rather than taken from the
// library, so that a test can change a field, make the checksum right again and reach the check
// of that field rather than the checksum's.
#ifndef VESK_TESTS_RESEAL_H
#define VESK_TESTS_RESEAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detail/hash.h"

namespace vesk_test {

// Fields of an image at any alignment, in the host's byte order as the image holds them.
template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
inline std::uint64_t load64(const unsigned char* p) { return load<std::uint64_t>(p); }
inline std::uint32_t load32(const unsigned char* p) { return load<std::uint32_t>(p); }
inline void store64(unsigned char* p, std::uint64_t v) { store(p, v); }
inline void store32(unsigned char* p, std::uint32_t v) { store(p, v); }
inline void store16(unsigned char* p, std::uint16_t v) { store(p, v); }

// Stores at offset 24 of the size bytes at image (a multiple of 8) their checksum.
inline void reseal(unsigned char* image, std::size_t size) {
    constexpr std::size_t kChecksumWord = 3;
    std::uint64_t lane[4] = {0x6a09e667f3bcc908ULL ^ size, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL};
    for (std::size_t i = 0; i < size / 8; ++i) {
        std::uint64_t w = 0;
        if (i != kChecksumWord) std::memcpy(&w, image + 8 * i, sizeof w);
        std::uint64_t& x = lane[i % 4];
        x = (x ^ w) * 0x9e3779b97f4a7c15ULL;
        x ^= x >> 29;
    }
    using vesk::detail::mix64;
    const std::uint64_t sum = mix64(lane[0] ^ mix64(lane[1] ^ mix64(lane[2] ^ mix64(lane[3]))));
    std::memcpy(image + 8 * kChecksumWord, &sum, sizeof sum);
}

}  // namespace vesk_test

#endif  // VESK_TESTS_RESEAL_H
