// SPDX-License-Identifier: MIT
// vesk_hash_map_view.h: a read-only map over the bytes that vesk_save() wrote, read in place,
// from memory the caller holds or from a file the view maps itself: opening costs O(1) and
// copies nothing, so many processes share one mapped map.
//
// The stream's function is borrowed (VESK_BORROW) and its pairs are read where they are: a
// lookup is one vesk_search() and one key comparison with the pair at that position, found
// in O(1) through the stream's offsets when the key or the value is a string. Keys are byte
// keys or std::basic_strings; values are byte values or std::basic_strings, whose characters
// the view hands out as std::basic_string_views into the bytes. Version-1 streams open too,
// for byte keys and values only (their string keys have no index to be found by).
//
// Sharing: opened by path, the view maps the file MAP_SHARED and read-only, so its pages are
// the page cache's, shared by every process that opens the file, and nothing is copied. To
// check it, read Private_Clean, Private_Dirty and Anonymous in /proc/self/smaps_rollup before
// opening and after touching the pairs while another process holds the file open through a
// view: they grow by a few pages (the view's own small state), not by the file's size; a
// 10^7-pair view adds well under 1 MiB of private memory. Alone, a process's file pages count
// as Private_Clean (their map count is one), but still are the page cache's.
#ifndef VESK_HASH_MAP_VIEW_H
#define VESK_HASH_MAP_VIEW_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "detail/mapped_file.h"
#include "detail/stream_pairs.h"
#include "vesk_hash_map_stream.h"

// A read-only map of Key to Data over a saved map's bytes. With Fingerprints =
// vesk_pair_fingerprints it opens only streams saved from a map that keeps them, and reads a
// fingerprint byte before a pair, so that most misses read no pair; with the default it opens
// only streams without them.
//
// Differences from vesk_hash_map: nothing can be changed; pairs are returned by value (a
// byte key or value copied out of the bytes, a string as a std::basic_string_view into them),
// so iterators are input iterators and at() returns a copy or a view; iteration order is the
// saved map's. The view checks the stream's header and its function's header when it opens
// (O(1)), not the checksum of the pairs: damaged bytes may give wrong answers, but every read
// stays inside the bytes, find() returns only a pair whose key is the one asked for, and a
// pair read out of them holds values of its types: a bool (or an array of them) whose byte is
// neither 0 nor 1, or an entry whose bytes cannot be one, makes the read throw
// vesk_stream_error. Enums and structs are copied as their bytes, as vesk_load() reads them.
// Concurrent calls are safe. Views and iterators stay valid while the bytes do: a move hands
// the mapping over, and the views and iterators into it stay valid.
//
// The bytes are typically a file mapped read-only. A file shrunk (truncated, or rewritten in
// place) while it is mapped makes the next read of the lost pages raise SIGBUS, which no
// check at open can prevent: map a file that no one changes (write a new file and rename it
// over the old one, rather than rewriting it), or a copy of the file that only you hold
// (MAP_PRIVATE does not help: its pages still come from the file), or read the map with
// vesk_load(), which copies it.
template <class Key, class Data, class Fingerprints = vesk_no_fingerprints>
class vesk_hash_map_view {
    static_assert(vesk_detail::is_byte_key<Key> || vesk_detail::is_basic_string<Key>::value,
                  "vesk_hash_map_view: Key must be a byte key (an integer, an enum, a std::array of them or a "
                  "struct of them without padding) or a std::basic_string");
    static_assert((vesk_detail::is_byte_value<Data> && sizeof(Data) < (std::size_t{1} << 24)) ||
                      vesk_detail::is_basic_string<Data>::value,
                  "vesk_hash_map_view: Data must be a std::basic_string, or trivially copyable, holding no address "
                  "and smaller than 16 MiB (no pointer, std::string_view, std::span, container or smart pointer), "
                  "since the view reads its characters or its bytes in place");
    static_assert(std::is_same_v<Fingerprints, vesk_no_fingerprints> ||
                      std::is_same_v<Fingerprints, vesk_pair_fingerprints>,
                  "vesk_hash_map_view: Fingerprints must be vesk_no_fingerprints or vesk_pair_fingerprints");
    using pairs_type = vesk_detail::stream_pairs<Key, Data>;
    static constexpr bool string_key = vesk_detail::stream_part<Key>::chars;
    static constexpr bool fingerprinted = std::is_same_v<Fingerprints, vesk_pair_fingerprints>;

  public:
    using key_type = Key;
    using mapped_type = Data;
    // A string as a std::basic_string_view of its characters in the bytes; a byte type as
    // itself.
    using key_view = typename pairs_type::key_view;
    using mapped_view = typename pairs_type::mapped_view;
    using value_type = std::pair<key_view, mapped_view>;
    using size_type = std::size_t;
    using fingerprints = Fingerprints;
    // What lookups take: a string key's view (so a std::string, a std::string_view or a
    // const char* is looked up without making a string), or a byte key.
    using lookup_key = std::conditional_t<string_key, key_view, const Key&>;

    // Pairs in the saved map's order, each read out of the bytes when dereferenced, which
    // throws vesk_stream_error for bytes that cannot be a pair.
    class const_iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = vesk_hash_map_view::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        struct pointer {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };

        const_iterator() = default;
        value_type operator*() const { return pairs_.pair(index_, view_name); }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.index_ != b.index_; }

      private:
        friend class vesk_hash_map_view;
        const_iterator(const pairs_type& pairs, std::size_t index) : pairs_(pairs), index_(index) {}
        pairs_type pairs_;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;

    // An empty view, as a moved-from one is.
    vesk_hash_map_view() noexcept = default;

    // Opens the map of size bytes at bytes, as vesk_save() wrote them; bytes must be 8-byte
    // aligned and stay mapped and unchanged while the view is used (a file shrunk under the
    // mapping raises SIGBUS: see above). O(1). Throws vesk_stream_error when the bytes are not
    // a whole saved map of these types (or are not aligned, or their fingerprints are not
    // what Fingerprints says), std::bad_alloc when out of memory.
    vesk_hash_map_view(const void* bytes, std::size_t size) { open(bytes, size, view_name); }

    // Maps the file at path read-only and shared, and opens the map in it as above; the view
    // owns the mapping until it is destroyed. O(1) besides the system calls. Throws
    // std::system_error (errno's code) when the file cannot be opened or mapped (no such file,
    // unreadable, not a regular file), vesk_stream_error when its bytes are not a saved map of
    // these types; either text names the path and the reason.
    explicit vesk_hash_map_view(const char* path) : file_(path, view_name) {
        open(file_.data(), file_.size(), (std::string(view_name) + ": " + path).c_str());
    }
    explicit vesk_hash_map_view(const std::string& path) : vesk_hash_map_view(path.c_str()) {}

    // Moving hands over the mapping (or the borrowed bytes): views and iterators into it stay
    // valid, and the moved-from view is empty. Not copyable: one view owns one mapping.
    vesk_hash_map_view(vesk_hash_map_view&& other) noexcept { swap(other); }
    vesk_hash_map_view& operator=(vesk_hash_map_view&& other) noexcept {
        vesk_hash_map_view(std::move(other)).swap(*this);
        return *this;
    }
    vesk_hash_map_view(const vesk_hash_map_view&) = delete;
    vesk_hash_map_view& operator=(const vesk_hash_map_view&) = delete;

    void swap(vesk_hash_map_view& other) noexcept {
        file_.swap(other.file_);
        function_.swap(other.function_);
        std::swap(pairs_, other.pairs_);
        std::swap(fingerprints_, other.fingerprints_);
        std::swap(count_, other.count_);
    }

    size_type size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    const_iterator begin() const noexcept { return const_iterator(pairs_, 0); }
    const_iterator end() const noexcept { return const_iterator(pairs_, count_); }

    // The position of k's pair, or end(). O(1): one function evaluation, with fingerprints one
    // byte compared, and one comparison of k's bytes with the pair's. Never throws.
    const_iterator find(lookup_key k) const noexcept {
        if (count_ == 0) return end();
        const vesk_detail::key_span key = vesk_detail::key_bytes<key_view>::of(k);
        // The borrowed function answers below count_ whatever the bytes hold.
        return at_position(vesk_search(function_.get(), key.data, cut_length(key)), key);
    }

    bool contains(lookup_key k) const noexcept { return find(k) != end(); }
    size_type count(lookup_key k) const noexcept { return contains(k) ? 1 : 0; }

    // k's mapped value: a copy, or for a string a view of its characters. Throws
    // std::out_of_range when k is absent, vesk_stream_error when the pair's bytes cannot be
    // one (a bool byte neither 0 nor 1).
    mapped_view at(lookup_key k) const {
        const const_iterator it = find(k);
        if (it == end()) throw std::out_of_range("vesk_hash_map_view::at: key not found");
        return it->second;
    }

    // Looks up each key of [first, last) as find() does and writes its iterator (end() for an
    // absent key) to out; returns out past the last one written. O(1) per key, in blocks of up
    // to 64 keys that the library answers at once (vesk_search_many() for byte keys,
    // vesk_search_strings() for strings), the block's fingerprints or pairs prefetched before
    // any is compared, so that the memory reads of many keys overlap and a key costs less than
    // a find(). String keys are read in place when the iterator yields references, else copied
    // a block at a time. Throws what the iterators and copying a key throw.
    template <class InputIt, class OutputIt>
    OutputIt find_many(InputIt first, InputIt last, OutputIt out) const {
        constexpr std::size_t block = 64;
        // Keys the iterator hands out by value are kept for the block, so that their bytes stay.
        constexpr bool in_place = std::is_lvalue_reference_v<typename std::iterator_traits<InputIt>::reference>;
        using held = std::conditional_t<string_key && !in_place, Key, key_view>;
        std::array<held, block> keys;
        std::array<vesk_detail::key_span, block> spans;
        std::array<const char*, block> texts;
        std::array<std::uint32_t, block> lengths, positions;
        while (first != last) {
            std::size_t n = 0;
            for (; n < block && first != last; ++first, ++n) {
                keys[n] = *first;
                spans[n] = vesk_detail::key_bytes<held>::of(keys[n]);
                texts[n] = static_cast<const char*>(spans[n].data);
                lengths[n] = cut_length(spans[n]);
            }
            if (count_ == 0) {
                for (std::size_t i = 0; i < n; ++i) *out++ = end();
                continue;
            }
            if constexpr (string_key) {
                vesk_search_strings(function_.get(), texts.data(), lengths.data(), n, positions.data());
            } else {
                vesk_search_many(function_.get(), keys.data(), sizeof(Key), sizeof(Key), n, positions.data());
            }
            for (std::size_t i = 0; i < n; ++i) {
                if constexpr (fingerprinted) {
                    __builtin_prefetch(fingerprints_ + positions[i]);
                } else {
                    pairs_.prefetch(positions[i]);
                }
            }
            for (std::size_t i = 0; i < n; ++i) *out++ = at_position(positions[i], spans[i]);
        }
        return out;
    }

  private:
    static constexpr const char* view_name = "vesk_hash_map_view";

    // A key longer than the library's lengths is never stored: its length is cut for the
    // library, and at_position() refuses it.
    static std::uint32_t cut_length(vesk_detail::key_span key) noexcept {
        return static_cast<std::uint32_t>(std::min<std::size_t>(key.size, UINT32_MAX));
    }

    // The pair at pos, below count_, if it holds the key whose bytes are key; else end().
    const_iterator at_position(std::uint32_t pos, vesk_detail::key_span key) const noexcept {
        if (key.size > UINT32_MAX) return end();
        if constexpr (fingerprinted) {
            if (fingerprints_[pos] != vesk_detail::stream_fingerprint(key.data, key.size)) return end();
        }
        if (!pairs_.holds(pos, key)) return end();
        return const_iterator(pairs_, pos);
    }

    void open(const void* bytes, std::size_t size, const char* who) {
        using namespace vesk_detail;
        if (reinterpret_cast<std::uintptr_t>(bytes) % 8 != 0 || size < sizeof(stream_header)) {
            throw_stream_error(who, "the bytes are not an aligned saved map");
        }
        stream_header h;
        std::memcpy(&h, bytes, sizeof h);
        const std::size_t rest = check_stream_header<Key, Data>(who, h, VESK_MAX_KEYS);
        if (size - sizeof h != rest) throw_stream_error(who, "the bytes are not a whole saved map");
        const auto* const image = static_cast<const unsigned char*>(bytes) + sizeof h;
        if (h.version == 1) {
            if (variable_pairs<Key, Data> || h.pair_bytes != h.count * fixed_record_bytes<Key, Data>()) {
                throw_stream_error(who, "a version-1 map whose pairs have no fixed place; vesk_load() reads it");
            }
            if (fingerprinted) throw_stream_error(who, "a map saved without fingerprints");
            pairs_ = pairs_type(image + h.image_bytes, nullptr, 0, 0);
        } else {
            if (fingerprinted != ((h.flags & stream_has_fingerprints) != 0)) {
                throw_stream_error(who, fingerprinted ? "a map saved without fingerprints"
                                                      : "a map saved with fingerprints, which this view does not read");
            }
            stream_sections s;
            sections_of<Key, Data>(h, s);
            const unsigned char* const body = image + padded8(h.image_bytes);
            std::uint64_t used = 0;
            if constexpr (variable_pairs<Key, Data>) {
                used = stream_offset(body, h.offset_bytes, static_cast<std::size_t>(h.count));
                if (used > s.arena_bytes) throw_stream_error(who, "offsets past the pairs' bytes");
            }
            pairs_ = pairs_type(body, body + s.arena_at, used, h.offset_bytes);
            fingerprints_ = body + s.fingerprints_at;
        }
        if (h.count != 0) function_.reset(open_stream_function(who, image, h, VESK_BORROW));
        count_ = static_cast<size_type>(h.count);
    }

    vesk_detail::mapped_file file_;
    // Borrowed from the bytes; null for no pairs.
    std::unique_ptr<vesk_t, vesk_detail::function_deleter> function_;
    pairs_type pairs_;
    // One byte per pair, when the stream keeps them.
    const std::uint8_t* fingerprints_ = nullptr;
    size_type count_ = 0;
};

// The view of a stream saved from a map with vesk_pair_fingerprints.
template <class Key, class Data>
using vesk_fingerprinted_hash_map_view = vesk_hash_map_view<Key, Data, vesk_pair_fingerprints>;

#endif  // VESK_HASH_MAP_VIEW_H
