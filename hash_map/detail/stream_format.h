// SPDX-License-Identifier: MIT
// stream_format.h: the bytes of a saved map (docs/stream.md), shared by the writer, the
// loader and the view: the header and its checks, the type tags, the checksum, the sections
// of a version-2 stream, how one pair's entry is laid out, and the fingerprint of a key.
#ifndef VESK_STREAM_FORMAT_H
#define VESK_STREAM_FORMAT_H

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vesk.h"
#include "vesk_key_traits.h"

// Thrown by vesk_load() for a stream it cannot read a map from: a read error or end of
// stream, a stream that is not a map's, another format version or byte order, another key or
// mapped type, a wrong checksum, lengths that cannot be a map's, a damaged function, or a bool
// byte other than 0 and 1; and by vesk_hash_map_view for bytes it cannot read. The text
// begins with the function that threw it.
class vesk_stream_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace vesk_detail {

inline constexpr unsigned char stream_magic[8] = {'V', 'E', 'S', 'K', 'H', 'M', 'A', 'P'};
// The version vesk_save() writes; vesk_load() and the view read 1 as well.
inline constexpr std::uint32_t stream_version = 2;
inline constexpr std::uint32_t stream_byte_order = 0x01020304;
inline constexpr std::size_t stream_header_bytes = 64;
// The one flag a version-2 header may set: a fingerprints section follows the pairs.
inline constexpr std::uint32_t stream_has_fingerprints = 1;

// What a stream can write as its bytes or characters: a byte type (stream_bytes), or a
// std::basic_string, written as its characters (stream_chars).
template <class T>
struct stream_part {
    static constexpr bool chars = false;
    // What the view hands out for it.
    using view_type = T;
};
template <class C, class Tr, class A>
struct stream_part<std::basic_string<C, Tr, A>> {
    static constexpr bool chars = true;
    using char_type = C;
    using view_type = std::basic_string_view<C, Tr>;
};

// Whether pairs of Key and Data are variable in size, and are written as entries of an arena
// found through an offsets array rather than as fixed records.
template <class Key, class Data>
inline constexpr bool variable_pairs = stream_part<Key>::chars || stream_part<Data>::chars;

// What a stream records of a type: its kind and its size, so that a map of int32_t refuses a
// stream of uint32_t or of float as firmly as one of uint64_t; a string records its
// character size.
template <class T>
constexpr std::uint32_t stream_type_tag() {
    if constexpr (is_string_key<T>) {
        return 0x07000000u | static_cast<std::uint32_t>(sizeof(typename T::value_type));
    } else {
        const std::uint32_t kind = std::is_same_v<T, bool>       ? 1
                                   : std::is_enum_v<T>           ? 2
                                   : std::is_floating_point_v<T> ? 3
                                   : std::is_signed_v<T>         ? 4
                                   : std::is_integral_v<T>       ? 5
                                                                 : 6;
        return (kind << 24) | static_cast<std::uint32_t>(sizeof(T));
    }
}

// Throws vesk_stream_error with the text "who: what".
[[noreturn]] inline void throw_stream_error(const char* who, const char* what) {
    throw vesk_stream_error(std::string(who) + ": " + what);
}

// The bools of a byte type, as a count of bool elements (a bool, or arrays of them) filling
// the whole object, or 0 when it holds no bool the stream can see.
template <class T>
struct bool_bytes : std::integral_constant<std::size_t, std::is_same_v<T, bool> ? 1 : 0> {};
template <class T, std::size_t N>
struct bool_bytes<T[N]> : std::integral_constant<std::size_t, N * bool_bytes<T>::value> {};
template <class T, std::size_t N>
struct bool_bytes<std::array<T, N>>
    : std::integral_constant<std::size_t, sizeof(std::array<T, N>) == N * sizeof(T) ? N * bool_bytes<T>::value : 0> {};

// The T whose bytes are at bytes. A bool holds 0 or 1 and nothing else, and reading any other
// byte as one is undefined, so such a byte ends the read with vesk_stream_error, its text
// begun by who; every byte pattern of the other byte types is a value of them.
template <class T>
T value_from_bytes(const unsigned char* bytes, const char* who) {
    static_assert(sizeof(bool) == 1, "vesk_hash_map streams: a bool must be one byte");
    if constexpr (bool_bytes<T>::value != 0) {
        for (std::size_t i = 0; i < bool_bytes<T>::value; ++i) {
            if (bytes[i] > 1) throw_stream_error(who, "a bool byte other than 0 or 1");
        }
    }
    T v;
    std::memcpy(std::addressof(v), bytes, sizeof v);
    return v;
}

// The pair in a fixed-size record: the key's bytes, then the mapped value's, read as
// value_from_bytes() reads them.
template <class Key, class Data>
std::pair<Key, Data> record_pair(const unsigned char* record, const char* who) {
    return {value_from_bytes<Key>(record, who), value_from_bytes<Data>(record + sizeof(Key), who)};
}

// Releases a function that a stream's image opened.
struct function_deleter {
    void operator()(vesk_t* f) const noexcept { vesk_destroy(f); }
};

// A checksum of a byte stream fed in pieces of any size: four lanes over 8-byte words, each
// step a bijection of its lane, so a change confined to one word is always detected.
class stream_checksum {
  public:
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes_ += size;
        while (size != 0) {
            if (filled_ == 0 && size >= sizeof block_) {
                mix_block(p);
                p += sizeof block_;
                size -= sizeof block_;
                continue;
            }
            const std::size_t take = std::min(size, sizeof block_ - filled_);
            std::memcpy(block_ + filled_, p, take);
            filled_ += take;
            p += take;
            size -= take;
            if (filled_ == sizeof block_) {
                mix_block(block_);
                filled_ = 0;
            }
        }
    }

    std::uint64_t value() const {
        stream_checksum last = *this;
        std::memset(last.block_ + last.filled_, 0, sizeof block_ - last.filled_);
        last.mix_block(last.block_);
        std::uint64_t h = bytes_ * 0x9e3779b97f4a7c15ULL;
        for (const std::uint64_t lane : last.lane_) h = (h ^ lane) * 0xff51afd7ed558ccdULL, h ^= h >> 33;
        return h;
    }

  private:
    void mix_block(const unsigned char* p) {
        for (std::uint64_t& lane : lane_) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            p += sizeof w;
            lane = (lane ^ w) * 0xc4ceb9fe1a85ec53ULL;
            lane ^= lane >> 31;
        }
    }

    std::uint64_t lane_[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                              0x082efa98ec4e6c89ULL};
    unsigned char block_[32] = {};
    std::size_t filled_ = 0;
    std::uint64_t bytes_ = 0;
};

struct stream_header {
    unsigned char magic[8];
    std::uint32_t version;
    std::uint32_t byte_order;
    std::uint32_t key_tag;
    std::uint32_t mapped_tag;
    std::uint64_t count;
    std::uint64_t image_bytes;
    // Version 1: the bytes of the pair records. Version 2: the bytes of every section after
    // the image's padding, up to the trailer.
    std::uint64_t pair_bytes;
    // Zero in version 1. Version 2: 4 or 8 for pairs found through offsets of that width, 0
    // for fixed records.
    std::uint32_t offset_bytes;
    std::uint32_t flags;            // zero in version 1; stream_has_fingerprints in version 2
    std::uint64_t header_checksum;  // of the 56 bytes before it
};
static_assert(sizeof(stream_header) == stream_header_bytes, "stream_header must have the same layout everywhere");

inline std::uint64_t header_checksum(const stream_header& h) {
    stream_checksum sum;
    sum.add(&h, offsetof(stream_header, header_checksum));
    return sum.value();
}

constexpr std::uint64_t padded8(std::uint64_t bytes) { return (bytes + 7) & ~std::uint64_t{7}; }
constexpr std::uint64_t aligned_up(std::uint64_t at, std::uint64_t alignment) {
    return (at + alignment - 1) / alignment * alignment;
}

// How one pair of Key and Data is laid out in a version-2 arena: the key (its bytes, or a
// LEB128 count of its characters, padding to the character's alignment and the characters),
// then the mapped value (its bytes, or padding to its character's alignment and its
// characters up to the entry's end). Entries begin at a multiple of entry_alignment, so that
// the characters of either string are aligned in an 8-byte aligned arena; the offsets array
// holds where each entry ends.
template <class Key, class Data>
struct entry_format {
    template <class T>
    static constexpr std::size_t char_alignment() {
        if constexpr (stream_part<T>::chars) {
            return alignof(typename stream_part<T>::char_type);
        } else {
            return 1;
        }
    }
    static constexpr std::size_t key_alignment = char_alignment<Key>();
    static constexpr std::size_t value_alignment = char_alignment<Data>();
    static constexpr std::size_t entry_alignment = std::max(key_alignment, value_alignment);
    static_assert(entry_alignment <= 8, "stream entries: a character aligned beyond 8 bytes");

    // The fewest bytes an entry takes: what the arena must hold per pair.
    static constexpr std::size_t smallest() {
        return (stream_part<Key>::chars ? 1 : sizeof(Key)) + (stream_part<Data>::chars ? 0 : sizeof(Data));
    }

    // Where the key's characters or bytes begin and end, and the value's, for an entry
    // beginning at start (a multiple of entry_alignment) whose key has key_units characters
    // (ignored for a byte key) and whose value has value_units (ignored for a byte value).
    struct places {
        std::uint64_t key, key_end, value, end;
    };
    static constexpr places place(std::uint64_t start, std::uint64_t key_units, std::uint64_t value_units) {
        places p{};
        if constexpr (stream_part<Key>::chars) {
            p.key = aligned_up(start + varint_bytes(key_units), key_alignment);
            p.key_end = p.key + key_units * sizeof(typename stream_part<Key>::char_type);
        } else {
            p.key = start;
            p.key_end = start + sizeof(Key);
        }
        if constexpr (stream_part<Data>::chars) {
            p.value = aligned_up(p.key_end, value_alignment);
            p.end = p.value + value_units * sizeof(typename stream_part<Data>::char_type);
        } else {
            p.value = p.key_end;
            p.end = p.value + sizeof(Data);
        }
        return p;
    }

    static constexpr std::size_t varint_bytes(std::uint64_t v) {
        std::size_t n = 1;
        while (v >= 0x80) v >>= 7, ++n;
        return n;
    }

    // Writes v as LEB128 at out, varint_bytes(v) bytes.
    static void put_varint(unsigned char* out, std::uint64_t v) {
        for (; v >= 0x80; v >>= 7) *out++ = static_cast<unsigned char>(v | 0x80);
        *out = static_cast<unsigned char>(v);
    }

    // The entry of arena bytes [start, end), offsets into arena: where its parts are, or
    // false when its bytes cannot be an entry (a count that is not the shortest LEB128 of at
    // most 32 bits, parts that overrun end, a string value that is not whole characters).
    // O(1), and reads nothing outside [start, end).
    static bool parse(const unsigned char* arena, std::uint64_t start, std::uint64_t end, places& p) {
        std::uint64_t key_units = 0;
        if constexpr (stream_part<Key>::chars) {
            std::uint64_t at = start;
            for (unsigned shift = 0;; shift += 7) {
                if (at == end || shift > 28) return false;
                const unsigned char byte = arena[at++];
                key_units |= std::uint64_t{byte & 0x7fu} << shift;
                if ((byte & 0x80) == 0) {
                    if (byte == 0 && shift != 0) return false;
                    break;
                }
            }
            if (key_units > UINT32_MAX) return false;
        }
        p = place(start, key_units, 0);
        if (p.key_end > end) return false;
        if constexpr (stream_part<Data>::chars) {
            if (p.value > end || (end - p.value) % sizeof(typename stream_part<Data>::char_type) != 0) return false;
            p.end = end;
        }
        return p.end == end;
    }
};

// The sections of a version-2 stream after its image, as offsets from the end of the padded
// image: fixed records, or the offsets array and the arena; then the fingerprints, one byte
// per pair, when the header's flag says so. Each section is padded to a multiple of 8 bytes.
struct stream_sections {
    std::uint64_t pairs_at = 0;  // the records, or the offsets array
    std::uint64_t arena_at = 0;  // the arena (offsets only)
    std::uint64_t arena_bytes = 0;
    std::uint64_t fingerprints_at = 0;
    std::uint64_t end = 0;  // the header's pair_bytes
};

template <class Key, class Data>
constexpr std::uint64_t fixed_record_bytes() {
    return sizeof(Key) + sizeof(Data);
}

// The sections a version-2 header of Key and Data pairs describes, or false when its lengths
// cannot be a map's. A header's count is at most 2^32, so no product here wraps.
template <class Key, class Data>
bool sections_of(const stream_header& h, stream_sections& s) {
    const std::uint64_t fingerprints = (h.flags & stream_has_fingerprints) != 0 ? padded8(h.count) : 0;
    if constexpr (variable_pairs<Key, Data>) {
        if (h.offset_bytes != 4 && h.offset_bytes != 8) return false;
        const std::uint64_t offsets = padded8((h.count + 1) * h.offset_bytes);
        if (h.pair_bytes % 8 != 0 || h.pair_bytes < offsets + fingerprints) return false;
        s.arena_at = offsets;
        s.arena_bytes = h.pair_bytes - offsets - fingerprints;
        if (s.arena_bytes / entry_format<Key, Data>::smallest() < h.count) return false;
    } else {
        if (h.offset_bytes != 0) return false;
        s.arena_at = padded8(h.count * fixed_record_bytes<Key, Data>());
    }
    s.fingerprints_at = s.arena_at + s.arena_bytes;
    s.end = s.fingerprints_at + fingerprints;
    return s.end == h.pair_bytes;
}

// Offset i of an offsets array of width (4 or 8) bytes each at offsets.
inline std::uint64_t stream_offset(const unsigned char* offsets, std::uint32_t width, std::size_t i) noexcept {
    if (width == 4) {
        std::uint32_t v;
        std::memcpy(&v, offsets + 4 * i, sizeof v);
        return v;
    }
    std::uint64_t v;
    std::memcpy(&v, offsets + 8 * i, sizeof v);
    return v;
}

// The bytes of a version-1 pair record that do not depend on its key's length.
template <class Key, class Mapped>
constexpr std::size_t smallest_v1_record() {
    if constexpr (is_string_key<Key>) {
        return sizeof(std::uint32_t) + sizeof(Mapped);
    } else {
        return sizeof(Key) + sizeof(Mapped);
    }
}

// Checks all that the header of a stream of Key -> Mapped pairs says, before anything is
// allocated from it, and returns the bytes that follow the header, trailer included: every
// sum of lengths is checked in 64 bits before it is made, and it must make a size, and the
// pairs their fixed part each. Throws vesk_stream_error, its text begun by who.
template <class Key, class Mapped>
std::size_t check_stream_header(const char* who, const stream_header& h, std::size_t max_pairs) {
    if (std::memcmp(h.magic, stream_magic, sizeof stream_magic) != 0 || h.header_checksum != header_checksum(h)) {
        throw_stream_error(who, "not a map's stream, or a damaged one");
    }
    if ((h.version != 1 && h.version != stream_version) || h.byte_order != stream_byte_order) {
        throw_stream_error(who, "another format version or byte order");
    }
    if (h.key_tag != stream_type_tag<Key>() || h.mapped_tag != stream_type_tag<Mapped>() ||
        (h.version == 1 && stream_part<Mapped>::chars)) {
        throw_stream_error(who, "a map with another key or mapped type");
    }
    constexpr std::uint64_t most = SIZE_MAX;
    const std::uint64_t trailer = sizeof(std::uint64_t);
    const std::uint64_t image = h.version == 1 ? h.image_bytes : padded8(h.image_bytes);
    const bool lengths_fit =
        h.image_bytes <= most - trailer - 7 && h.pair_bytes <= most - trailer - image && h.count <= max_pairs;
    bool pairs_fit;
    if (h.version == 1) {
        pairs_fit = h.offset_bytes == 0 && h.flags == 0 && h.pair_bytes / smallest_v1_record<Key, Mapped>() >= h.count;
    } else {
        stream_sections s;
        pairs_fit = (h.flags & ~stream_has_fingerprints) == 0 && lengths_fit && sections_of<Key, Mapped>(h, s);
    }
    if (!lengths_fit || (h.count == 0) != (h.image_bytes == 0) || !pairs_fit) {
        throw_stream_error(who, "counts that cannot be a map's");
    }
    return static_cast<std::size_t>(image + h.pair_bytes + trailer);
}

// Opens the function of a stream whose header h was checked, from its image at image, with
// vesk_deserialize()'s flags. Throws vesk_stream_error, its text begun by who, or
// std::bad_alloc.
inline vesk_t* open_stream_function(const char* who, const void* image, const stream_header& h, unsigned flags) {
    vesk_t* const f = vesk_deserialize(image, static_cast<std::size_t>(h.image_bytes), flags);
    if (f == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        throw_stream_error(who, "the function is damaged");
    }
    if (vesk_size(f) != h.count) {
        vesk_destroy(f);
        throw_stream_error(who, "a function over another number of pairs");
    }
    return f;
}

// The fingerprint a stream keeps of a key: the top byte of a hash of the key's bytes (a byte
// key's sizeof(Key) bytes, a string's characters) fixed by the format, so that a view, which
// has no hasher, computes the same byte from the key it is asked. Each 8-byte word, read in
// the stream's byte order, the last one completed with zeros, goes through a multiply and a
// shift; the length comes first, so that keys differing only in trailing zeros differ.
inline std::uint8_t stream_fingerprint(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ size;
    const auto mix = [&h](std::uint64_t w) {
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    };
    for (; size >= 8; p += 8, size -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        mix(w);
    }
    std::uint64_t last = 0;
    if (size != 0) std::memcpy(&last, p, size);
    mix(last);
    h *= 0xc4ceb9fe1a85ec53ULL;
    return static_cast<std::uint8_t>(h >> 56);
}

}  // namespace vesk_detail

#endif  // VESK_STREAM_FORMAT_H
