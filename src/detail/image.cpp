// SPDX-License-Identifier: MIT
// image.cpp: writing and checking the stored form of a function (docs/image.md).
#include "detail/image.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "detail/function.h"
#include "vesk_types.h"

namespace vesk::detail {
namespace {

constexpr unsigned char kMagic[8] = {'V', 'E', 'S', 'K', 'M', 'P', 'H', 'F'};
// Written in the writer's byte order: a reader of the other order sees 0x04030201.
constexpr std::uint32_t kByteOrderMark = 0x01020304;
// The header has room for the lengths of this many sections (kSectionTable below), and for the
// three more of coded and line-coded pilots in its extension, of which version 5 stores two.
constexpr std::uint32_t kSections = 4;
constexpr std::uint32_t kExtensionSections = 3;

// The header as stored. Every member sits at a multiple of its own size, so 32- and 64-bit
// compilers lay it out alike.
struct image_header {
    unsigned char magic[8];
    std::uint32_t version;
    std::uint32_t byte_order;
    std::uint64_t length;  // of the whole image, header included
    std::uint64_t checksum;
    std::uint64_t seed;
    std::uint32_t algorithm;
    std::uint32_t n;
    std::uint32_t partitions;
    std::uint32_t buckets_per_partition;
    std::uint32_t spare;
    std::uint32_t pilot_bits;                // version 4: the width of the wide pilots; version 3: 0
    std::uint64_t section_bytes[kSections];  // seg, offsets, pilots, remap, before padding
};
static_assert(sizeof(image_header) == kImageHeaderBytes && offsetof(image_header, section_bytes) == 64,
              "image_header must have the same layout on every compiler");
constexpr std::size_t kChecksumWord = offsetof(image_header, checksum) / 8;

// What a version-5 or version-6 header adds after the 96 bytes of the others: version 5 stores
// its first 32 bytes (the low-part widths, the lengths of the high parts and the samples),
// version 6 all 40 (the buckets per line, two lengths of 0 and the overflow's length).
struct header_extension {
    std::uint8_t widths[kSegments];
    std::uint64_t section_bytes[kExtensionSections];  // high parts, samples, overflow, before padding
};
static_assert(sizeof(header_extension) == kLineImageHeaderBytes - kImageHeaderBytes &&
                  offsetof(header_extension, section_bytes[2]) == kCodedImageHeaderBytes - kImageHeaderBytes,
              "header_extension must have the same layout on every compiler");

std::size_t header_bytes(const function_parts& f) {
    return f.lines ? kLineImageHeaderBytes : f.coded ? kCodedImageHeaderBytes : kImageHeaderBytes;
}

std::uint64_t padded(std::uint64_t bytes, std::uint64_t align = 8) { return (bytes + align - 1) & ~(align - 1); }

template <class T>
const T* as(const unsigned char* at) {
    return reinterpret_cast<const T*>(at);
}
const std::uint64_t* as_words(const std::uint8_t* at) { return reinterpret_cast<const std::uint64_t*>(at); }

std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// A checksum of the image's words with the checksum's own word read as zero. Every step is a
// bijection of its lane, so a change confined to one word always changes the result; four
// lanes let the multiplies overlap (BM_OpenCopy in bench/image_bench.cpp times the copying open).
std::uint64_t checksum(const unsigned char* image, std::size_t size) {
    std::uint64_t lane[4] = {0x6a09e667f3bcc908ULL ^ size, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL};
    const std::size_t words = size / 8;
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t w = i == kChecksumWord ? 0 : load_word(image + 8 * i);
        std::uint64_t& x = lane[i % 4];
        x = (x ^ w) * 0x9e3779b97f4a7c15ULL;
        x ^= x >> 29;
    }
    return mix64(lane[0] ^ mix64(lane[1] ^ mix64(lane[2] ^ mix64(lane[3]))));
}

// The geometry the query can be trusted with: every index it computes from the header stays
// inside the sections, so the checks below are all a borrowed open needs besides the lengths.
bool geometry_ok(const image_header& h) {
    if (h.n == 0) return h.partitions == 0 && h.buckets_per_partition == 0 && h.spare == 0;
    // bucket_of() keeps 16 bits for a run's first bucket; a bucket's index p * buckets + b
    // and the slot count n_p + spare are 32-bit sums.
    return h.partitions != 0 && h.partitions <= h.n && h.buckets_per_partition != 0 &&
           h.buckets_per_partition <= 0xffff &&
           std::uint64_t{h.partitions} * h.buckets_per_partition <= std::uint64_t{UINT32_MAX} && h.spare != 0 &&
           h.spare <= 0xffff;
}

// A version this library reads, with the pilot width it implies: version 3 stores 0 where
// version 4 stores the width of its wide pilots and version 5 the bound of its coded ones, and a
// function of no keys is always version 3.
bool version_ok(const image_header& h) {
    if (h.version == kImageVersion) return h.pilot_bits == 0;
    if (h.version == kCodedPilotImageVersion || h.version == kLinePilotImageVersion) {
        return h.n != 0 && h.pilot_bits == kCodedPilotBits;
    }
    return h.version == kWidePilotImageVersion && h.n != 0 && h.pilot_bits >= kMinWidePilotBits &&
           h.pilot_bits <= kMaxWidePilotBits;
}

std::uint64_t bucket_count(const function_parts& f) { return std::uint64_t{f.partitions} * f.buckets_per_partition; }

// The runs of the segment table tile 0 .. buckets - 1 in order, so bucket_of() stays below
// buckets for every hash, including a run of length 0, which answers its first bucket.
bool segments_ok(const function_parts& f) {
    const std::uint32_t* const seg = f.seg;
    const std::uint32_t buckets = f.buckets_per_partition;
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        const std::uint32_t first = seg[i] >> 16, length = seg[i] & 0xffffu;
        if (first != next || (buckets != 0 && first >= buckets)) return false;
        next = first + length;
    }
    return next == buckets;
}

// Every partition holds at least one key and its slot count fits 32 bits, and the partitions
// cover 0 .. n - 1, so base + s is a position below n.
bool offsets_ok(const function_parts& f) {
    if (f.offsets[0] != 0 || f.offsets[f.partitions] != f.n) return false;
    for (std::uint32_t p = 0; p < f.partitions; ++p) {
        const std::uint32_t base = f.offsets[p], end = f.offsets[p + 1];
        if (end <= base || std::uint64_t{end - base} + f.spare > UINT32_MAX) return false;
    }
    return true;
}

// Every remap entry lands inside its partition, so base + remap[...] is a position below n. Runs
// after offsets_ok().
bool remap_ok(const function_parts& f) {
    for (std::uint32_t p = 0; p < f.partitions; ++p) {
        const std::uint16_t* const r = f.remap + std::size_t{p} * f.spare;
        if (*std::max_element(r, r + f.spare) >= f.offsets[p + 1] - f.offsets[p]) return false;
    }
    return true;
}

bool zero_between(const unsigned char* image, std::uint64_t from, std::uint64_t to) {
    return std::all_of(image + from, image + to, [](unsigned char c) { return c == 0; });
}

// What the fields of a wide-pilot section leave, the last byte's high bits and the three bytes
// after it, is zero, so that the same function has one image; likewise after coded low parts.
// Lines are checked whole, with the overflow (lines_ok()).
bool pilot_tail_is_zero(const function_parts& f) {
    if (f.lines) return true;
    if (f.coded) return low_tail_is_zero(f.pilots, f.low_bits);
    if (f.pilot_bits == kBytePilotBits) return true;
    const std::uint64_t bits = std::uint64_t{f.partitions} * f.buckets_per_partition * f.pilot_bits;
    const std::uint8_t* const tail = f.pilots + bits / 8;
    if (bits % 8 != 0 && (tail[0] >> (bits % 8)) != 0) return false;
    const std::uint8_t* const end = f.pilots + pilot_section_bytes(bits / f.pilot_bits, f.pilot_bits);
    return std::all_of(tail + (bits % 8 != 0), end, [](std::uint8_t c) { return c == 0; });
}

// Whether the lines are lines the builder could have written, and send as many pilots to the
// overflow as it holds. Runs once every section is placed.
bool lines_ok(const function_parts& f) {
    return !f.lines || line_pilots_ok(as_words(f.pilots), f.coded_lines, static_cast<std::size_t>(f.overflow_pilots),
                                      f.seg, f.buckets_per_line, f.partitions);
}

// A section of the image, in the order the image holds them: how many bytes parts' geometry
// gives it (at most 2^54, so sums of them cannot overflow 64 bits), the boundary it starts on,
// the array write_image() copies into it, where decode_image() points parts at it, and what
// decode_image() checks of it from depth on, besides the zero bytes that pad it to its
// successor. A check runs once the sections before it are placed and have passed theirs, so it
// may rely on them.
struct section {
    std::uint64_t (*bytes)(const function_parts&);
    std::uint64_t (*align)(const function_parts&);
    const void* (*source)(const function_parts&);
    void (*place)(function_parts&, const unsigned char*);
    bool (*check)(const function_parts&);
    image_check depth;
};

std::uint64_t word_aligned(const function_parts&) { return 8; }

// The segment table is checked by every open, since the query's bucket index depends on it.
constexpr section kSectionTable[] = {
    {[](const function_parts&) -> std::uint64_t { return kSegments * sizeof(std::uint32_t); }, word_aligned,
     [](const function_parts& f) -> const void* { return f.seg; },
     [](function_parts& f, const unsigned char* at) { f.seg = as<std::uint32_t>(at); }, segments_ok,
     image_check::header},
    {[](const function_parts& f) -> std::uint64_t { return (std::uint64_t{f.partitions} + 1) * sizeof(std::uint32_t); },
     word_aligned, [](const function_parts& f) -> const void* { return f.offsets; },
     [](function_parts& f, const unsigned char* at) { f.offsets = as<std::uint32_t>(at); }, offsets_ok,
     image_check::full},
    {[](const function_parts& f) {
         return f.lines   ? line_section_bytes(f.coded_lines)
                : f.coded ? coded_low_bytes(f.low_bits)
                          : pilot_section_bytes(bucket_count(f), f.pilot_bits);
     },
     [](const function_parts& f) -> std::uint64_t { return f.lines ? kLineBits / 8 : 8; },
     [](const function_parts& f) -> const void* { return f.pilots; },
     [](function_parts& f, const unsigned char* at) { f.pilots = at; }, pilot_tail_is_zero, image_check::full},
    {[](const function_parts& f) -> std::uint64_t {
         return std::uint64_t{f.partitions} * f.spare * sizeof(std::uint16_t);
     },
     word_aligned, [](const function_parts& f) -> const void* { return f.remap; },
     [](function_parts& f, const unsigned char* at) { f.remap = as<std::uint16_t>(at); }, remap_ok, image_check::full},
    // Coded pilots only; the other versions have none of these bytes.
    {[](const function_parts& f) -> std::uint64_t { return f.high_words * sizeof(std::uint64_t); }, word_aligned,
     [](const function_parts& f) -> const void* { return f.high; },
     [](function_parts& f, const unsigned char* at) { f.high = as<std::uint64_t>(at); },
     [](const function_parts& f) { return !f.coded || high_parts_ok(f.high, f.high_words, bucket_count(f)); },
     image_check::full},
    {[](const function_parts& f) -> std::uint64_t {
         return f.coded ? coded_sample_count(bucket_count(f)) * sizeof(std::uint32_t) : 0;
     },
     word_aligned, [](const function_parts& f) -> const void* { return f.samples; },
     [](function_parts& f, const unsigned char* at) { f.samples = as<std::uint32_t>(at); },
     [](const function_parts& f) { return !f.coded || samples_ok(f.samples, f.high, f.high_words, bucket_count(f)); },
     image_check::full},
    // Line-coded pilots only.
    {[](const function_parts& f) -> std::uint64_t { return f.overflow_pilots * sizeof(std::uint16_t); }, word_aligned,
     [](const function_parts& f) -> const void* { return f.overflow; },
     [](function_parts& f, const unsigned char* at) { f.overflow = as<std::uint16_t>(at); }, lines_ok,
     image_check::full},
};
static_assert(std::size(kSectionTable) == kSections + kExtensionSections,
              "the header and its extension hold one length for each section");

// The stored length of section i, which a header without the extension holds as 0.
std::uint64_t stored_bytes(const image_header& h, const header_extension& x, std::uint32_t i) {
    return i < kSections ? h.section_bytes[i] : x.section_bytes[i - kSections];
}

// The most bytes of high parts: their ones' positions are 32-bit samples.
constexpr std::uint64_t kMaxHighBytes = std::uint64_t{1} << 29;

// Reads the coded pilots' header extension of the image at image, of a function of geometry f,
// into x and f. The lengths of the sections follow from it; the high parts' from their count of
// ones at least, since every bucket ends its code with one. O(1): reads the extension and the
// segment table, which read_header() trusts only to size the low parts.
bool read_coded_header(const unsigned char* image, std::size_t size, header_extension& x, function_parts& f) {
    if (size < kCodedImageHeaderBytes + kSegments * sizeof(std::uint32_t)) return false;
    std::memcpy(&x, image + kImageHeaderBytes, kCodedImageHeaderBytes - kImageHeaderBytes);
    std::uint32_t seg[kSegments];
    std::memcpy(seg, image + kCodedImageHeaderBytes, sizeof seg);
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        if (x.widths[i] > kCodedPilotBits) return false;
        f.low_widths[i] = x.widths[i];
    }
    const std::uint64_t high_bytes = x.section_bytes[0];
    if (high_bytes % 8 != 0 || high_bytes > kMaxHighBytes || high_bytes * 8 < bucket_count(f)) return false;
    f.coded = true;
    // Each partition's low parts are at most 16 x 16 x 65535 bits, and partitions are at most 2^32.
    f.low_bits = std::uint64_t{f.partitions} * partition_low_bits(seg, f.low_widths);
    f.high_words = high_bytes / 8;
    return true;
}

// Reads the line-coded pilots' header extension likewise: every segment of buckets has 1 ..
// kMaxLineBuckets to a line, the function at most kMaxLineCodedBuckets buckets, and the overflow
// whole pilots, at most kMaxOverflowPilots. O(1).
bool read_line_header(const unsigned char* image, std::size_t size, header_extension& x, function_parts& f) {
    if (size < kLineImageHeaderBytes + kSegments * sizeof(std::uint32_t)) return false;
    std::memcpy(&x, image + kImageHeaderBytes, sizeof x);
    std::uint32_t seg[kSegments];
    std::memcpy(seg, image + kLineImageHeaderBytes, sizeof seg);
    std::copy(std::begin(x.widths), std::end(x.widths), f.buckets_per_line);
    const std::uint64_t overflow_bytes = x.section_bytes[2];
    f.coded_lines = line_count(seg, f.buckets_per_line, f.partitions);
    if (bucket_count(f) > kMaxLineCodedBuckets || f.coded_lines == 0 || overflow_bytes % 2 != 0 ||
        overflow_bytes > kMaxOverflowPilots * 2) {
        return false;
    }
    f.lines = true;
    f.overflow_pilots = overflow_bytes / 2;
    return true;
}

// Reads the header of the image of size bytes at image, at any alignment, into h and into the
// geometry of f: false unless it is the header of such an image that this library can open,
// with every section length what the geometry gives it. O(1): reads the header only.
bool read_header(const unsigned char* image, std::size_t size, image_header& h, function_parts& f) {
    if (size < kImageHeaderBytes || size % 8 != 0) return false;
    std::memcpy(&h, image, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || !version_ok(h) || h.byte_order != kByteOrderMark ||
        h.length != size || h.algorithm != VESK_CHD || !geometry_ok(h)) {
        return false;
    }
    f.seed = h.seed;
    f.n = h.n;
    f.partitions = h.partitions;
    f.buckets_per_partition = h.buckets_per_partition;
    f.spare = h.spare;
    f.pilot_bits = h.version == kImageVersion ? kBytePilotBits : h.pilot_bits;
    header_extension x{};
    if (h.version == kCodedPilotImageVersion && !read_coded_header(image, size, x, f)) return false;
    if (h.version == kLinePilotImageVersion && !read_line_header(image, size, x, f)) return false;
    // Every length is checked against the geometry before it is summed, and each is at most
    // 2^54, so the sum cannot wrap and the sections placed from it stay inside the image.
    std::uint64_t total = header_bytes(f);
    for (std::uint32_t i = 0; i < std::size(kSectionTable); ++i) {
        const std::uint64_t bytes = stored_bytes(h, x, i);
        if (bytes != kSectionTable[i].bytes(f)) return false;
        total = padded(total, kSectionTable[i].align(f)) + bytes;
    }
    return padded(total) == size;
}

}  // namespace

void pack_pilots(const std::uint16_t* pilots, std::size_t count, std::uint32_t bits, std::uint8_t* out) {
    std::uint64_t pending = 0;  // bits not yet written, the first at bit 0
    std::uint32_t held = 0;
    for (std::size_t b = 0; b < count; ++b) {
        pending |= std::uint64_t{pilots[b]} << held;
        for (held += bits; held >= 8; held -= 8, pending >>= 8) *out++ = static_cast<std::uint8_t>(pending);
    }
    if (held != 0) *out++ = static_cast<std::uint8_t>(pending);
    std::fill(out, out + 3, std::uint8_t{0});
}

std::size_t image_size(const function_parts& parts) {
    std::uint64_t total = header_bytes(parts);
    for (const section& s : kSectionTable) total = padded(total, s.align(parts)) + s.bytes(parts);
    return static_cast<std::size_t>(padded(total));
}

void write_image(const function_parts& parts, unsigned char* out) {
    const std::size_t size = image_size(parts);
    std::memset(out, 0, size);
    image_header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    const bool wide = parts.pilot_bits != kBytePilotBits;
    h.version = parts.lines   ? kLinePilotImageVersion
                : parts.coded ? kCodedPilotImageVersion
                : wide        ? kWidePilotImageVersion
                              : kImageVersion;
    h.byte_order = kByteOrderMark;
    h.length = size;
    h.seed = parts.seed;
    h.algorithm = VESK_CHD;
    h.n = parts.n;
    h.partitions = parts.partitions;
    h.buckets_per_partition = parts.buckets_per_partition;
    h.spare = parts.spare;
    h.pilot_bits = wide ? parts.pilot_bits : 0;
    header_extension x{};
    const std::uint8_t* const widths = parts.lines ? parts.buckets_per_line : parts.low_widths;
    std::copy(widths, widths + kSegments, x.widths);
    std::uint64_t at = header_bytes(parts);
    for (std::uint32_t i = 0; i < std::size(kSectionTable); ++i) {
        const std::uint64_t bytes = kSectionTable[i].bytes(parts);
        (i < kSections ? h.section_bytes[i] : x.section_bytes[i - kSections]) = bytes;
        at = padded(at, kSectionTable[i].align(parts));
        if (bytes != 0) std::memcpy(out + at, kSectionTable[i].source(parts), static_cast<std::size_t>(bytes));
        at += bytes;
    }
    std::memcpy(out, &h, sizeof h);
    std::memcpy(out + kImageHeaderBytes, &x, header_bytes(parts) - kImageHeaderBytes);
    h.checksum = checksum(out, size);
    std::memcpy(out + offsetof(image_header, checksum), &h.checksum, sizeof h.checksum);
}

bool image_header_ok(const unsigned char* image, std::size_t size) {
    function_parts f;
    image_header h;
    return read_header(image, size, h, f);
}

bool decode_image(const unsigned char* image, std::size_t size, image_check depth, function_parts& parts) {
    image_header h;
    function_parts f;
    if (!read_header(image, size, h, f)) return false;
    if (depth == image_check::full && checksum(image, size) != h.checksum) return false;
    std::uint64_t at = header_bytes(f);
    for (std::uint32_t i = 0; i < std::size(kSectionTable); ++i) {
        const section& s = kSectionTable[i];
        const std::uint64_t start = padded(at, s.align(f));
        if (depth == image_check::full && !zero_between(image, at, start)) return false;
        s.place(f, image + start);
        if (depth >= s.depth && !s.check(f)) return false;
        at = start + s.bytes(f);
    }
    if (depth == image_check::full && !zero_between(image, at, size)) return false;
    parts = f;
    return true;
}

std::uint64_t image_checksum(const unsigned char* image, std::size_t size) { return checksum(image, size); }

}  // namespace vesk::detail
