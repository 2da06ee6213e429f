// SPDX-License-Identifier: MIT
// stream_pairs.h: reading the pairs of a saved map where they lie, for the view: pair i of
// fixed records, or the entry that the offsets array delimits in the arena, each read checked
// against the bytes it may touch, so that damaged bytes give no read outside them.
#ifndef VESK_STREAM_PAIRS_H
#define VESK_STREAM_PAIRS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "stream_format.h"

namespace vesk_detail {

template <class Key, class Data>
class stream_pairs {
    using format = entry_format<Key, Data>;

  public:
    using key_view = typename stream_part<Key>::view_type;
    using mapped_view = typename stream_part<Data>::view_type;
    using value_type = std::pair<key_view, mapped_view>;

    stream_pairs() noexcept = default;

    // Fixed records at pairs; or, for variable pairs, the offsets array of offset_bytes-wide
    // offsets at pairs and the arena at arena, of which arena_used bytes may be read.
    stream_pairs(const unsigned char* pairs, const unsigned char* arena, std::uint64_t arena_used,
                 std::uint32_t offset_bytes) noexcept
        : pairs_(pairs), arena_(arena), arena_used_(arena_used), offset_bytes_(offset_bytes) {}

    // Whether pair i, which must be below the count, holds the key whose bytes are key.
    // Reads at most the pair's bytes and its two offsets; never throws.
    bool holds(std::size_t i, key_span key) const noexcept {
        if constexpr (!variable_pairs<Key, Data>) {
            return std::memcmp(pairs_ + i * fixed_record_bytes<Key, Data>(), key.data, sizeof(Key)) == 0;
        } else {
            typename format::places p;
            return locate(i, p) && p.key_end - p.key == key.size &&
                   (key.size == 0 || std::memcmp(arena_ + p.key, key.data, key.size) == 0);
        }
    }

    // Pair i, below the count, its strings viewing the bytes. Throws vesk_stream_error, its
    // text begun by who, when the bytes cannot be a pair (a bool byte neither 0 nor 1, an
    // entry that overruns its offsets or the arena).
    value_type pair(std::size_t i, const char* who) const {
        if constexpr (!variable_pairs<Key, Data>) {
            return record_pair<Key, Data>(pairs_ + i * fixed_record_bytes<Key, Data>(), who);
        } else {
            typename format::places p;
            if (!locate(i, p)) throw_stream_error(who, "a pair whose bytes cannot be one");
            return {part<Key>(p.key, p.key_end, who), part<Data>(p.value, p.end, who)};
        }
    }

    // Asks for the first bytes pair i reads to be brought into the cache: its record, or its
    // offsets (the entry's place is not known before they arrive).
    void prefetch(std::size_t i) const noexcept {
        if constexpr (!variable_pairs<Key, Data>) {
            __builtin_prefetch(pairs_ + i * fixed_record_bytes<Key, Data>());
        } else {
            __builtin_prefetch(pairs_ + std::size_t{offset_bytes_} * i);
        }
    }

  private:
    std::uint64_t offset(std::size_t i) const noexcept { return stream_offset(pairs_, offset_bytes_, i); }

    // The parts of entry i, or false when its offsets or its bytes cannot be an entry's:
    // whatever the offsets hold, nothing past arena_used_ is read.
    bool locate(std::size_t i, typename format::places& p) const noexcept {
        const std::uint64_t from = offset(i), end = offset(i + 1);
        if (from > end || end > arena_used_) return false;
        const std::uint64_t start = aligned_up(from, format::entry_alignment);
        return start <= end && format::parse(arena_, start, end, p);
    }

    template <class T>
    typename stream_part<T>::view_type part(std::uint64_t from, std::uint64_t to, const char* who) const {
        if constexpr (stream_part<T>::chars) {
            using char_type = typename stream_part<T>::char_type;
            // The arena is 8-byte aligned and the entry's layout aligns the characters.
            return typename stream_part<T>::view_type(reinterpret_cast<const char_type*>(arena_ + from),
                                                      static_cast<std::size_t>((to - from) / sizeof(char_type)));
        } else {
            return value_from_bytes<T>(arena_ + from, who);
        }
    }

    const unsigned char* pairs_ = nullptr;
    const unsigned char* arena_ = nullptr;
    std::uint64_t arena_used_ = 0;
    std::uint32_t offset_bytes_ = 0;
};

}  // namespace vesk_detail

#endif  // VESK_STREAM_PAIRS_H
