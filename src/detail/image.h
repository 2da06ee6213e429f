// SPDX-License-Identifier: MIT
// image.h: the stored form of a function, one flat byte string that a built function owns and
// that vesk_deserialize() copies or reads in place. docs/image.md describes it byte by byte.
//
//   header   96 bytes: magic, version, byte order, length, checksum, seed, algorithm,
//            n, partitions, buckets per partition, spare slots per partition, the pilot width (0
//            for one-byte pilots), and the byte length of each of the four sections; coded
//            pilots add 32: each segment's low-part width, and the lengths of two more sections;
//            line-coded pilots 40: each segment's buckets per line, and three lengths
//   seg      kSegments words           (bucket_of() in function.h)
//   offsets  partitions + 1 words
//   pilots   partitions x buckets bytes, or as many w-bit fields and 3 bytes, or the low parts
//            of coded pilots (detail/coded_pilots.h), or the lines of line-coded pilots
//            (detail/line_pilots.h), which start on a 64-byte boundary
//   remap    partitions x spare 16-bit entries
//   high     coded pilots only: their high parts, in words
//   samples  coded pilots only: one 32-bit word per kSampleOnes buckets
//   overflow line-coded pilots only: the pilots that overflow their lines, 16 bits each
//
// Each section starts on an 8-byte boundary (the lines on a 64-byte one, so that an image at a
// 64-byte aligned address reads each pilot from one cache line) and is padded with zero bytes,
// so an image mapped at an 8-byte aligned address can be read in place, and the same keys give
// the same bytes on every host of the same byte order, 32- or 64-bit.
#ifndef VESK_DETAIL_IMAGE_H
#define VESK_DETAIL_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "detail/coded_pilots.h"
#include "detail/line_pilots.h"

namespace vesk::detail {

// Pilots are one byte each, or, in a wide-pilot function, fields of w bits for one w of
// kMinWidePilotBits .. kMaxWidePilotBits: field b is bits b w .. b w + w - 1 of the section read
// as one little-endian bit string, and three zero bytes follow the last field, so that the
// 4-byte read of wide_pilot() at the byte of any field's first bit stays inside the section.
constexpr std::uint32_t kBytePilotBits = 8;
constexpr std::uint32_t kMinWidePilotBits = 9;
constexpr std::uint32_t kMaxWidePilotBits = 16;

// The bytes of the pilot section of count pilots of bits each. O(1).
inline std::uint64_t pilot_section_bytes(std::uint64_t count, std::uint32_t bits) {
    return bits == kBytePilotBits ? count : (count * bits + 7) / 8 + 3;
}

// Pilot b of a wide-pilot section of bits-bit pilots, mask = 2^bits - 1: one unaligned 4-byte
// read, a shift and a mask.
inline std::uint32_t wide_pilot(const std::uint8_t* pilots, std::size_t b, std::uint32_t bits, std::uint32_t mask) {
    const std::uint64_t first_bit = std::uint64_t{b} * bits;
    const std::uint8_t* const at = pilots + static_cast<std::size_t>(first_bit >> 3);
    const std::uint32_t word =
        at[0] | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
    return (word >> (first_bit & 7)) & mask;
}

// The ways pilots are stored, as types: a function's query takes the one of its pilots as a
// template argument, chosen once when the function is bound, so that no query tests the width.
// read() gives pilot b of a pilot section, first_byte() the byte that holds its first bit.
struct byte_pilots {
    static constexpr bool kWide = false;
    static constexpr bool kCoded = false;
    static constexpr bool kLines = false;
    static std::uint32_t read(const std::uint8_t* pilots, std::size_t b, std::uint32_t, std::uint32_t) {
        return pilots[b];
    }
    static const std::uint8_t* first_byte(const std::uint8_t* pilots, std::size_t b, std::uint32_t) {
        return pilots + b;
    }
};
struct wide_pilots {
    static constexpr bool kWide = true;
    static constexpr bool kCoded = false;
    static constexpr bool kLines = false;
    static std::uint32_t read(const std::uint8_t* pilots, std::size_t b, std::uint32_t bits, std::uint32_t mask) {
        return wide_pilot(pilots, b, bits, mask);
    }
    static const std::uint8_t* first_byte(const std::uint8_t* pilots, std::size_t b, std::uint32_t bits) {
        return pilots + static_cast<std::size_t>(std::uint64_t{b} * bits >> 3);
    }
};

// Pilots coded in about their entropy (detail/coded_pilots.h): they take the path of wide pilots,
// and the function reads them through its coded_pilot_view rather than through these.
struct coded_pilots {
    static constexpr bool kWide = true;
    static constexpr bool kCoded = true;
    static constexpr bool kLines = false;
};

// Pilots coded in lines (detail/line_pilots.h), read through the function's line_pilot_view,
// which counts and selects bits with Bits.
template <class Bits>
struct line_pilots {
    static constexpr bool kWide = true;
    static constexpr bool kCoded = false;
    static constexpr bool kLines = true;
    using bits = Bits;
};

// Writes count wide pilots, each below 2^bits, as their pilot section: pilot_section_bytes(count,
// bits) bytes at out. O(count).
void pack_pilots(const std::uint16_t* pilots, std::size_t count, std::uint32_t bits, std::uint8_t* out);

// A function as its parts: what the builder produces and what an image holds. The
// pointers refer to storage the caller keeps alive.
struct function_parts {
    std::uint64_t seed = 0;
    std::uint32_t n = 0;
    std::uint32_t partitions = 0;
    std::uint32_t buckets_per_partition = 0;
    std::uint32_t spare = 0;
    std::uint32_t pilot_bits = kBytePilotBits;
    const std::uint32_t* seg = nullptr;      // kSegments words
    const std::uint32_t* offsets = nullptr;  // partitions + 1 words
    const std::uint8_t* pilots = nullptr;    // partitions * buckets_per_partition pilots of pilot_bits
    const std::uint16_t* remap = nullptr;    // partitions * spare entries
    // Coded pilots (version 5): pilots then holds their low parts, pilot_bits is kCodedPilotBits.
    bool coded = false;
    std::uint8_t low_widths[kSegments] = {};  // each segment's low-part width, at most kCodedPilotBits
    std::uint64_t low_bits = 0;               // of all the low parts: partitions x partition_low_bits()
    const std::uint64_t* high = nullptr;      // high_words words
    std::uint64_t high_words = 0;
    const std::uint32_t* samples = nullptr;  // coded_sample_count(partitions * buckets_per_partition)
    // Line-coded pilots (version 6): pilots then holds the lines, pilot_bits is kCodedPilotBits.
    bool lines = false;
    std::uint8_t buckets_per_line[kSegments] = {};  // 0 for a segment of no buckets
    std::uint64_t coded_lines = 0;                  // line_count() of them
    const std::uint16_t* overflow = nullptr;        // overflow_pilots entries
    std::uint64_t overflow_pilots = 0;
};

// Version 3 pins the hash of detail/hash.h, slot_of() and bucket_of() of function.h and the
// layout above for one-byte pilots: a change to any of them changes positions, so it needs a
// new version. Version 4 is version 3 with wide pilots: the header's word at offset 60, zero in
// version 3, holds their width, and the pilot section packs them. A library writes version 3
// for one-byte pilots and version 4 for wide ones, and reads both. Version 5 is version 3 with
// coded pilots: its header is 32 bytes longer (the widths of the low parts and the lengths of the
// high parts and the samples), and the pilot section holds the low parts. Version 6 is version 3
// with line-coded pilots: its header is 40 bytes longer (the buckets per line of each segment, and
// the lengths of the high parts and samples, none, and of the overflow), the pilot section holds
// the lines, at a multiple of 64 bytes from the image's start, and the overflow follows the
// samples. A library writes version 6 for VESK_COMPACT and reads version 5.
// Version 1 hashed 4- and 8-byte keys with the multiply-xorshift mix instead of hash_word();
// version 2 had two constants in hash_word() and a 64-bit pilot constant in slot_of().
constexpr std::uint32_t kImageVersion = 3;
constexpr std::uint32_t kWidePilotImageVersion = 4;
constexpr std::uint32_t kCodedPilotImageVersion = 5;
constexpr std::uint32_t kLinePilotImageVersion = 6;
constexpr std::size_t kImageHeaderBytes = 96;
constexpr std::size_t kCodedImageHeaderBytes = kImageHeaderBytes + 32;
constexpr std::size_t kLineImageHeaderBytes = kImageHeaderBytes + 40;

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

// Whether the bytes at image, at any alignment, begin with the header of an image of size
// bytes that this library can open: what decode_image() checks first, read from the header
// alone. O(1).
bool image_header_ok(const unsigned char* image, std::size_t size);

// Reads the image of size bytes at image (8-byte aligned) into parts, pointing into it.
// False if the image fails the checks of depth, or is not an image of this version and
// byte order.
bool decode_image(const unsigned char* image, std::size_t size, image_check depth, function_parts& parts);

// The checksum of the size bytes at image (a multiple of 8), its word at offset 24 read as zero:
// what the header of an image stores there. O(size).
std::uint64_t image_checksum(const unsigned char* image, std::size_t size);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_IMAGE_H
