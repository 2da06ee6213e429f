// SPDX-License-Identifier: MIT
// vesk_hash_map_view.h: a read-only map over the bytes that vesk_save() wrote, read in place,
// typically from a memory-mapped file: opening costs O(1) and copies nothing, so many
// processes can share one mapped map.
//
// The stream's function is borrowed (VESK_BORROW) and its pairs are read where they are: a
// lookup is one vesk_search() and one key comparison with the record at that position. For
// byte keys and trivially copyable mapped values only: a string key's record has no fixed
// place, so finding it would need an index the stream does not hold. Data must be trivially
// copyable and hold no address; other types are refused at compile time, with one message. A
// view keeps no fingerprints (its type says so: fingerprints is vesk_no_fingerprints), since
// the stream holds none and opening must stay O(1): a miss reads the record at its position,
// as a vesk_hash_map without fingerprints does.
#ifndef VESK_HASH_MAP_VIEW_H
#define VESK_HASH_MAP_VIEW_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "vesk_hash_map_stream.h"

// A read-only map of Key to Data over a saved map's bytes.
//
// Differences from vesk_hash_map: nothing can be changed; pairs are returned by value,
// copied out of the bytes, so iterators are input iterators and at() returns a copy;
// iteration order is the saved map's. The view checks the stream's header and its function's
// header when it opens (O(1)), not the checksum of the pairs: damaged bytes may give wrong
// answers, but every read stays inside the bytes, and a pair read out of them holds values of
// its types: a bool (or an array of them) whose byte is neither 0 nor 1 makes the read throw
// vesk_stream_error. Enums and structs are copied as their bytes, as vesk_load() reads them.
// Concurrent calls are safe.
//
// The bytes are typically a file mapped read-only. A file shrunk (truncated, or rewritten in
// place) while it is mapped makes the next read of the lost pages raise SIGBUS, which no
// check at open can prevent: map a file that no one changes (write a new file and rename it
// over the old one, rather than rewriting it), or a copy of the file that only you hold
// (MAP_PRIVATE does not help: its pages still come from the file), or read the map with
// vesk_load(), which copies it.
template <class Key, class Data>
class vesk_hash_map_view {
    static_assert(vesk_detail::is_byte_key<Key>,
                  "vesk_hash_map_view: Key must be a byte key (an integer, an enum, a std::array of them or a "
                  "struct of them without padding); string keys have no fixed record to look up in place");
    static_assert(vesk_detail::is_byte_value<Data>,
                  "vesk_hash_map_view: Data must be trivially copyable and hold no address (no pointer, "
                  "std::string, std::string_view, std::span or smart pointer), since the view reads its bytes "
                  "in place; use a fixed-size type such as an integer or a std::array<char, N>");

  public:
    using key_type = Key;
    using mapped_type = Data;
    using value_type = std::pair<Key, Data>;
    using size_type = std::size_t;
    // Whatever the saved map kept: the stream has no fingerprints for a view to read.
    using fingerprints = vesk_no_fingerprints;

    // Pairs in the saved map's order, each copied out of its record when dereferenced, which
    // throws vesk_stream_error for a bool byte other than 0 and 1.
    class const_iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::pair<Key, Data>;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        struct pointer {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };

        const_iterator() = default;
        value_type operator*() const { return vesk_detail::record_pair<Key, Data>(at_, view_name); }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            at_ += record_bytes;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.at_ != b.at_; }

      private:
        friend class vesk_hash_map_view;
        explicit const_iterator(const unsigned char* at) : at_(at) {}
        const unsigned char* at_ = nullptr;
    };
    using iterator = const_iterator;

    // Opens the map of size bytes at bytes, as vesk_save() wrote them; bytes must be 8-byte
    // aligned and stay mapped and unchanged while the view is used (a file shrunk under the
    // mapping raises SIGBUS: see above). O(1). Throws vesk_stream_error when the bytes are not
    // a whole saved map of these types (or are not aligned), std::bad_alloc when out of memory.
    vesk_hash_map_view(const void* bytes, std::size_t size) {
        using namespace vesk_detail;
        if (reinterpret_cast<std::uintptr_t>(bytes) % 8 != 0 || size < sizeof(stream_header)) {
            throw_stream_error(view_name, "the bytes are not an aligned saved map");
        }
        stream_header h;
        std::memcpy(&h, bytes, sizeof h);
        const std::size_t rest = check_stream_header<Key, Data>(view_name, h, VESK_MAX_KEYS);
        if (size - sizeof h != rest || h.pair_bytes != h.count * record_bytes) {
            throw_stream_error(view_name, "the bytes are not a whole saved map");
        }
        const auto* const image = static_cast<const unsigned char*>(bytes) + sizeof h;
        if (h.count != 0) function_.reset(open_stream_function(view_name, image, h, VESK_BORROW));
        records_ = image + h.image_bytes;
        count_ = static_cast<size_type>(h.count);
    }

    size_type size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    const_iterator begin() const noexcept { return const_iterator(records_); }
    const_iterator end() const noexcept { return const_iterator(records_ + count_ * record_bytes); }

    // The position of k's pair, or end(). O(1): one function evaluation and one comparison of
    // k's bytes with the record's. Never throws.
    const_iterator find(const Key& k) const noexcept {
        if (count_ == 0) return end();
        // The borrowed function answers below count_ whatever the bytes hold.
        const std::uint32_t pos = vesk_search(function_.get(), std::addressof(k), sizeof(Key));
        const unsigned char* const record = records_ + std::size_t{pos} * record_bytes;
        if (std::memcmp(record, std::addressof(k), sizeof(Key)) != 0) return end();
        return const_iterator(record);
    }

    bool contains(const Key& k) const noexcept { return find(k) != end(); }
    size_type count(const Key& k) const noexcept { return contains(k) ? 1 : 0; }

    // A copy of k's mapped value; throws std::out_of_range when k is absent, vesk_stream_error
    // when the value is a bool whose byte is neither 0 nor 1.
    Data at(const Key& k) const {
        const const_iterator it = find(k);
        if (it == end()) throw std::out_of_range("vesk_hash_map_view::at: key not found");
        return it->second;
    }

  private:
    static constexpr std::size_t record_bytes = sizeof(Key) + sizeof(Data);
    static constexpr const char* view_name = "vesk_hash_map_view";

    // Borrowed from the bytes; null for no pairs.
    std::unique_ptr<vesk_t, vesk_detail::function_deleter> function_;
    // count_ records of record_bytes bytes: the key's bytes, then the mapped value's.
    const unsigned char* records_ = nullptr;
    size_type count_ = 0;
};

#endif  // VESK_HASH_MAP_VIEW_H
