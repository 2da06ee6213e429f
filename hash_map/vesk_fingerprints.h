// SPDX-License-Identifier: MIT
// vesk_fingerprints.h: the choice a vesk_hash_map makes in its type between no fingerprints
// (the default) and one fingerprint byte per pair, which lets a lookup reject most absent
// keys without reading their pair.
//
// The perfect-hash function gives an absent key some position below n, so a miss must look
// at that position to know the key is not there. Without fingerprints it compares the key
// stored in the pair; with them it first compares one byte taken from the key's own hash with
// the byte kept for that position, and reads the pair only when they agree, about one miss in
// 256. The bytes live in an array of their own, parallel to the pair array: n bytes where the
// pairs take n * sizeof(pair), so at a few million pairs and beyond they stay in cache where
// the pairs do not.
//
// The byte comes from the map's HashFcn, the slack table's hasher, never from the library's
// hash that chose the position: the keys that share a position share nothing else, so their
// bytes are as likely to differ as any two keys'. A HashFcn with few distinct values makes
// the bytes agree more often, so misses cost more, but never gives a wrong answer: a byte
// that agrees is followed by the key comparison.
#ifndef VESK_FINGERPRINTS_H
#define VESK_FINGERPRINTS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "vesk_huge_pages.h"

// No fingerprints: the map stores the pairs, the function and the slack table only, and a
// miss reads its pair. The right choice unless most lookups miss.
struct vesk_no_fingerprints {};

// One fingerprint byte per pair: a miss reads a byte of an array n bytes long instead of a
// pair, for one more byte per pair and a few instructions on every lookup (hits included,
// which read the byte beside the pair). Choose it for maps that are asked mostly about keys
// they do not hold, such as a filter in front of a slower store.
struct vesk_pair_fingerprints {};

namespace vesk::detail {

// The fingerprint of a key whose HashFcn value is hash: the top byte of hash times an odd
// constant, so that every bit of the hash reaches it. std::hash of an integer is the integer
// itself in common standard libraries; its own top byte would be zero for every small key.
inline std::uint8_t fingerprint_of(std::size_t hash) noexcept {
    constexpr std::size_t odd = sizeof(std::size_t) == 8 ? static_cast<std::size_t>(0x9e3779b97f4a7c15ULL)
                                                         : static_cast<std::size_t>(0x9e3779b9u);
    return static_cast<std::uint8_t>((hash * odd) >> (std::numeric_limits<std::size_t>::digits - 8));
}

// The fingerprints of a map's pairs, as its policy says. Each operation mirrors the one the
// map makes on its pair array, at the same positions.
template <class Policy, class Alloc>
class fingerprint_array;

// Nothing stored and nothing done: every position admits every key, and the calls compile
// to nothing, so a map without fingerprints runs the code it would run without this class.
template <class Alloc>
class fingerprint_array<vesk_no_fingerprints, Alloc> {
  public:
    static constexpr bool stored = false;
    template <class A>
    explicit fingerprint_array(const A&) noexcept {}
    template <class K, class Hash>
    static constexpr bool admits(std::size_t, const K&, const Hash&) noexcept {
        return true;
    }
    static void prefetch(std::size_t) noexcept {}
    static void reserve(std::size_t) noexcept {}
    static void push_back(std::size_t) noexcept {}
    static void truncate(std::size_t) noexcept {}
    static void fill_last_into(std::size_t) noexcept {}
    template <class Positions>
    static void append_permuted(const fingerprint_array&, const Positions&) noexcept {}
    template <class Values, class Hash>
    static void recompute(const Values&, const Hash&) noexcept {}
    template <class Values, class Hash>
    static constexpr bool in_step(const Values&, const Hash&) noexcept {
        return true;
    }
    static void release() noexcept {}
    static void swap(fingerprint_array&) noexcept {}
};

// One byte per pair: bytes_[i] is the fingerprint of the key of the map's pair i, for every i
// below the pair count, and bytes_ has as many elements as the pair array. Like the pair
// array's, its storage is never shorter than the function's key set between rebuilds.
template <class Alloc>
class fingerprint_array<vesk_pair_fingerprints, Alloc> {
    using byte_allocator = typename std::allocator_traits<Alloc>::template rebind_alloc<std::uint8_t>;

  public:
    static constexpr bool stored = true;

    template <class A>
    explicit fingerprint_array(const A& alloc) : bytes_(byte_allocator(alloc)) {}

    // Whether the pair at pos may hold k: false only when it certainly does not. pos must be
    // below the pair count. O(1): one hash of k and one byte read.
    template <class K, class Hash>
    bool admits(std::size_t pos, const K& k, const Hash& hash) const {
        return bytes_.data()[pos] == fingerprint_of(hash(k));
    }

    void prefetch(std::size_t pos) const noexcept { __builtin_prefetch(bytes_.data() + pos); }

    // Room for n bytes, advised for huge pages as the pair array is. Throws std::bad_alloc.
    void reserve(std::size_t n) {
        bytes_.reserve(n);
        advise_huge_pages(bytes_.data(), bytes_.capacity());
    }

    // Appends the fingerprint of a key whose hash is hash. Throws std::bad_alloc.
    void push_back(std::size_t hash) { bytes_.push_back(fingerprint_of(hash)); }

    // Keeps the first n bytes, n at most the count, and the storage.
    void truncate(std::size_t n) noexcept {
        bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(n), bytes_.end());
    }

    // What erasing the pair at pos does to the pair array: the last byte moves into pos.
    void fill_last_into(std::size_t pos) noexcept {
        bytes_[pos] = bytes_.back();
        bytes_.pop_back();
    }

    // Appends old's byte at each position of source_of, in order: the bytes of a reordered
    // array. Needs room for them (reserve()), so it allocates nothing.
    template <class Positions>
    void append_permuted(const fingerprint_array& old, const Positions& source_of) noexcept {
        for (const auto from : source_of) bytes_.push_back(old.bytes_[from]);
    }

    // The bytes of every pair of values, in place of the present ones. Throws std::bad_alloc
    // and what hash throws; the bytes are then a prefix of the new ones.
    template <class Values, class Hash>
    void recompute(const Values& values, const Hash& hash) {
        bytes_.clear();
        reserve(values.size());
        for (const auto& pair : values) bytes_.push_back(fingerprint_of(hash(pair.first)));
    }

    // Whether the bytes are those recompute() would give: O(n) hashes, for the map's checks.
    template <class Values, class Hash>
    bool in_step(const Values& values, const Hash& hash) const {
        if (bytes_.size() != values.size()) return false;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (bytes_[i] != fingerprint_of(hash(values[i].first))) return false;
        }
        return true;
    }

    // Empties the array and releases its storage.
    void release() noexcept { decltype(bytes_)(bytes_.get_allocator()).swap(bytes_); }

    void swap(fingerprint_array& other) noexcept { bytes_.swap(other.bytes_); }

    // The bytes, for tests.
    const std::vector<std::uint8_t, byte_allocator>& bytes() const noexcept { return bytes_; }

  private:
    std::vector<std::uint8_t, byte_allocator> bytes_;
};

}  // namespace vesk::detail

#endif  // VESK_FINGERPRINTS_H
