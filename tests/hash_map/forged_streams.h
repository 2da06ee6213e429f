// SPDX-License-Identifier: MIT
// Streams and function images written by hand, as docs/image.md and docs/stream.md lay them
// out: inputs that no vesk_save() writes, such as lengths whose
// sum wraps or a count that no stream holds, with every checksum right so that only the check
// under test stands in their way.
#ifndef VESK_TESTS_FORGED_STREAMS_H
#define VESK_TESTS_FORGED_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "detail/hash.h"
#include "vesk_hash_map_stream.h"

namespace forged {

struct geometry {
    std::uint32_t n, partitions, buckets, slack;
};

inline std::uint64_t padded(std::uint64_t bytes) { return (bytes + 7) & ~std::uint64_t{7}; }

// The bytes of each section of a function of geometry g, before padding, with byte pilots.
inline std::vector<std::uint64_t> section_bytes(const geometry& g) {
    const std::uint64_t p = g.partitions;
    return {64, 4 * (p + 1), p * g.buckets, 2 * p * g.slack};
}

// The length of the image of a function of geometry g.
inline std::uint64_t image_length(const geometry& g) {
    std::uint64_t length = 96;
    for (const std::uint64_t b : section_bytes(g)) length += padded(b);
    return length;
}

// The checksum docs/image.md gives, over a whole image whose checksum word is still zero.
inline std::uint64_t image_checksum(const std::vector<unsigned char>& image) {
    std::uint64_t lane[4] = {0x6a09e667f3bcc908ULL ^ image.size(), 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL};
    for (std::size_t i = 0; i < image.size() / 8; ++i) {
        std::uint64_t w;
        std::memcpy(&w, image.data() + 8 * i, sizeof w);
        std::uint64_t& x = lane[i % 4];
        x = (x ^ w) * 0x9e3779b97f4a7c15ULL;
        x ^= x >> 29;
    }
    using vesk::detail::mix64;
    return mix64(lane[0] ^ mix64(lane[1] ^ mix64(lane[2] ^ mix64(lane[3]))));
}

// The first kept bytes of the image of a function of geometry g whose pilots and remap
// entries are all zero, its keys shared out evenly among its partitions: the header, the
// segment table (the buckets in 16 runs), the offsets. An image kept whole carries its
// checksum and passes a copying open's full check.
inline std::vector<unsigned char> image(const geometry& g, std::size_t kept = SIZE_MAX) {
    const std::uint64_t length = image_length(g);
    std::vector<unsigned char> out(static_cast<std::size_t>(std::min<std::uint64_t>(kept, length)));
    const auto put = [&out](std::uint64_t at, const void* value, std::size_t size) {
        for (std::size_t i = 0; i < size && at + i < out.size(); ++i)
            out[static_cast<std::size_t>(at + i)] = static_cast<const unsigned char*>(value)[i];
    };
    const auto put32 = [&put](std::uint64_t at, std::uint32_t v) { put(at, &v, sizeof v); };
    const auto put64 = [&put](std::uint64_t at, std::uint64_t v) { put(at, &v, sizeof v); };
    put(0, "VESKMPHF", 8);
    put32(8, 3);
    put32(12, 0x01020304);
    put64(16, length);
    put32(40, 8);  // VESK_CHD
    put32(44, g.n);
    put32(48, g.partitions);
    put32(52, g.buckets);
    put32(56, g.slack);
    const std::vector<std::uint64_t> sections = section_bytes(g);
    for (std::size_t i = 0; i < sections.size(); ++i) put64(64 + 8 * i, sections[i]);
    for (std::uint32_t run = 0; run < 16; ++run) {
        const std::uint32_t first = std::uint32_t(std::uint64_t{run} * g.buckets / 16);
        const std::uint32_t next = std::uint32_t(std::uint64_t{run + 1} * g.buckets / 16);
        put32(96 + 4 * run, first << 16 | (next - first));
    }
    for (std::uint64_t p = 0; p <= g.partitions && 160 + 4 * p < out.size(); ++p)
        put32(160 + 4 * p, std::uint32_t(p * g.n / g.partitions));
    if (out.size() == length) put64(24, image_checksum(out));
    return out;
}

// A stream of version 1 of a map of Key to Data whose header says count pairs, image_bytes
// bytes of image and pair_bytes of pairs, followed by body; with the trailer's checksum when
// sealed.
template <class Key, class Data>
std::string stream(std::uint64_t count, std::uint64_t image_bytes, std::uint64_t pair_bytes, const std::string& body,
                   bool sealed) {
    vesk_detail::stream_header h{};
    std::memcpy(h.magic, vesk_detail::stream_magic, sizeof h.magic);
    h.version = 1;
    h.byte_order = vesk_detail::stream_byte_order;
    h.key_tag = vesk_detail::stream_type_tag<Key>();
    h.mapped_tag = vesk_detail::stream_type_tag<Data>();
    h.count = count;
    h.image_bytes = image_bytes;
    h.pair_bytes = pair_bytes;
    h.header_checksum = vesk_detail::header_checksum(h);
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes += body;
    if (sealed) {
        vesk_detail::stream_checksum sum;
        sum.add(bytes.data(), bytes.size());
        const std::uint64_t trailer = sum.value();
        bytes.append(reinterpret_cast<const char*>(&trailer), sizeof trailer);
    }
    return bytes;
}

// The version-1 stream of the map that bytes, a version-2 stream of fixed records without
// fingerprints, holds: the image followed by the records with no padding, as files written
// before version 2 are.
template <class Key, class Data>
std::string version_one_of(const std::string& bytes) {
    vesk_detail::stream_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const std::string image = bytes.substr(sizeof h, static_cast<std::size_t>(h.image_bytes));
    const std::string records = bytes.substr(sizeof h + static_cast<std::size_t>(padded(h.image_bytes)),
                                             static_cast<std::size_t>(h.count * (sizeof(Key) + sizeof(Data))));
    return stream<Key, Data>(h.count, h.image_bytes, records.size(), image + records, true);
}

inline std::string text_of(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// Saved maps of 8-byte keys and 4-byte values whose image length is 2^64 - 8 + extra, with
// pairs of the length the rest of the bytes make: image_bytes + pair_bytes + 8 wraps to
// pair_bytes + extra, and a reader that sums the lengths without checking takes the bytes
// after the header for an image of 2^64 - 8 (2^32 - 8 once cut to a 32-bit size).
template <class Key, class Data>
std::string wrapping_lengths(std::uint64_t extra, std::uint64_t count, const std::string& body) {
    return stream<Key, Data>(count, ~std::uint64_t{7} + extra, count * (sizeof(Key) + sizeof(Data)), body, false);
}

// The one-pair map of that kind: 76 bytes that hold no image, so that a view which takes them
// for one reads its 96-byte header past them.
inline std::string wrapping_lengths_over_one_pair(std::uint64_t extra) {
    return wrapping_lengths<std::uint64_t, std::int32_t>(extra, 1, std::string(12 + extra, '\0'));
}

// The kind whose pairs hold the first 160 bytes of an image of length 2^32 - 8, header and
// segment table in order: a 32-bit reader that takes them for an image of that length opens a
// function whose sections lie far past the bytes, and its first query reads there.
inline std::string wrapping_lengths_over_a_forged_image() {
    // 33638 partitions of one key, 65520 buckets and 31079 slack each: a length of exactly
    // 2^32 - 8 (checked by the test that uses it).
    const geometry g{33638, 33638, 65520, 31079};
    std::string body = text_of(image(g, 160));
    body.resize(std::size_t{g.n} * 12);
    return wrapping_lengths<std::uint64_t, std::int32_t>(0, g.n, body);
}

// A 256-byte stream of a map of Key to Data: a valid 192-byte image of a function over
// 2^32 - 1 keys in 2 partitions, which the full check accepts, and a header that says as many
// pairs, none of which follow.
template <class Key, class Data>
std::string count_beyond_its_bytes() {
    const geometry g{UINT32_MAX, 2, 1, 1};
    const std::string body = text_of(image(g));
    return stream<Key, Data>(g.n, body.size(), (sizeof(Key) + sizeof(Data)) * std::uint64_t{g.n}, body, false);
}

}  // namespace forged

#endif  // VESK_TESTS_FORGED_STREAMS_H
