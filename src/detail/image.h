// image.h: the stored form of a function, one flat byte string that a built function owns and
// that vesk_deserialize() copies or reads in place. docs/image.md describes it byte by byte.
//
//   header   96 bytes: magic, version, byte order, length, checksum, seed, algorithm,
//            n, partitions, buckets per partition, slack per partition, a zero word, and the
//            byte length of each of the four sections
//   seg      kSegments words           (bucket_of() in function.h)
//   offsets  partitions + 1 words
//   pilots   partitions x buckets bytes
//   remap    partitions x slack 16-bit entries
//
// Each section starts on an 8-byte boundary and is padded with zero bytes, so an image
// mapped at an 8-byte aligned address can be read in place, and the same keys give the same
// bytes on every host of the same byte order, 32- or 64-bit.
#ifndef VESK_DETAIL_IMAGE_H
#define VESK_DETAIL_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vesk::detail {

// A function as its parts: what the builder produces and what an image holds. The
// pointers refer to storage the caller keeps alive.
struct function_parts {
    std::uint64_t seed = 0;
    std::uint32_t n = 0;
    std::uint32_t partitions = 0;
    std::uint32_t buckets_per_partition = 0;
    std::uint32_t slack = 0;
    const std::uint32_t* seg = nullptr;      // kSegments words
    const std::uint32_t* offsets = nullptr;  // partitions + 1 words
    const std::uint8_t* pilots = nullptr;    // partitions * buckets_per_partition bytes
    const std::uint16_t* remap = nullptr;    // partitions * slack entries
};

// Version 3 pins the hash of detail/hash.h, slot_of() and bucket_of() of function.h and the
// layout above: a change to any of them changes positions, so it needs a new version.
// Version 1 hashed 4- and 8-byte keys with the multiply-xorshift mix instead of hash_word();
// version 2 had two constants in hash_word() and a 64-bit pilot constant in slot_of().
constexpr std::uint32_t kImageVersion = 3;
constexpr std::size_t kImageHeaderBytes = 96;

// The bytes of the image of parts. O(1).
std::size_t image_size(const function_parts& parts);

// Writes the image of parts, image_size(parts) bytes, to out, which must be 8-byte aligned.
// O(size), checksum included.
void write_image(const function_parts& parts, unsigned char* out);

// How much of an image decode_image() checks before it trusts it.
enum class image_check {
    // The header, the section lengths and the 64-byte segment table: O(1). Enough for the
    // query to stay inside the image and below n whatever the other bytes hold.
    header,
    // Everything the query relies on, checksum included: O(size).
    full,
};

// Reads the image of size bytes at image (8-byte aligned) into parts, pointing into it.
// False if the image fails the checks of depth, or is not an image of this version and
// byte order.
bool decode_image(const unsigned char* image, std::size_t size, image_check depth, function_parts& parts);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_IMAGE_H
