// SPDX-License-Identifier: MIT
// vesk_hash_map.h: an associative container whose lookups go through a minimal perfect hash.
//
// The picture, for a map that was last rebuilt over n keys and has had s keys inserted since:
//
//     values_   [ p0  p1  ...  p(n-1) | q0  q1 ... q(s-1) ]     one contiguous array of pairs
//                 ^ covered by vesk_:    ^ appended since the rebuild, in insertion order,
//                   pair of key k sits     each one found through slack_ (hash -> position)
//                   at vesk_search(k)
//
// - values_ holds every pair exactly once, stored by value.
// - vesk_ is a minimal perfect hash function over the keys that were present at the last
//   rebuild; it sends each of them to its own position in 0 .. n-1, and any other key to
//   some position below n. A lookup therefore evaluates it and compares the key stored there.
// - slack_ is a small chained hash table from the hash of each key inserted since the rebuild
//   to the position of its pair. It holds no keys: a string key is stored once, in its pair,
//   and a lookup by a std::string_view compares it there. It is probed first, and only when
//   it holds any key.
// - Rebuild policy: once slack_ holds more than twice as many keys as vesk_ covers (more than
//   ten while there is no function yet), the map builds a new function over all keys and
//   reorders values_ to match it. The key count grows from n to 3n + 1 between rebuilds, so
//   rebuild work stays proportional to the number of insertions.
//
// - fingerprints_, in a map whose Fingerprints parameter is vesk_pair_fingerprints only, is a
//   byte per pair beside values_, [ f0 f1 ... ], fi taken from HashFcn's hash of the key of pi.
//   A lookup compares its key's byte with the one at the function's position before it reads
//   the pair there, so most misses never touch the pair array.
//
// Erasing moves the last pair of the array into the hole. A pair moved out of its function
// slot is recorded in slack_ with its new place, and the array may then hold fewer pairs than
// the function covers: find() checks the function's answer against the array's size.
#ifndef VESK_HASH_MAP_H
#define VESK_HASH_MAP_H

// Checked first, so that the first error an older language level meets says what to do.
// (MSVC reports its level in _MSVC_LANG.)
#if defined(_MSVC_LANG) ? _MSVC_LANG < 201703L : __cplusplus < 201703L
#error "vesk_hash_map.h needs C++17 or newer: compile with -std=c++17 or a later standard"
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk.h"
#include "vesk_fingerprints.h"
#include "vesk_huge_pages.h"
#include "vesk_key_traits.h"

// Debug builds stop at a misuse the map cannot recover from, saying what the caller did.
#ifdef NDEBUG
#define VESK_HASH_MAP_EXPECT(condition, message) static_cast<void>(0)
#else
#define VESK_HASH_MAP_EXPECT(condition, message) \
    ((condition) ? static_cast<void>(0) : vesk_detail::caller_error(__FILE__, __LINE__, message))
namespace vesk_detail {
[[noreturn]] inline void caller_error(const char* file, int line, const char* message) {
    std::fprintf(stderr, "%s:%d: %s\n", file, line, message);
    std::abort();
}
}  // namespace vesk_detail
#endif

// A hash map from Key to Data for large, mostly-read key sets.
//
// Differences from std::unordered_map that callers must know:
// - Key is a byte key (trivially copyable with unique object representations: integers, enums,
//   std::array of them, padding-free structs) or a string, a std::basic_string or a
//   std::basic_string_view: the perfect-hash function reads a key's bytes, a string's
//   characters, not HashFcn. A std::basic_string_view key is its characters, compared and hashed
//   as a string's; the map stores the view only, so the text must outlive the map and stay
//   unchanged. Types that hold an address (raw and smart pointers, std::span,
//   std::reference_wrapper) are refused at compile time: their bytes are not their value.
//   HashFcn and EqualKey serve the slack table and the key comparison; EqualKey must agree with
//   byte equality. By default byte keys that std::hash does not know are hashed by their bytes,
//   and string keys get a transparent hasher and std::equal_to<>, so that find(), count(),
//   contains(), at() and erase() take a std::basic_string_view or a character pointer without
//   making a string (also in C++17).
// - Pairs are std::pair<Key, Data> with a non-const key. Changing a key through an iterator
//   breaks the map.
// - Iterators are positions in one array. Every insertion may invalidate all iterators,
//   pointers and references (the array may grow, and a rebuild reorders it). erase() and
//   clear() invalidate the erased pair and the array's last pair (which moves into the hole),
//   or everything for clear().
// - Iteration order is array order: the pairs present at the last rebuild in the order of
//   their function positions, then the pairs inserted since, in insertion order.
// - At most max_size() pairs, never more than VESK_MAX_KEYS, and no key of more than
//   UINT32_MAX bytes; an insertion beyond throws std::length_error and changes nothing.
// - Insertions, pack() and the range constructor give the strong guarantee: if an
//   allocation throws, the map is left exactly as it was (an rvalue argument may be moved
//   from). A rebuild moves pairs whose move cannot throw, and copies the others.
// - Data needs no default constructor but for operator[]; move-only pairs are moved. Data must
//   be copyable or have a move that cannot throw (refused at compile time otherwise): a
//   rebuild that met a throwing move of a value it cannot copy would have lost the values
//   moved before it.
// - Copying rebuilds the function over the copied keys; moving is O(1), and noexcept when
//   moving HashFcn and EqualKey cannot throw. Saving and reading back rebuild nothing:
//   vesk_save() and vesk_load() in vesk_hash_map_stream.h, and a read-only view of the saved
//   bytes in place in vesk_hash_map_view.h; both refuse at compile time a Data they cannot
//   write as bytes (std::string among them) and a std::basic_string_view key.
// - On Linux, the pair arrays that a rebuild, vesk_load(), reserve() and the range constructor
//   make are advised to use transparent huge pages when they span 4 MiB or more
//   (vesk_huge_pages.h): fewer page faults to fill them and fewer TLB misses to look up in
//   them, where the system grants such pages.
// - Not thread-safe for writers; concurrent const member calls are safe.
// - Fingerprints, the last parameter, decides what a miss costs (vesk_fingerprints.h). With
//   the default, vesk_no_fingerprints, a miss compares the key stored at its function
//   position, so it reads a pair from wherever the array holds it: as costly as a hit. With
//   vesk_pair_fingerprints (vesk_fingerprinted_hash_map below) the map keeps one byte per pair
//   more, computed from HashFcn on every insertion, rebuild and vesk_load(), and a lookup
//   compares it first: 255 misses in 256 stop at that byte, in an array a sizeof(value_type)th
//   the size of the pairs. For packed int -> int maps that took misses from 5.6-7.5x
//   boost::unordered_flat_map's time to 1.35-1.6x at 10^6 pairs, and from 2.1-2.4x to
//   1.8-2.1x at 10^7; hits through find() cost 0.96-1.16x the default's at 10^6 and
//   0.97-1.10x at 10^7, through find_many() 1.6-2.3x and 1.4-2.0x; 9.3 bytes per pair instead
//   of 8.3 (docs/benchmarks.md). Choose it when most lookups miss; keep the default when most
//   hit.
template <class Key, class Data, class HashFcn = vesk_detail::default_hash<Key>,
          class EqualKey = vesk_detail::default_key_equal<Key>, class Alloc = std::allocator<std::pair<Key, Data>>,
          class Fingerprints = vesk_no_fingerprints>
class vesk_hash_map {
    static_assert(vesk_detail::is_supported_key<Key>,
                  "vesk_hash_map: Key must be a byte key or a string (std::basic_string or std::basic_string_view), "
                  "since the perfect-hash function reads the key's bytes. Byte keys are integers, enums, "
                  "std::array of them and structs of them without padding; floating point, padding, pointers "
                  "and bool-like members are refused because equal keys could differ in their bytes, and types "
                  "that hold an address (smart pointers, std::span, std::reference_wrapper) because their bytes "
                  "are not their value. Use a std::string, an integer or a std::array, or add explicit filler "
                  "members set to zero");
    static_assert(std::is_copy_constructible_v<Data> || std::is_nothrow_move_constructible_v<Data>,
                  "vesk_hash_map: Data must be copyable or nothrow-movable, since a rebuild that met a "
                  "throwing move of a value it cannot copy would lose the values already moved. Declare "
                  "the move constructor noexcept, or give Data a copy constructor");

    using bytes = vesk_detail::key_bytes<Key>;
    static constexpr bool byte_key = vesk_detail::is_byte_key<Key>;
    // Moving the map moves its function objects; swapping swaps them.
    static constexpr bool nothrow_move_functions =
        std::is_nothrow_move_constructible_v<HashFcn> && std::is_nothrow_move_constructible_v<EqualKey>;
    static constexpr bool nothrow_swap_functions =
        std::is_nothrow_swappable_v<HashFcn> && std::is_nothrow_swappable_v<EqualKey>;
    using fingerprint_array = vesk_detail::fingerprint_array<Fingerprints, Alloc>;

    // The heterogeneous overloads: string keys with a transparent hasher and key-equal, looked
    // up by anything that converts to the string's view but is neither the key nor a position.
    template <class K>
    static constexpr bool is_lookup_argument =
        std::conjunction_v<std::bool_constant<vesk_detail::is_string_key<Key>>, vesk_detail::is_transparent<HashFcn>,
                           vesk_detail::is_transparent<EqualKey>, std::negation<std::is_same<std::decay_t<K>, Key>>,
                           std::is_convertible<const K&, typename bytes::view>>;

  public:
    using key_type = Key;
    using mapped_type = Data;
    using value_type = std::pair<Key, Data>;
    using hasher = HashFcn;
    using key_equal = EqualKey;
    // vesk_no_fingerprints or vesk_pair_fingerprints (vesk_fingerprints.h).
    using fingerprints = Fingerprints;
    using allocator_type = typename std::allocator_traits<Alloc>::template rebind_alloc<value_type>;
    using size_type = std::size_t;

  private:
    using values_type = std::vector<value_type, allocator_type>;
    using slack_allocator =
        typename std::allocator_traits<Alloc>::template rebind_alloc<std::pair<const std::size_t, size_type>>;
    using slack_type = std::unordered_multimap<std::size_t, size_type, std::hash<std::size_t>,
                                               std::equal_to<std::size_t>, slack_allocator>;
    template <class K>
    using if_lookup_argument = std::enable_if_t<is_lookup_argument<K>, int>;

  public:
    using iterator = typename values_type::iterator;
    using const_iterator = typename values_type::const_iterator;
    using reference = value_type&;
    using const_reference = const value_type&;

    // An empty map with no function. Throws only what the allocator's copy throws.
    vesk_hash_map() : vesk_hash_map(Alloc()) {}

    explicit vesk_hash_map(const Alloc& alloc)
        : values_(allocator_type(alloc)), slack_(make_slack()), fingerprints_(alloc) {
        rehash();
    }

    // Builds a map of the pairs of [first, last), building the function once rather than
    // through repeated rebuilds: O(n), and one more pass when keys repeat. Of pairs with equal
    // keys the first one is kept. Throws std::length_error for more than max_size() distinct
    // keys, or std::bad_alloc. If the library cannot build a function, the pairs are kept in
    // the slack table.
    template <class InputIt>
    vesk_hash_map(InputIt first, InputIt last, const Alloc& alloc = Alloc()) : vesk_hash_map(first, last, alloc, 1) {}

    // The pairs of init, as the range constructor takes them.
    vesk_hash_map(std::initializer_list<value_type> init, const Alloc& alloc = Alloc())
        : vesk_hash_map(init.begin(), init.end(), alloc) {}

    // Copies the pairs of other and builds a function over them: O(size()) and a rebuild, on
    // other's build threads, which the copy keeps. The copy holds the same pairs, packed,
    // perhaps in another order.
    vesk_hash_map(const vesk_hash_map& other)
        : vesk_hash_map(other.begin(), other.end(),
                        std::allocator_traits<allocator_type>::select_on_container_copy_construction(
                            other.values_.get_allocator()),
                        other.build_threads_) {}

    // Takes other's pairs, function and slack table in O(1) and moves its hasher and
    // key-equal; other is left empty, with moved-from function objects: assign it before
    // inserting into it, unless they keep working once moved from (stateless ones do).
    // Throws only what moving HashFcn or EqualKey throws, before anything is taken from other.
    vesk_hash_map(vesk_hash_map&& other) noexcept(nothrow_move_functions)
        : values_(other.values_.get_allocator()),
          slack_(make_slack()),
          hash_(std::move(other.hash_)),
          equal_(std::move(other.equal_)),
          fingerprints_(other.values_.get_allocator()),
          build_threads_(other.build_threads_) {
        values_.swap(other.values_);
        vesk_ = std::exchange(other.vesk_, nullptr);
        slack_.swap(other.slack_);
        fingerprints_.swap(other.fingerprints_);
    }

    // Copy-and-swap: the strong guarantee.
    vesk_hash_map& operator=(const vesk_hash_map& other) {
        if (this != &other) {
            vesk_hash_map copy(other);
            swap(copy);
        }
        return *this;
    }

    vesk_hash_map& operator=(vesk_hash_map&& other) noexcept(nothrow_move_functions&& nothrow_swap_functions) {
        if (this != &other) {
            vesk_hash_map taken(std::move(other));
            swap(taken);
        }
        return *this;
    }

    // Releases the function, then the slack table, then the pair array.
    ~vesk_hash_map() { vesk_destroy(vesk_); }

    // --- Iteration: positions in the pair array, in array order. O(1).
    iterator begin() noexcept { return values_.begin(); }
    iterator end() noexcept { return values_.end(); }
    const_iterator begin() const noexcept { return values_.begin(); }
    const_iterator end() const noexcept { return values_.end(); }
    const_iterator cbegin() const noexcept { return values_.cbegin(); }
    const_iterator cend() const noexcept { return values_.cend(); }

    // --- Capacity.
    size_type size() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }
    // The most pairs the map can hold: bounded by the function's 32-bit positions.
    size_type max_size() const noexcept {
        return static_cast<size_type>(std::min<std::uintmax_t>(values_.max_size(), std::uintmax_t{VESK_MAX_KEYS}));
    }

    // --- Lookup, by a key or, for string keys, by anything that converts to the string's
    // view (std::basic_string_view, a character pointer) without making a string.
    // Returns the position of k's pair, or end(). O(1): a probe of the slack table when it is
    // not empty, then, unless that found k, one function evaluation and one key comparison;
    // with fingerprints, a hash of k and a byte comparison before it, and the key comparison
    // only when the bytes agree. Never throws unless HashFcn or EqualKey does.
    iterator find(const Key& k) { return position(pair_of(k)); }
    const_iterator find(const Key& k) const { return position(pair_of(k)); }
    template <class K, if_lookup_argument<K> = 0>
    iterator find(const K& k) {
        return position(pair_of(view_of(k)));
    }
    template <class K, if_lookup_argument<K> = 0>
    const_iterator find(const K& k) const {
        return position(pair_of(view_of(k)));
    }

    // Finds each key of [first, last) as find() does and writes its position, or end(), to
    // out; returns out past the last position written. O(1) per key with find()'s guarantees,
    // and invalidates nothing. Byte keys are taken in blocks of up to 64: the library answers
    // a whole block at once (vesk_search_many()), the block's pairs are prefetched while the
    // library answers the next block, then compared, and only the keys the function does not
    // answer probe the slack table, so that the memory reads of many keys overlap and a key
    // costs well under a find(). String keys are looked up one by one. Throws what the iterators, copying a key,
    // HashFcn or EqualKey throw.
    template <class InputIt, class OutputIt>
    OutputIt find_many(InputIt first, InputIt last, OutputIt out) {
        return find_each(first, last, out, begin());
    }
    template <class InputIt, class OutputIt>
    OutputIt find_many(InputIt first, InputIt last, OutputIt out) const {
        return find_each(first, last, out, begin());
    }

    size_type count(const Key& k) const { return locate(k) == values_.size() ? 0 : 1; }
    template <class K, if_lookup_argument<K> = 0>
    size_type count(const K& k) const {
        return locate(view_of(k)) == values_.size() ? 0 : 1;
    }

    bool contains(const Key& k) const { return count(k) != 0; }
    template <class K, if_lookup_argument<K> = 0>
    bool contains(const K& k) const {
        return count(k) != 0;
    }

    // Returns k's mapped value; throws std::out_of_range when k is absent.
    Data& at(const Key& k) { return values_[checked(locate(k))].second; }
    const Data& at(const Key& k) const { return values_[checked(locate(k))].second; }
    template <class K, if_lookup_argument<K> = 0>
    Data& at(const K& k) {
        return values_[checked(locate(view_of(k)))].second;
    }
    template <class K, if_lookup_argument<K> = 0>
    const Data& at(const K& k) const {
        return values_[checked(locate(view_of(k)))].second;
    }

    // --- Insertion.
    // Adds x unless its key is present. Returns the position of the key's pair and whether x
    // was added; a present key keeps its mapped value. Amortised O(1); an insertion that
    // triggers a rebuild costs O(size()). Invalidates all iterators when it adds a pair.
    // Strong guarantee: std::length_error beyond max_size(), std::bad_alloc, or an exception
    // from copying x, leaves the map unchanged. If the library fails to build a function, the
    // pair is still added and found through the slack table; a later insertion retries.
    std::pair<iterator, bool> insert(const value_type& x) { return add_unless_present(insert_name, x.first, x); }
    std::pair<iterator, bool> insert(value_type&& x) { return add_unless_present(insert_name, x.first, std::move(x)); }
    template <class P, std::enable_if_t<std::is_constructible_v<value_type, P&&>, int> = 0>
    std::pair<iterator, bool> insert(P&& x) {
        return insert(value_type(std::forward<P>(x)));
    }

    // Inserts each pair of [first, last) as insert(x) would, then applies the rebuild policy
    // once: at most one rebuild however many pairs are added. Strong guarantee: on an
    // exception none of the pairs is added.
    template <class InputIt>
    void insert(InputIt first, InputIt last) {
        const size_type before = values_.size();
        try {
            for (; first != last; ++first) {
                const value_type& x = *first;
                if (locate(x.first) == values_.size()) append_to_slack(insert_name, x);
            }
            if (rebuild_due()) rehash();
        } catch (...) {
            drop_from(before);
            throw;
        }
    }
    void insert(std::initializer_list<value_type> pairs) { insert(pairs.begin(), pairs.end()); }

    // Constructs a pair from args and adds it unless its key is present (the pair is then
    // discarded); insert's costs and guarantees apply.
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        value_type x(std::forward<Args>(args)...);
        return add_unless_present("vesk_hash_map::emplace", x.first, std::move(x));
    }

    // Adds (k, Data(args...)) unless k is present, in which case neither k nor args is
    // touched; insert's costs and guarantees apply.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const Key& k, Args&&... args) {
        return try_emplace_as("vesk_hash_map::try_emplace", k, std::forward<Args>(args)...);
    }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(Key&& k, Args&&... args) {
        return try_emplace_as("vesk_hash_map::try_emplace", std::move(k), std::forward<Args>(args)...);
    }

    // Assigns obj to k's mapped value, or adds (k, obj) when k is absent. Returns the position
    // of k's pair and whether it was added; insert's costs and guarantees apply to adding, the
    // assignment's own to assigning.
    template <class M>
    std::pair<iterator, bool> insert_or_assign(const Key& k, M&& obj) {
        return assign_or_add("vesk_hash_map::insert_or_assign", k, std::forward<M>(obj));
    }
    template <class M>
    std::pair<iterator, bool> insert_or_assign(Key&& k, M&& obj) {
        return assign_or_add("vesk_hash_map::insert_or_assign", std::move(k), std::forward<M>(obj));
    }

    // Returns k's mapped value, inserting (k, Data()) first when k is absent; insert's costs
    // and guarantees apply.
    Data& operator[](const Key& k) { return try_emplace_as(subscript_name, k).first->second; }
    Data& operator[](Key&& k) { return try_emplace_as(subscript_name, std::move(k)).first->second; }

    // --- Removal.
    // Removes the pair at pos, which must be a valid, dereferenceable position (debug builds
    // check that it lies within the array). O(1), no rebuild: the array's last pair moves into
    // the hole, so the returned position, pos itself, holds the pair that followed the erased
    // one in a walk from begin() to end(). Invalidates the position of the last pair. May
    // throw std::bad_alloc when the pair moved into the hole was covered by the function and
    // must be recorded in the slack table, or what moving its mapped value throws (a Data with
    // a copy and no move); the map is then unchanged.
    iterator erase(const_iterator pos) {
        const std::ptrdiff_t index = pos - cbegin();
        VESK_HASH_MAP_EXPECT(index >= 0 && index < static_cast<std::ptrdiff_t>(values_.size()),
                             "vesk_hash_map::erase(iterator): the position is not a pair of this map; pass "
                             "a position other than end(), taken from this map since its last insertion");
        erase_at(static_cast<size_type>(index));
        return begin() + index;
    }
    iterator erase(iterator pos) { return erase(const_iterator(pos)); }

    // Removes the pair of k if present, as erase(iterator) does; returns how many pairs it
    // removed, 0 or 1.
    size_type erase(const Key& k) { return erase_found(locate(k)); }
    template <class K, if_lookup_argument<K> = 0>
    size_type erase(const K& k) {
        return erase_found(locate(view_of(k)));
    }

    // Removes every pair and releases the function and the pair array's storage: the map is as
    // new, but for the slack table's bucket array, which it keeps.
    void clear() noexcept {
        vesk_destroy(std::exchange(vesk_, nullptr));
        values_type(values_.get_allocator()).swap(values_);
        fingerprints_.release();
        slack_.clear();
    }

    // --- Rebuilding.
    // Builds the function over all keys now: afterwards the slack table is empty and the array
    // has no spare capacity. O(size()). Strong guarantee: throws std::bad_alloc when memory
    // runs out, or std::runtime_error when the library cannot build a function; the map is
    // then unchanged. On an empty map, releases the function and the array's storage.
    void pack() {
        if (values_.empty()) {
            clear();
            return;
        }
        if (!rehash()) throw_build_failure("vesk_hash_map::pack");
    }

    // Lets every later rebuild, pack() included, use up to threads threads (0: one per CPU this
    // thread may run on, as vesk_config_set_threads() counts them; the default is 1). The function, and so the order of
    // the pairs, is the same whatever the count. O(1).
    void set_build_threads(std::uint32_t threads) noexcept { build_threads_ = threads; }
    std::uint32_t build_threads() const noexcept { return build_threads_; }

    // Reserves room in the pair array for n pairs, so that insertions up to n pairs grow it no
    // further until the next rebuild (which makes a fresh, exactly sized array).
    void reserve(size_type n) {
        if (n > max_size()) throw std::length_error("vesk_hash_map::reserve: too many pairs");
        reserve_pairs(values_, n);
        fingerprints_.reserve(n);
    }

    // Exchanges the two maps' contents in O(1). Throws only what swapping HashFcn or EqualKey
    // throws, which happens first: the pairs and functions are then not exchanged.
    void swap(vesk_hash_map& other) noexcept(nothrow_swap_functions) {
        using std::swap;
        swap(hash_, other.hash_);
        swap(equal_, other.equal_);
        swap(values_, other.values_);
        swap(vesk_, other.vesk_);
        swap(slack_, other.slack_);
        fingerprints_.swap(other.fingerprints_);
        swap(build_threads_, other.build_threads_);
    }

    friend void swap(vesk_hash_map& a, vesk_hash_map& b) noexcept(nothrow_swap_functions) { a.swap(b); }

    // True when both maps hold the same pairs, in whatever order: O(size()) lookups in b.
    friend bool operator==(const vesk_hash_map& a, const vesk_hash_map& b) {
        if (a.size() != b.size()) return false;
        for (const value_type& pair : a) {
            const auto found = b.find(pair.first);
            if (found == b.end() || !(found->second == pair.second)) return false;
        }
        return true;
    }
    friend bool operator!=(const vesk_hash_map& a, const vesk_hash_map& b) { return !(a == b); }

    allocator_type get_allocator() const { return values_.get_allocator(); }
    hasher hash_function() const { return hash_; }
    key_equal key_eq() const { return equal_; }

  private:
    // The range constructor, building on up to build_threads threads (set_build_threads()).
    template <class InputIt>
    vesk_hash_map(InputIt first, InputIt last, const Alloc& alloc, std::uint32_t build_threads)
        : values_(array_of(first, last, allocator_type(alloc))),
          slack_(make_slack()),
          fingerprints_(alloc),
          build_threads_(build_threads) {
        for (const value_type& pair : values_) check_key(constructor_name, pair.first);
        fingerprints_.recompute(values_, hash_);
        // The library itself tells whether the keys are distinct, so the common case builds
        // straight from the array, with no table of all keys on the side.
        if (values_.size() <= max_size() && rehash()) return;
        const bool equal_keys = values_.size() > max_size() || errno == EEXIST;
        keep_first_of_equal_keys();
        if (equal_keys) rehash();
    }

    // Tests reach the private state through this class; it is defined only in the tests.
    friend struct vesk_hash_map_inspector;
    // vesk_hash_map_stream.h writes and reads the state as it stands.
    friend struct vesk_hash_map_stream;

    iterator position(size_type pos) { return begin() + static_cast<std::ptrdiff_t>(pos); }
    const_iterator position(size_type pos) const { return begin() + static_cast<std::ptrdiff_t>(pos); }
    iterator position(const value_type* pair) { return begin() + (pair - values_.data()); }
    const_iterator position(const value_type* pair) const { return begin() + (pair - values_.data()); }

    template <class K>
    static typename bytes::view view_of(const K& k) {
        return k;
    }

    size_type checked(size_type pos) const {
        if (pos == values_.size()) throw std::out_of_range("vesk_hash_map::at: key not found");
        return pos;
    }

    // The position f gives k, which is k's own position when f was built over k.
    template <class K>
    static size_type function_position(const vesk_t* f, const K& k) {
        if constexpr (byte_key) {
            // The library reads the key through a pointer. Handing it a copy of our own lets a
            // caller's key, often a loop variable, stay in a register rather than in memory.
            const Key key = k;
            return vesk_search(f, std::addressof(key), sizeof(Key));
        } else {
            // A key too long for the library's lengths is never stored, so whatever position
            // the cut length gives, the key comparison that follows refuses it.
            const vesk_detail::key_span key = bytes::of(k);
            return vesk_search(f, key.data, static_cast<std::uint32_t>(key.size));
        }
    }

    // The position of k's pair, or values_.size() when k is absent. K is Key or, for string
    // keys, the string's view.
    template <class K>
    size_type locate(const K& k) const {
        return static_cast<size_type>(pair_of(k) - values_.data());
    }

    // k's pair, or the end of the array when k is absent: what find() returns, with no index
    // to turn back into an address on the way. A key inserted since the last rebuild is found
    // through slack_, which is probed only when it holds any key, so a packed map's lookups
    // never pay for it; every other key through the function and one key comparison.
    template <class K>
    const value_type* pair_of(const K& k) const {
        if (!slack_.empty()) {
            if (const value_type* const pair = slack_pair(k)) return pair;
        }
        // Without a function the library answers 0, and every key is then in slack_, which has
        // just missed, so the comparison below refuses k: the same end(), with no test of its
        // own on the hot path.
        const size_type id = function_position(vesk_, k);
        // Read after the call, which the compiler cannot see through: read before, they
        // would be read twice.
        const value_type* const pair = values_.data() + id;
        const value_type* const last = values_.data() + values_.size();
        // After erasures the array may be shorter than the function's key set; its storage
        // never is (see values_), so pair points into it either way.
        // With fingerprints, a key whose byte differs from its position's is refused here,
        // without a read of the pair; without, admits() is true and compiles to nothing.
        if (__builtin_expect(pair < last && fingerprints_.admits(id, k, hash_) && equal_(pair->first, k), 1)) {
            // A branch, not a conditional move: the empty statement cannot be speculated, so the
            // compiler keeps the jump. With a conditional move the answer, and whatever the
            // caller does with it, would wait for the key's load and comparison, and fewer
            // lookups would overlap.
            asm volatile("");
            return pair;
        }
        return last;
    }

    // k's pair when slack_ records it, else the end of the array.
    template <class K>
    const value_type* slack_or_end(const K& k) const {
        if (!slack_.empty()) {
            if (const value_type* const pair = slack_pair(k)) return pair;
        }
        return values_.data() + values_.size();
    }

    // k's pair when slack_ records it, else null.
    template <class K>
    const value_type* slack_pair(const K& k) const {
        const auto hit = slack_entry(hash_(k), k);
        return hit == slack_.end() ? nullptr : values_.data() + hit->second;
    }

    // Keys find_many() takes at once: enough for the block's reads to overlap, few enough
    // that a block of large keys stays a small stack buffer.
    static constexpr std::size_t kFindBlock = std::max<std::size_t>(1, std::min<std::size_t>(64, 4096 / sizeof(Key)));

    // find_many(), writing origin + the index of each pair found.
    template <class InputIt, class OutputIt, class Iterator>
    OutputIt find_each(InputIt first, InputIt last, OutputIt out, Iterator origin) const {
        if constexpr (!byte_key) {
            for (; first != last; ++first) *out++ = origin + (pair_of(view_of(*first)) - values_.data());
            return out;
        } else {
            // Two blocks in turn: while the pairs of one are on their way from memory, the
            // library answers the next. With fingerprints, what is on its way is the block's
            // fingerprints instead, and only a key they admit reads its pair, so that a miss
            // brings no pair from memory; a hit then waits for its pair, overlapped with the
            // block's other keys. Byte keys are trivially copyable, so the blocks hold them in
            // raw storage and Key needs no default constructor.
            struct block {
                alignas(Key) unsigned char storage[kFindBlock * sizeof(Key)];
                std::uint32_t ids[kFindBlock];
                std::size_t count;
                Key* keys() { return reinterpret_cast<Key*>(storage); }
            };
            block blocks[2];
            // Reads the next keys into b, asks the function for them and prefetches what is
            // compared first: their fingerprints, or their pairs.
            const auto start = [&](block& b) {
                b.count = 0;
                for (; b.count < kFindBlock && first != last; ++first, ++b.count)
                    ::new (b.keys() + b.count) Key(*first);
                if (b.count == 0) return;
                vesk_search_many(vesk_, b.keys(), sizeof(Key), sizeof(Key), b.count, b.ids);
                for (std::size_t i = 0; i < b.count; ++i) {
                    if constexpr (fingerprint_array::stored) {
                        fingerprints_.prefetch(b.ids[i]);
                    } else {
                        __builtin_prefetch(values_.data() + b.ids[i]);
                    }
                }
            };
            // As in pair_of(): the storage is never shorter than the function's key set.
            const auto finish = [&](block& b) {
                const value_type* const data = values_.data();
                const value_type* const end = data + values_.size();
                for (std::size_t i = 0; i < b.count; ++i) {
                    const value_type* const pair = data + b.ids[i];
                    const Key& key = b.keys()[i];
                    const bool found =
                        pair < end && fingerprints_.admits(b.ids[i], key, hash_) && equal_(pair->first, key);
                    *out++ = origin + ((found ? pair : slack_or_end(key)) - data);
                }
            };
            std::size_t now = 0;
            start(blocks[now]);
            while (blocks[now].count != 0) {
                start(blocks[now ^ 1]);
                finish(blocks[now]);
                now ^= 1;
            }
            return out;
        }
    }

    // The slack entry of the key k, whose hash is h, or slack_.end().
    template <class K>
    typename slack_type::const_iterator slack_entry(std::size_t h, const K& k) const {
        for (auto it = slack_.find(h); it != slack_.end() && it->first == h; ++it) {
            if (equal_(values_[it->second].first, k)) return it;
        }
        return slack_.end();
    }

    // The slack entry of the pair at pos, whose key's hash is h, or slack_.end(): positions are
    // unique among entries.
    typename slack_type::iterator slack_entry_at(size_type pos, std::size_t h) {
        for (auto it = slack_.find(h); it != slack_.end() && it->first == h; ++it) {
            if (it->second == pos) return it;
        }
        return slack_.end();
    }

    // The names that errors begin with, "function: what went wrong", where the function is
    // the public member the caller called.
    static constexpr const char* constructor_name = "vesk_hash_map";
    static constexpr const char* insert_name = "vesk_hash_map::insert";
    static constexpr const char* subscript_name = "vesk_hash_map::operator[]";

    [[noreturn]] static void throw_length_error(const char* who, const char* what) {
        throw std::length_error(std::string(who) + ": " + what);
    }

    static void check_key(const char* who, const Key& k) {
        if constexpr (!byte_key) {
            if (bytes::of(k).size > UINT32_MAX) throw_length_error(who, "key longer than UINT32_MAX bytes");
        }
    }

    // try_emplace() for who.
    template <class K, class... Args>
    std::pair<iterator, bool> try_emplace_as(const char* who, K&& k, Args&&... args) {
        return add_unless_present(who, k, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(k)),
                                  std::forward_as_tuple(std::forward<Args>(args)...));
    }

    // Adds the pair that args construct unless key is present.
    template <class K, class... Args>
    std::pair<iterator, bool> add_unless_present(const char* who, const K& key, Args&&... args) {
        const size_type pos = locate(key);
        if (pos != values_.size()) return {position(pos), false};
        return {position(add(who, std::forward<Args>(args)...)), true};
    }

    // Appends the pair that args construct, applies the rebuild policy, and returns the new
    // pair's position. Strong guarantee.
    template <class... Args>
    size_type add(const char* who, Args&&... args) {
        size_type added = values_.size();
        append_to_slack(who, std::forward<Args>(args)...);
        if (!rebuild_due()) return added;
        try {
            rehash(&added);
        } catch (...) {
            drop_from(added);
            throw;
        }
        return added;
    }

    template <class K, class M>
    std::pair<iterator, bool> assign_or_add(const char* who, K&& k, M&& obj) {
        const size_type pos = locate(k);
        if (pos == values_.size()) return {position(add(who, std::forward<K>(k), std::forward<M>(obj))), true};
        values_[pos].second = std::forward<M>(obj);
        return {position(pos), false};
    }

    // Appends the pair that args construct as a new slack pair. Strong guarantee.
    template <class... Args>
    void append_to_slack(const char* who, Args&&... args) {
        if (values_.size() >= max_size()) throw_length_error(who, "too many pairs");
        const size_type pos = values_.size();
        values_.emplace_back(std::forward<Args>(args)...);
        try {
            check_key(who, values_.back().first);
            const std::size_t h = hash_(values_.back().first);
            fingerprints_.push_back(h);
            slack_.emplace(h, pos);
        } catch (...) {
            fingerprints_.truncate(pos);
            values_.pop_back();
            throw;
        }
    }

    // Takes back the pairs appended from position `from` on, and their slack entries. Runs
    // after HashFcn threw, so it finds the entries by their positions and hashes nothing.
    // O(size of the slack table): only a failed insertion pays it.
    void drop_from(size_type from) noexcept {
        for (auto it = slack_.begin(); it != slack_.end();) it = it->second >= from ? slack_.erase(it) : std::next(it);
        while (values_.size() > from) values_.pop_back();
        fingerprints_.truncate(from);
    }

    bool rebuild_due() const {
        const std::uint64_t slack = slack_.size();
        if (vesk_ == nullptr) return slack > 10;
        return slack > 2 * std::uint64_t{vesk_size(vesk_)};
    }

    // Builds a new function over every key and reorders the array to match it; *tracked, a
    // position before, becomes the same pair's position after. Everything the new state
    // needs is obtained before anything changes, so an exception or a failed build leaves the
    // map as it was; the old function is released only once the new one is in place. Returns
    // false if the library could not build a function (std::bad_alloc when it ran out of
    // memory). An empty map is left as it is.
    bool rehash(size_type* tracked = nullptr) {
        if (values_.empty()) return true;
        slack_type fresh_slack = make_slack();
        using position_allocator = typename std::allocator_traits<Alloc>::template rebind_alloc<std::uint32_t>;
        std::vector<std::uint32_t, position_allocator> source_of(position_allocator(values_.get_allocator()));
        source_of.reserve(values_.size());
        vesk_detail::advise_huge_pages(source_of.data(), values_.size() * sizeof(std::uint32_t));
        source_of.resize(values_.size());
        values_type reordered(values_.get_allocator());
        reserve_pairs(reordered, values_.size());
        fingerprint_array reordered_fingerprints(values_.get_allocator());
        reordered_fingerprints.reserve(values_.size());
        vesk_t* const built = build_function();
        if (built == nullptr) {
            if (errno == ENOMEM) throw std::bad_alloc();
            return false;
        }
        size_type tracked_to = 0;
        for (size_type i = 0; i < values_.size(); ++i) {
            const size_type to = function_position(built, values_[i].first);
            source_of[to] = static_cast<std::uint32_t>(i);
            if (tracked != nullptr && i == *tracked) tracked_to = to;
        }
        try {
            // Moving is safe only when it cannot throw; otherwise the old array must survive.
            for (const std::uint32_t from : source_of) reordered.push_back(std::move_if_noexcept(values_[from]));
        } catch (...) {
            vesk_destroy(built);
            throw;
        }
        reordered_fingerprints.append_permuted(fingerprints_, source_of);
        if (tracked != nullptr) *tracked = tracked_to;
        values_.swap(reordered);
        fingerprints_.swap(reordered_fingerprints);
        slack_.swap(fresh_slack);
        vesk_destroy(std::exchange(vesk_, built));
        return true;
    }

    // A function over the keys of values_, read in place; null with errno set on failure.
    vesk_t* build_function() const {
        struct config_deleter {
            void operator()(vesk_config_t* c) const { vesk_config_destroy(c); }
        };
        const auto build = [threads = build_threads_](vesk_io_adapter_t* source) -> vesk_t* {
            const std::unique_ptr<vesk_config_t, config_deleter> config(vesk_config_new(source));
            if (!config) return nullptr;
            vesk_config_set_algo(config.get(), VESK_CHD);
            vesk_config_set_threads(config.get(), threads);
            return vesk_new(config.get());
        };
        const auto count = static_cast<std::uint32_t>(values_.size());
        if constexpr (byte_key) {
            struct adapter_deleter {
                void operator()(vesk_io_adapter_t* a) const { vesk_io_struct_vector_adapter_destroy(a); }
            };
            static_assert(sizeof(value_type) <= UINT32_MAX, "vesk_hash_map: pair too large");
            const auto* record = reinterpret_cast<const unsigned char*>(values_.data());
            const vesk_detail::key_span key = bytes::of(values_.front().first);
            const auto key_offset = static_cast<std::uint32_t>(static_cast<const unsigned char*>(key.data) - record);
            const std::unique_ptr<vesk_io_adapter_t, adapter_deleter> source(vesk_io_struct_vector_adapter(
                record, sizeof(value_type), key_offset, static_cast<std::uint32_t>(key.size), count));
            if (!source) return nullptr;
            return build(source.get());
        } else {
            // Each key's characters, read where they are: no copy of the keys on the side.
            struct pair_walk {
                const value_type* pairs;
                std::uint32_t count;
                std::uint32_t next;
                static int read(void* self, const void** key, std::uint32_t* keylen) {
                    auto* walk = static_cast<pair_walk*>(self);
                    if (walk->next == walk->count) return -1;
                    const vesk_detail::key_span bytes_read = bytes::of(walk->pairs[walk->next++].first);
                    *key = bytes_read.data;
                    *keylen = static_cast<std::uint32_t>(bytes_read.size);
                    return 0;
                }
                static void rewind(void* self) { static_cast<pair_walk*>(self)->next = 0; }
            };
            pair_walk walk{values_.data(), count, 0};
            vesk_io_adapter_t source{&walk, count, pair_walk::read, nullptr, pair_walk::rewind};
            return build(&source);
        }
    }

    // Reserves room for n pairs in values and advises huge pages for the whole array, which
    // takes effect on the pages not yet touched: all of them when values had no room before.
    static void reserve_pairs(values_type& values, size_type n) {
        values.reserve(n);
        vesk_detail::advise_huge_pages(values.data(), values.capacity() * sizeof(value_type));
    }

    // The pairs of [first, last) in a new array, advised before it is filled when the length
    // of the range is known beforehand.
    template <class InputIt>
    static values_type array_of(InputIt first, InputIt last, const allocator_type& alloc) {
        values_type values(alloc);
        using category = typename std::iterator_traits<InputIt>::iterator_category;
        if constexpr (std::is_base_of_v<std::forward_iterator_tag, category>) {
            reserve_pairs(values, static_cast<size_type>(std::distance(first, last)));
        }
        values.insert(values.end(), first, last);
        return values;
    }

    // Range construction, when the library would not build over the pairs as given: drops
    // every pair whose key came earlier and records each remaining key in slack_, so that all
    // are found even without a function.
    void keep_first_of_equal_keys() {
        values_type all(values_.get_allocator());
        all.swap(values_);
        fingerprints_.truncate(0);
        for (value_type& pair : all) {
            if (locate(pair.first) == values_.size()) append_to_slack(constructor_name, std::move(pair));
        }
    }

    size_type erase_found(size_type pos) {
        if (pos == values_.size()) return 0;
        erase_at(pos);
        return 1;
    }

    // Removes the pair at pos by moving the last pair into its place. The steps that may throw
    // come before any change that stays: hashing both keys, recording the last pair in slack_,
    // then moving its mapped value, which takes that record back if it throws (a value whose
    // move copies). The key moves last, since a key's move cannot throw: a byte key's bytes, a
    // string's buffer.
    void erase_at(size_type pos) {
        const size_type last = values_.size() - 1;
        const std::size_t erased_hash = hash_(values_[pos].first);
        if (pos != last) {
            const std::size_t moved_hash = hash_(values_[last].first);
            auto moved = slack_entry_at(last, moved_hash);
            const bool recorded_here = moved == slack_.end();
            // May throw; nothing has changed yet, and the entry is true as it stands.
            if (recorded_here) moved = slack_.emplace(moved_hash, last);
            const auto erased = slack_entry_at(pos, erased_hash);
            try {
                values_[pos].second = std::move(values_[last].second);
            } catch (...) {
                if (recorded_here) slack_.erase(moved);
                throw;
            }
            values_[pos].first = std::move(values_[last].first);
            if (erased != slack_.end()) slack_.erase(erased);
            moved->second = pos;
        } else {
            const auto erased = slack_entry_at(pos, erased_hash);
            if (erased != slack_.end()) slack_.erase(erased);
        }
        values_.pop_back();
        fingerprints_.fill_last_into(pos);
    }

    // A miss in the slack table is what most lookups of function keys pay, and with the
    // default load factor of 1 half of those misses land in an occupied bucket and walk its
    // chain, recomputing each node's bucket. A quarter keeps most buckets empty, for 24 more
    // bytes of bucket array per slack key, which is freed at the next rebuild.
    slack_type make_slack() const {
        slack_type slack(slack_allocator(values_.get_allocator()));
        slack.max_load_factor(0.25f);
        return slack;
    }

    [[noreturn]] static void throw_build_failure(const char* who) {
        throw std::runtime_error(std::string(who) + ": the perfect-hash library could not build a function");
    }

    // Every key occurs once. A pair whose position is in slack_ sits where slack_ says; every
    // other pair sits at the position vesk_ gives its key. Right after a rebuild over n keys
    // the array holds exactly those n pairs; insertions append. Erasures may leave it shorter
    // than n, which is why locate() checks the function's answer against size(); its storage
    // never is, since between rebuilds the array only grows (pop_back() keeps the capacity).
    values_type values_;
    // Owned; null until the first rebuild, and after clear(). Built over the keys present at
    // the last rebuild.
    vesk_t* vesk_ = nullptr;
    // The pairs found other than through vesk_, each as its key's hash and its position in
    // values_: the keys inserted since the last rebuild, plus those that erase() moved out of
    // their function position. No two entries name the same position. Empty right after a
    // rebuild. Between calls it holds at most 10 keys without a function and at most
    // 2 * vesk_size(vesk_) with one, unless erasures or a failed build pushed it over; the
    // next insertion then rebuilds.
    slack_type slack_;
    HashFcn hash_;
    EqualKey equal_;
    // The fingerprint of each pair's key at the pair's position, when Fingerprints asks for
    // them: as many as values_ holds, moved and dropped with the pairs. Nothing otherwise (an
    // empty member, in the room the two before it leave).
    fingerprint_array fingerprints_;
    std::uint32_t build_threads_ = 1;  // for vesk_config_set_threads()
};

// A vesk_hash_map that keeps a fingerprint byte per pair, with the same defaults for the
// other parameters: the choice for maps that are asked mostly about keys they do not hold.
template <class Key, class Data, class HashFcn = vesk_detail::default_hash<Key>,
          class EqualKey = vesk_detail::default_key_equal<Key>, class Alloc = std::allocator<std::pair<Key, Data>>>
using vesk_fingerprinted_hash_map = vesk_hash_map<Key, Data, HashFcn, EqualKey, Alloc, vesk_pair_fingerprints>;

// Removes every pair for which pred(pair) is true; returns how many it removed. O(size()), as
// erase(iterator) for each removed pair.
template <class Key, class Data, class HashFcn, class EqualKey, class Alloc, class Fingerprints, class Pred>
typename vesk_hash_map<Key, Data, HashFcn, EqualKey, Alloc, Fingerprints>::size_type erase_if(
    vesk_hash_map<Key, Data, HashFcn, EqualKey, Alloc, Fingerprints>& m, Pred pred) {
    typename vesk_hash_map<Key, Data, HashFcn, EqualKey, Alloc, Fingerprints>::size_type erased = 0;
    for (auto it = m.begin(); it != m.end();) {
        if (pred(std::as_const(*it))) {
            it = m.erase(it);
            ++erased;
        } else {
            ++it;
        }
    }
    return erased;
}

#endif  // VESK_HASH_MAP_H
