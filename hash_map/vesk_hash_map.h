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

#include "detail/vesk_map_core.h"
#include "vesk.h"
#include "vesk_fingerprints.h"
#include "vesk_key_traits.h"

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
//   bytes in place in vesk_hash_map_view.h; both take std::basic_string keys and values,
//   and refuse at compile time a Data they cannot write as bytes or characters (a pointer,
//   a std::string_view, a container) and a std::basic_string_view key.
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
//   the size of the pairs, for one byte per pair more. BM_Hit and BM_Miss in
//   bench/hash_map_bench.cpp measure both choices beside each other (docs/benchmarks.md has
//   the runs). Choose it when most lookups miss; keep the default when most hit.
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

  public:
    // The state and the steps that change it (detail/vesk_map_core.h); see core().
    using core_type = vesk_detail::map_core<Key, Data, HashFcn, EqualKey, Alloc, Fingerprints>;

  private:
    using bytes = vesk_detail::key_bytes<Key>;
    // Moving the map moves its function objects; swapping swaps them.
    static constexpr bool nothrow_move_functions = core_type::nothrow_move_functions;
    static constexpr bool nothrow_swap_functions = core_type::nothrow_swap_functions;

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
    using values_type = typename core_type::values_type;
    template <class K>
    using if_lookup_argument = std::enable_if_t<is_lookup_argument<K>, int>;

  public:
    using iterator = typename values_type::iterator;
    using const_iterator = typename values_type::const_iterator;
    using reference = value_type&;
    using const_reference = const value_type&;

    // An empty map with no function. Throws only what the allocator's copy throws.
    vesk_hash_map() : vesk_hash_map(Alloc()) {}

    explicit vesk_hash_map(const Alloc& alloc) : core_(alloc) {}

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
        : vesk_hash_map(
              other.begin(), other.end(),
              std::allocator_traits<allocator_type>::select_on_container_copy_construction(other.get_allocator()),
              other.build_threads()) {}

    // Takes other's pairs, function and slack table in O(1) and moves its hasher and
    // key-equal; other is left empty, with moved-from function objects: assign it before
    // inserting into it, unless they keep working once moved from (stateless ones do).
    // Throws only what moving HashFcn or EqualKey throws, before anything is taken from other.
    vesk_hash_map(vesk_hash_map&& other) noexcept(nothrow_move_functions) : core_(std::move(other.core_)) {}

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

    // --- Iteration: positions in the pair array, in array order. O(1).
    iterator begin() noexcept { return core_.values().begin(); }
    iterator end() noexcept { return core_.values().end(); }
    const_iterator begin() const noexcept { return core_.values().begin(); }
    const_iterator end() const noexcept { return core_.values().end(); }
    const_iterator cbegin() const noexcept { return core_.values().cbegin(); }
    const_iterator cend() const noexcept { return core_.values().cend(); }

    // --- Capacity.
    size_type size() const noexcept { return core_.values().size(); }
    bool empty() const noexcept { return core_.values().empty(); }
    // The most pairs the map can hold: bounded by the function's 32-bit positions.
    size_type max_size() const noexcept { return core_.max_size(); }
    // The pairs inserted since the last rebuild, or moved out of their function positions by
    // erase(), which lookups find through the slack table: a lookup that misses the function
    // pays one probe of it while this is not 0, and pack() brings it to 0. O(1).
    size_type pending_size() const noexcept { return core_.slack().size(); }

    // --- Lookup, by a key or, for string keys, by anything that converts to the string's
    // view (std::basic_string_view, a character pointer) without making a string.
    // Returns the position of k's pair, or end(). O(1): a probe of the slack table when it is
    // not empty, then, unless that found k, one function evaluation and one key comparison;
    // with fingerprints, a hash of k and a byte comparison before it, and the key comparison
    // only when the bytes agree. Never throws unless HashFcn or EqualKey does.
    iterator find(const Key& k) { return position(core_.pair_of(k)); }
    const_iterator find(const Key& k) const { return position(core_.pair_of(k)); }
    template <class K, if_lookup_argument<K> = 0>
    iterator find(const K& k) {
        return position(core_.pair_of(view_of(k)));
    }
    template <class K, if_lookup_argument<K> = 0>
    const_iterator find(const K& k) const {
        return position(core_.pair_of(view_of(k)));
    }

    // Finds each key of [first, last) as find() does and writes its position, or end(), to
    // out; returns out past the last position written. O(1) per key with find()'s guarantees,
    // and invalidates nothing. Byte keys are taken in blocks of up to 64: the library answers
    // a whole block at once (vesk_search_many()), the block's pairs are prefetched while the
    // library answers the next block, then compared, and only the keys the function does not
    // answer probe the slack table, so that the memory reads of many keys overlap and a key
    // costs well under a find(). String keys from a forward range go in blocks the same way,
    // through vesk_search_strings(); from a single-pass range, one by one. Throws what the
    // iterators, copying a key, HashFcn or EqualKey throw.
    template <class InputIt, class OutputIt>
    OutputIt find_many(InputIt first, InputIt last, OutputIt out) {
        return core_.find_each(first, last, out, begin());
    }
    template <class InputIt, class OutputIt>
    OutputIt find_many(InputIt first, InputIt last, OutputIt out) const {
        return core_.find_each(first, last, out, begin());
    }

    size_type count(const Key& k) const { return core_.locate(k) == size() ? 0 : 1; }
    template <class K, if_lookup_argument<K> = 0>
    size_type count(const K& k) const {
        return core_.locate(view_of(k)) == size() ? 0 : 1;
    }

    bool contains(const Key& k) const { return count(k) != 0; }
    template <class K, if_lookup_argument<K> = 0>
    bool contains(const K& k) const {
        return count(k) != 0;
    }

    // Returns k's mapped value; throws std::out_of_range when k is absent.
    Data& at(const Key& k) { return core_.values()[checked(core_.locate(k))].second; }
    const Data& at(const Key& k) const { return core_.values()[checked(core_.locate(k))].second; }
    template <class K, if_lookup_argument<K> = 0>
    Data& at(const K& k) {
        return core_.values()[checked(core_.locate(view_of(k)))].second;
    }
    template <class K, if_lookup_argument<K> = 0>
    const Data& at(const K& k) const {
        return core_.values()[checked(core_.locate(view_of(k)))].second;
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
        const size_type before = size();
        try {
            for (; first != last; ++first) {
                const value_type& x = *first;
                if (core_.locate(x.first) == size()) core_.append(insert_name, x);
            }
            if (core_.rebuild_due()) core_.rebuild();
        } catch (...) {
            core_.drop_from(before);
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
        VESK_HASH_MAP_EXPECT(index >= 0 && index < static_cast<std::ptrdiff_t>(size()),
                             "vesk_hash_map::erase(iterator): the position is not a pair of this map; pass "
                             "a position other than end(), taken from this map since its last insertion");
        core_.drop_at(static_cast<size_type>(index));
        return begin() + index;
    }
    iterator erase(iterator pos) { return erase(const_iterator(pos)); }

    // Removes the pair of k if present, as erase(iterator) does; returns how many pairs it
    // removed, 0 or 1.
    size_type erase(const Key& k) { return erase_found(core_.locate(k)); }
    template <class K, if_lookup_argument<K> = 0>
    size_type erase(const K& k) {
        return erase_found(core_.locate(view_of(k)));
    }

    // Removes every pair and releases the function and the pair array's storage: the map is as
    // new, but for the slack table's bucket array, which it keeps.
    void clear() noexcept { core_.clear(); }

    // --- Rebuilding.
    // Builds the function over all keys now: afterwards the slack table is empty and the array
    // has no spare capacity. O(size()). Strong guarantee: throws std::bad_alloc when memory
    // runs out, or std::runtime_error when the library cannot build a function; the map is
    // then unchanged. On an empty map, releases the function and the array's storage.
    void pack() {
        if (empty()) {
            clear();
            return;
        }
        if (!core_.rebuild()) throw_build_failure("vesk_hash_map::pack");
    }

    // Lets every later rebuild, pack() included, use up to threads threads (0: one per CPU this
    // thread may run on, as vesk_config_set_threads() counts them; the default is 1). The function, and so the order of
    // the pairs, is the same whatever the count. O(1).
    void set_build_threads(std::uint32_t threads) noexcept { core_.set_build_threads(threads); }
    std::uint32_t build_threads() const noexcept { return core_.build_threads(); }

    // Reserves room in the pair array for n pairs, so that insertions up to n pairs grow it no
    // further until the next rebuild (which makes a fresh, exactly sized array).
    void reserve(size_type n) {
        if (n > max_size()) throw std::length_error("vesk_hash_map::reserve: too many pairs");
        core_.reserve(n);
    }

    // Exchanges the two maps' contents in O(1). Throws only what swapping HashFcn or EqualKey
    // throws, which happens first: the pairs and functions are then not exchanged.
    void swap(vesk_hash_map& other) noexcept(nothrow_swap_functions) { core_.swap(other.core_); }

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

    allocator_type get_allocator() const { return core_.values().get_allocator(); }
    hasher hash_function() const { return core_.hash(); }
    key_equal key_eq() const { return core_.equal(); }

    // The map's state, for the container's own headers: vesk_hash_map_stream.h writes it and
    // has a fresh map adopt what it reads. Not for other callers, who use the members above.
    core_type& core() noexcept { return core_; }
    const core_type& core() const noexcept { return core_; }

  private:
    // The range constructor, building on up to build_threads threads (set_build_threads()).
    template <class InputIt>
    vesk_hash_map(InputIt first, InputIt last, const Alloc& alloc, std::uint32_t build_threads)
        : core_(array_of(first, last, allocator_type(alloc)), alloc, build_threads) {
        for (const value_type& pair : core_.values()) core_type::check_key(constructor_name, pair.first);
        // The library itself tells whether the keys are distinct, so the common case builds
        // straight from the array, with no table of all keys on the side.
        if (size() <= max_size() && core_.rebuild()) return;
        const bool equal_keys = size() > max_size() || errno == EEXIST;
        core_.keep_first_of_equal_keys(constructor_name);
        if (equal_keys) core_.rebuild();
    }

    iterator position(size_type pos) { return begin() + static_cast<std::ptrdiff_t>(pos); }
    const_iterator position(size_type pos) const { return begin() + static_cast<std::ptrdiff_t>(pos); }
    iterator position(const value_type* pair) { return begin() + (pair - core_.values().data()); }
    const_iterator position(const value_type* pair) const { return begin() + (pair - core_.values().data()); }

    template <class K>
    static typename bytes::view view_of(const K& k) {
        return k;
    }

    size_type checked(size_type pos) const {
        if (pos == size()) throw std::out_of_range("vesk_hash_map::at: key not found");
        return pos;
    }

    // The names that errors begin with, "function: what went wrong", where the function is
    // the public member the caller called.
    static constexpr const char* constructor_name = "vesk_hash_map";
    static constexpr const char* insert_name = "vesk_hash_map::insert";
    static constexpr const char* subscript_name = "vesk_hash_map::operator[]";

    // try_emplace() for who.
    template <class K, class... Args>
    std::pair<iterator, bool> try_emplace_as(const char* who, K&& k, Args&&... args) {
        return add_unless_present(who, k, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(k)),
                                  std::forward_as_tuple(std::forward<Args>(args)...));
    }

    // Adds the pair that args construct unless key is present.
    template <class K, class... Args>
    std::pair<iterator, bool> add_unless_present(const char* who, const K& key, Args&&... args) {
        const size_type pos = core_.locate(key);
        if (pos != size()) return {position(pos), false};
        return {position(add(who, std::forward<Args>(args)...)), true};
    }

    // Appends the pair that args construct, applies the rebuild policy, and returns the new
    // pair's position. Strong guarantee.
    template <class... Args>
    size_type add(const char* who, Args&&... args) {
        size_type added = size();
        core_.append(who, std::forward<Args>(args)...);
        if (!core_.rebuild_due()) return added;
        try {
            core_.rebuild(&added);
        } catch (...) {
            core_.drop_from(added);
            throw;
        }
        return added;
    }

    template <class K, class M>
    std::pair<iterator, bool> assign_or_add(const char* who, K&& k, M&& obj) {
        const size_type pos = core_.locate(k);
        if (pos == size()) return {position(add(who, std::forward<K>(k), std::forward<M>(obj))), true};
        core_.values()[pos].second = std::forward<M>(obj);
        return {position(pos), false};
    }

    // The pairs of [first, last) in a new array, advised before it is filled when the length
    // of the range is known beforehand.
    template <class InputIt>
    static values_type array_of(InputIt first, InputIt last, const allocator_type& alloc) {
        values_type values(alloc);
        using category = typename std::iterator_traits<InputIt>::iterator_category;
        if constexpr (std::is_base_of_v<std::forward_iterator_tag, category>) {
            core_type::reserve_pairs(values, static_cast<size_type>(std::distance(first, last)));
        }
        values.insert(values.end(), first, last);
        return values;
    }

    size_type erase_found(size_type pos) {
        if (pos == size()) return 0;
        core_.drop_at(pos);
        return 1;
    }

    [[noreturn]] static void throw_build_failure(const char* who) {
        throw std::runtime_error(std::string(who) + ": the perfect-hash library could not build a function");
    }

    core_type core_;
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
