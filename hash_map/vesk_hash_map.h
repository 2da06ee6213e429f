// vesk_hash_map.h: an associative container whose lookups go through a minimal perfect hash.
//
// The picture, for a map that was last rebuilt over n keys and has had s keys inserted since:
//
//     values_   [ p0  p1  ...  p(n-1) | q0  q1 ... q(s-1) ]     one contiguous array of pairs
//                 ^ covered by vesk_:    ^ appended since the rebuild, in insertion order,
//                   pair of key k sits     each one found through slack_ (key -> position)
//                   at vesk_search(k)
//
// - values_ holds every pair exactly once, stored by value.
// - vesk_ is a minimal perfect hash function over the keys that were present at the last
//   rebuild; it sends each of them to its own position in 0 .. n-1, and any other key to
//   some position below n. A lookup therefore evaluates it and compares the key stored there.
// - slack_ is a small chained hash table from each key inserted since the rebuild to the
//   position of its pair. It is probed first, and only when it holds any key.
// - Rebuild policy: once slack_ holds more than twice as many keys as vesk_ covers (more than
//   ten while there is no function yet), the map builds a new function over all keys and
//   reorders values_ to match it. The key count grows from n to 3n + 1 between rebuilds, so
//   rebuild work stays proportional to the number of insertions.
//
// Erasing moves the last pair of the array into the hole. A pair moved out of its function
// slot is recorded in slack_ with its new place, and the array may then hold fewer pairs than
// the function covers: find() checks the function's answer against the array's size.
#ifndef VESK_HASH_MAP_H
#define VESK_HASH_MAP_H

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk.h"

// A hash map from Key to Data for large, mostly-read key sets.
//
// Differences from std::unordered_map that callers must know:
// - Key must be trivially copyable and have unique object representations (no padding, one
//   byte pattern per value): the perfect-hash function reads a key's bytes, not HashFcn.
//   HashFcn and EqualKey serve the slack table and the key comparison; EqualKey must agree
//   with byte equality.
// - Pairs are std::pair<Key, Data> with a non-const key. Changing a key through an iterator
//   breaks the map.
// - Iterators are positions in one array. Every insertion may invalidate all iterators,
//   pointers and references (the array may grow, and a rebuild reorders it). erase() and
//   clear() invalidate the erased pair and the array's last pair (which moves into the hole),
//   or everything for clear().
// - Iteration order is array order: the pairs present at the last rebuild in the order of
//   their function positions, then the pairs inserted since, in insertion order.
// - At most max_size() pairs, never more than VESK_MAX_KEYS; an insertion beyond throws
//   std::length_error and changes nothing.
// - Insertions, pack() and the range constructor give the strong guarantee: if an
//   allocation throws, the map is left exactly as it was.
// - Copying rebuilds the function over the copied keys; moving is O(1).
// - Not thread-safe for writers; concurrent const member calls are safe.
template <class Key, class Data, class HashFcn = std::hash<Key>, class EqualKey = std::equal_to<Key>,
          class Alloc = std::allocator<std::pair<Key, Data>>>
class vesk_hash_map {
    static_assert(std::is_trivially_copyable<Key>::value,
                  "vesk_hash_map: Key must be trivially copyable, since the perfect-hash function "
                  "reads the key's bytes; use an integer, an enum or a padding-free struct");
    static_assert(std::has_unique_object_representations<Key>::value,
                  "vesk_hash_map: Key has padding bytes or several representations of one value "
                  "(floating point, bool-like members), so equal keys could hash differently; "
                  "use a key type without padding, e.g. add explicit filler members set to zero");

  public:
    using key_type = Key;
    using mapped_type = Data;
    using value_type = std::pair<Key, Data>;
    using hasher = HashFcn;
    using key_equal = EqualKey;
    using allocator_type = typename std::allocator_traits<Alloc>::template rebind_alloc<value_type>;
    using size_type = std::size_t;

  private:
    using values_type = std::vector<value_type, allocator_type>;
    using slack_allocator =
        typename std::allocator_traits<Alloc>::template rebind_alloc<std::pair<const Key, size_type>>;
    using slack_type = std::unordered_map<Key, size_type, HashFcn, EqualKey, slack_allocator>;

  public:
    using iterator = typename values_type::iterator;
    using const_iterator = typename values_type::const_iterator;
    using reference = value_type&;
    using const_reference = const value_type&;

    // An empty map with no function. Throws only what the allocator's copy throws.
    vesk_hash_map() : vesk_hash_map(Alloc()) {}

    explicit vesk_hash_map(const Alloc& alloc) : values_(allocator_type(alloc)), slack_(make_slack()) { rehash(); }

    // Builds a map of the pairs of [first, last), building the function once rather than
    // through repeated rebuilds: O(n), and one more pass when keys repeat. Of pairs with equal
    // keys the first one is kept. Throws std::length_error for more than max_size() distinct
    // keys, or std::bad_alloc. If the library cannot build a function, the pairs are kept in
    // the slack table.
    template <class InputIt>
    vesk_hash_map(InputIt first, InputIt last, const Alloc& alloc = Alloc())
        : values_(first, last, allocator_type(alloc)), slack_(make_slack()) {
        // The library itself tells whether the keys are distinct, so the common case builds
        // straight from the array, with no table of all keys on the side.
        if (values_.size() <= max_size() && rehash()) return;
        const bool equal_keys = values_.size() > max_size() || errno == EEXIST;
        keep_first_of_equal_keys();
        if (equal_keys) rehash();
    }

    // Copies the pairs of other and builds a function over them: O(size()) and a rebuild.
    // The copy holds the same pairs, packed, perhaps in another order.
    vesk_hash_map(const vesk_hash_map& other)
        : vesk_hash_map(other.begin(), other.end(),
                        std::allocator_traits<allocator_type>::select_on_container_copy_construction(
                            other.values_.get_allocator())) {}

    // Takes other's pairs, function and slack table in O(1); other is left empty.
    vesk_hash_map(vesk_hash_map&& other) noexcept
        : values_(std::move(other.values_)),
          vesk_(std::exchange(other.vesk_, nullptr)),
          slack_(std::move(other.slack_)) {
        other.values_.clear();
        other.slack_.clear();
    }

    // Copy-and-swap: the strong guarantee.
    vesk_hash_map& operator=(const vesk_hash_map& other) {
        if (this != &other) {
            vesk_hash_map copy(other);
            swap(copy);
        }
        return *this;
    }

    vesk_hash_map& operator=(vesk_hash_map&& other) noexcept {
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

    // --- Lookup.
    // Returns the position of k's pair, or end(). O(1): a probe of the slack table when it is
    // not empty, one function evaluation and one key comparison. Never throws unless HashFcn
    // or EqualKey does.
    iterator find(const Key& k) { return begin() + static_cast<std::ptrdiff_t>(locate(k)); }
    const_iterator find(const Key& k) const { return begin() + static_cast<std::ptrdiff_t>(locate(k)); }

    size_type count(const Key& k) const { return locate(k) == values_.size() ? 0 : 1; }
    bool contains(const Key& k) const { return count(k) != 0; }

    // Returns k's mapped value; throws std::out_of_range when k is absent.
    Data& at(const Key& k) { return const_cast<Data&>(std::as_const(*this).at(k)); }
    const Data& at(const Key& k) const {
        const size_type pos = locate(k);
        if (pos == values_.size()) throw std::out_of_range("vesk_hash_map::at: key not found");
        return values_[pos].second;
    }

    // --- Insertion.
    // Adds x unless its key is present. Returns the position of the key's pair and whether x
    // was added; a present key keeps its mapped value. Amortised O(1); an insertion that
    // triggers a rebuild costs O(size()). Invalidates all iterators when it adds a pair.
    // Strong guarantee: std::length_error beyond max_size(), std::bad_alloc, or an exception
    // from copying x, leaves the map unchanged. If the library fails to build a function, the
    // pair is still added and found through the slack table; a later insertion retries.
    std::pair<iterator, bool> insert(const value_type& x) {
        const size_type pos = locate(x.first);
        if (pos != values_.size()) return {begin() + static_cast<std::ptrdiff_t>(pos), false};
        // append() may grow the array, so begin() must be read only after it returns.
        const size_type added = append(x);
        return {begin() + static_cast<std::ptrdiff_t>(added), true};
    }

    // Returns k's mapped value, inserting (k, Data()) first when k is absent; insert's costs
    // and guarantees apply.
    Data& operator[](const Key& k) {
        const size_type pos = locate(k);
        if (pos != values_.size()) return values_[pos].second;
        return values_[append(value_type(k, Data()))].second;
    }

    // --- Removal.
    // Removes the pair at pos, which must be a valid, dereferenceable position. O(1), no
    // rebuild: the array's last pair moves into the hole. Invalidates pos and the position of
    // the last pair. May throw std::bad_alloc when the pair moved into the hole was covered by
    // the function and must be recorded in the slack table; the map is then unchanged.
    void erase(iterator pos) { erase_at(static_cast<size_type>(pos - begin())); }

    // Removes the pair of k if present; as erase(iterator) otherwise.
    void erase(const Key& k) {
        const size_type pos = locate(k);
        if (pos != values_.size()) erase_at(pos);
    }

    // Removes every pair and releases the function and the pair array's storage: the map is as
    // new, but for the slack table's bucket array, which it keeps.
    void clear() noexcept {
        vesk_destroy(std::exchange(vesk_, nullptr));
        values_type(values_.get_allocator()).swap(values_);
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
        if (!rehash()) throw_build_failure();
    }

    // Reserves room in the pair array for n pairs, so that insertions up to n pairs grow it no
    // further until the next rebuild (which makes a fresh, exactly sized array).
    void reserve(size_type n) {
        if (n > max_size()) throw std::length_error("vesk_hash_map::reserve: too many pairs");
        values_.reserve(n);
    }

    void swap(vesk_hash_map& other) noexcept {
        using std::swap;
        swap(values_, other.values_);
        swap(vesk_, other.vesk_);
        swap(slack_, other.slack_);
    }

    friend void swap(vesk_hash_map& a, vesk_hash_map& b) noexcept { a.swap(b); }

    allocator_type get_allocator() const { return values_.get_allocator(); }
    hasher hash_function() const { return slack_.hash_function(); }
    key_equal key_eq() const { return slack_.key_eq(); }

  private:
    // Tests reach the private state through this class; it is defined only in the tests.
    friend struct vesk_hash_map_inspector;

    // The position of k's pair, or values_.size() when k is absent.
    size_type locate(const Key& k) const {
        if (!slack_.empty()) {
            const auto hit = slack_.find(k);
            if (hit != slack_.end()) return hit->second;
        }
        if (vesk_ == nullptr) return values_.size();
        // The library reads the key through a pointer. Handing it a copy of our own lets a
        // caller's key, often a loop variable, stay in a register rather than in memory.
        const Key key = k;
        const size_type id = vesk_search(vesk_, std::addressof(key), sizeof(Key));
        // After erasures the array may be shorter than the function's key set.
        if (id < values_.size() && key_eq()(values_[id].first, k)) return id;
        return values_.size();
    }

    void check_room() const {
        if (values_.size() >= max_size()) throw std::length_error("vesk_hash_map: too many pairs");
    }

    // Appends x as a new slack pair, applies the rebuild policy, and returns x's position.
    // Strong guarantee.
    size_type append(const value_type& x) {
        check_room();
        values_.push_back(x);
        try {
            slack_.emplace(x.first, values_.size() - 1);
        } catch (...) {
            values_.pop_back();
            throw;
        }
        if (!rebuild_due()) return values_.size() - 1;
        try {
            rehash();
        } catch (...) {
            slack_.erase(x.first);
            values_.pop_back();
            throw;
        }
        return locate(x.first);
    }

    bool rebuild_due() const {
        const std::uint64_t slack = slack_.size();
        if (vesk_ == nullptr) return slack > 10;
        return slack > 2 * std::uint64_t{vesk_size(vesk_)};
    }

    // Builds a new function over every key and reorders the array to match it. Everything the
    // new state needs is obtained before anything changes, so an exception or a failed build
    // leaves the map as it was; the old function is released only once the new one is in
    // place. Returns false if the library could not build a function (std::bad_alloc when it
    // ran out of memory). An empty map is left as it is.
    bool rehash() {
        if (values_.empty()) return true;
        slack_type fresh_slack = make_slack();
        values_type reordered(values_.size(), value_type(), values_.get_allocator());
        vesk_t* const built = build_function();
        if (built == nullptr) {
            if (errno == ENOMEM) throw std::bad_alloc();
            return false;
        }
        try {
            // Moving is safe only when it cannot throw; otherwise the old array must survive.
            for (value_type& pair : values_) {
                reordered[vesk_search(built, std::addressof(pair.first), sizeof(Key))] = std::move_if_noexcept(pair);
            }
        } catch (...) {
            vesk_destroy(built);
            throw;
        }
        values_.swap(reordered);
        slack_.swap(fresh_slack);
        vesk_destroy(std::exchange(vesk_, built));
        return true;
    }

    // A function over the keys of values_, read in place; null with errno set on failure.
    vesk_t* build_function() const {
        struct adapter_deleter {
            void operator()(vesk_io_adapter_t* a) const { vesk_io_struct_vector_adapter_destroy(a); }
        };
        struct config_deleter {
            void operator()(vesk_config_t* c) const { vesk_config_destroy(c); }
        };
        static_assert(sizeof(value_type) <= UINT32_MAX, "vesk_hash_map: pair too large");
        const auto* record = reinterpret_cast<const unsigned char*>(values_.data());
        const auto key_offset = static_cast<std::uint32_t>(
            reinterpret_cast<const unsigned char*>(std::addressof(values_.front().first)) - record);
        const std::unique_ptr<vesk_io_adapter_t, adapter_deleter> source(vesk_io_struct_vector_adapter(
            record, sizeof(value_type), key_offset, sizeof(Key), static_cast<std::uint32_t>(values_.size())));
        if (!source) return nullptr;
        const std::unique_ptr<vesk_config_t, config_deleter> config(vesk_config_new(source.get()));
        if (!config) return nullptr;
        vesk_config_set_algo(config.get(), VESK_CHD);
        return vesk_new(config.get());
    }

    // Range construction, when the library would not build over the pairs as given: drops
    // every pair whose key came earlier and records each remaining key in slack_, so that all
    // are found even without a function.
    void keep_first_of_equal_keys() {
        values_type unique(values_.get_allocator());
        for (value_type& pair : values_) {
            if (slack_.count(pair.first) != 0) continue;
            check_room();
            unique.push_back(std::move(pair));
            slack_.emplace(unique.back().first, unique.size() - 1);
        }
        values_.swap(unique);
    }

    // Removes the pair at pos by moving the last pair into its place.
    void erase_at(size_type pos) {
        const size_type last = values_.size() - 1;
        const Key erased = values_[pos].first;
        if (pos != last) {
            const Key moved = values_[last].first;
            const auto moved_slack = slack_.find(moved);
            if (moved_slack != slack_.end()) {
                moved_slack->second = pos;
            } else {
                slack_.emplace(moved, pos);  // may throw; nothing has changed yet
            }
            values_[pos] = std::move(values_[last]);
        }
        values_.pop_back();
        slack_.erase(erased);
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

    [[noreturn]] static void throw_build_failure() {
        throw std::runtime_error("vesk_hash_map: the perfect-hash library could not build a function");
    }

    // Every key occurs once. A pair whose key is in slack_ sits where slack_ says; every other
    // pair sits at the position vesk_ gives its key. Right after a rebuild over n keys the
    // array holds exactly those n pairs; insertions append. Erasures may leave it shorter
    // than n, which is why locate() checks the function's answer against size().
    values_type values_;
    // Owned; null until the first rebuild, and after clear(). Built over the keys present at
    // the last rebuild.
    vesk_t* vesk_ = nullptr;
    // The keys found other than through vesk_, each with its position in values_: the keys
    // inserted since the last rebuild, plus those that erase() moved out of their function
    // position. Empty right after a rebuild. Between calls it holds at most 10 keys without a
    // function and at most 2 * vesk_size(vesk_) with one, unless erasures or a failed build
    // pushed it over; the next insertion then rebuilds.
    slack_type slack_;
};

#endif  // VESK_HASH_MAP_H
