// SPDX-License-Identifier: MIT
// vesk_map_core.h: the state of a vesk_hash_map and the steps that change it.
//
// The core owns the four structures that must agree (the pair array, the function, the slack
// table and the fingerprints) and changes them only through a few steps, each of which leaves
// them in step: append, drop_from, drop_at (which moves the last pair into the hole), rebuild
// and adopt. vesk_hash_map is the standard-style interface over it; vesk_hash_map_stream.h
// reads and adopts the state through the same calls. Debug builds run check_invariants()
// after every step.
#ifndef VESK_MAP_CORE_H
#define VESK_MAP_CORE_H

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

namespace vesk_detail {
// A check that HashFcn or EqualKey throw in cannot be made, and must not turn a step that
// succeeded into a failure: it counts as passed.
template <class Check>
bool holds_unless_thrown(const Check& check) noexcept {
    try {
        return check();
    } catch (...) {
        return true;
    }
}
}  // namespace vesk_detail

// After each step that changes the state: the structures must still agree. They can only
// disagree when a caller changed a key in place or gave a hasher or key-equal that disagree
// with the keys' bytes. check is check_invariants() after the steps that touch every pair,
// check_step() after the others.
#define VESK_MAP_CORE_CHECKED(check)                                                                          \
    VESK_HASH_MAP_EXPECT(vesk_detail::holds_unless_thrown([&] { return check; }),                             \
                         "vesk_hash_map: the pairs no longer agree with the function and the slack table; a " \
                         "key was changed through an iterator or reference, or HashFcn or EqualKey disagree " \
                         "with the keys' bytes")

namespace vesk_detail {

template <class Key, class Data, class HashFcn, class EqualKey, class Alloc, class Fingerprints>
class map_core {
  public:
    using value_type = std::pair<Key, Data>;
    using allocator_type = typename std::allocator_traits<Alloc>::template rebind_alloc<value_type>;
    using size_type = std::size_t;
    using values_type = std::vector<value_type, allocator_type>;
    using slack_allocator =
        typename std::allocator_traits<Alloc>::template rebind_alloc<std::pair<const std::size_t, size_type>>;
    using slack_type = std::unordered_multimap<std::size_t, size_type, std::hash<std::size_t>,
                                               std::equal_to<std::size_t>, slack_allocator>;
    using fingerprint_array = vesk_detail::fingerprint_array<Fingerprints, Alloc>;
    using bytes = key_bytes<Key>;
    static constexpr bool byte_key = is_byte_key<Key>;
    static constexpr bool nothrow_move_functions =
        std::is_nothrow_move_constructible_v<HashFcn> && std::is_nothrow_move_constructible_v<EqualKey>;
    static constexpr bool nothrow_swap_functions =
        std::is_nothrow_swappable_v<HashFcn> && std::is_nothrow_swappable_v<EqualKey>;

    explicit map_core(const Alloc& alloc)
        : values_(allocator_type(alloc)), slack_(make_slack()), fingerprints_(alloc) {}

    // Takes values as unchecked pairs that no function covers yet: the caller rebuilds next.
    map_core(values_type&& values, const Alloc& alloc, std::uint32_t build_threads)
        : values_(std::move(values)), slack_(make_slack()), fingerprints_(alloc), build_threads_(build_threads) {
        fingerprints_.recompute(values_, hash_);
    }

    map_core(map_core&& other) noexcept(nothrow_move_functions)
        : values_(other.values_.get_allocator()),
          slack_(make_slack()),
          hash_(std::move(other.hash_)),
          equal_(std::move(other.equal_)),
          fingerprints_(other.values_.get_allocator()) {
        swap_state(other);
    }
    map_core(const map_core&) = delete;
    map_core& operator=(const map_core&) = delete;
    map_core& operator=(map_core&&) = delete;

    ~map_core() { vesk_destroy(vesk_); }

    // The function objects first: if swapping them throws, nothing else has moved.
    void swap(map_core& other) noexcept(nothrow_swap_functions) {
        using std::swap;
        swap(hash_, other.hash_);
        swap(equal_, other.equal_);
        swap_state(other);
    }

    // --- What the state holds.
    values_type& values() noexcept { return values_; }
    const values_type& values() const noexcept { return values_; }
    const vesk_t* function() const noexcept { return vesk_; }
    const slack_type& slack() const noexcept { return slack_; }
    const fingerprint_array& fingerprints() const noexcept { return fingerprints_; }
    const HashFcn& hash() const noexcept { return hash_; }
    const EqualKey& equal() const noexcept { return equal_; }
    std::uint32_t build_threads() const noexcept { return build_threads_; }
    void set_build_threads(std::uint32_t threads) noexcept { build_threads_ = threads; }
    // Whether every pair sits at its function position: what a stream can hold.
    bool packed() const noexcept { return slack_.empty() && values_.size() == vesk_size(vesk_); }

    // The most pairs the map can hold: bounded by the function's 32-bit positions.
    size_type max_size() const noexcept {
        return static_cast<size_type>(std::min<std::uintmax_t>(values_.max_size(), std::uintmax_t{VESK_MAX_KEYS}));
    }

    // --- Lookup.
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
            const key_span key = bytes::of(k);
            return vesk_search(f, key.data, static_cast<std::uint32_t>(key.size));
        }
    }

    // The position of k's pair, or values().size() when k is absent. K is Key or, for string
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

    // Looks up each key of [first, last) as pair_of() does and writes origin + the index of
    // its pair to out. Byte keys go in blocks of copies; string keys in blocks of views when the
    // range is a forward one, whose keys stay where they are while it is walked, and one by one
    // from a single-pass range, whose next key may take the place of the last.
    template <class InputIt, class OutputIt, class Iterator>
    OutputIt find_each(InputIt first, InputIt last, OutputIt out, Iterator origin) const {
        using traits = std::iterator_traits<InputIt>;
        if constexpr (byte_key) {
            // Byte keys are trivially copyable, so the blocks hold them in raw storage and Key
            // needs no default constructor.
            struct block {
                alignas(Key) unsigned char storage[kFindBlock * sizeof(Key)];
                std::uint32_t ids[kFindBlock];
                std::size_t count;
                Key* keys() { return reinterpret_cast<Key*>(storage); }
                const Key& key(std::size_t i) { return keys()[i]; }
            };
            return find_blocks<block>(
                first, last, out, origin, [](block& b, const auto& k) { ::new (b.keys() + b.count) Key(k); },
                [this](block& b) { vesk_search_many(vesk_, b.keys(), sizeof(Key), sizeof(Key), b.count, b.ids); });
        } else if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename traits::iterator_category> &&
                             std::is_lvalue_reference_v<typename traits::reference>) {
            // The views keep each key's whole length for the comparison; the library is handed
            // the length function_position() hands it, cut to 32 bits.
            using view = typename bytes::view;
            struct block {
                view views[kFindBlock];
                const char* chars[kFindBlock];
                std::uint32_t lens[kFindBlock];
                std::uint32_t ids[kFindBlock];
                std::size_t count;
                view key(std::size_t i) const { return views[i]; }
            };
            return find_blocks<block>(
                first, last, out, origin,
                [](block& b, const auto& k) {
                    const view v = static_cast<view>(k);
                    const key_span chars = bytes::of(v);
                    b.views[b.count] = v;
                    b.chars[b.count] = static_cast<const char*>(chars.data);
                    b.lens[b.count] = static_cast<std::uint32_t>(chars.size);
                },
                [this](block& b) { vesk_search_strings(vesk_, b.chars, b.lens, b.count, b.ids); });
        } else {
            for (; first != last; ++first) {
                *out++ = origin + (pair_of(static_cast<typename bytes::view>(*first)) - values_.data());
            }
            return out;
        }
    }

    // find_each() in blocks: add(block, key) takes the next key into block.key(block.count), and
    // search(block) sets the block's ids from the function. Two blocks in turn: while the pairs of
    // one are on their way from memory, the library answers the next. With fingerprints, what is
    // on its way is the block's fingerprints instead, and only a key they admit reads its pair,
    // so that a miss brings no pair from memory; a hit then waits for its pair, overlapped with
    // the block's other keys.
    template <class Block, class InputIt, class OutputIt, class Iterator, class Add, class Search>
    OutputIt find_blocks(InputIt first, InputIt last, OutputIt out, Iterator origin, Add add, Search search) const {
        Block blocks[2];
        // Reads the next keys into b, asks the function for them and prefetches what is
        // compared first: their fingerprints, or their pairs.
        const auto start = [&](Block& b) {
            b.count = 0;
            for (; b.count < kFindBlock && first != last; ++first, ++b.count) add(b, *first);
            if (b.count == 0) return;
            search(b);
            for (std::size_t i = 0; i < b.count; ++i) {
                if constexpr (fingerprint_array::stored) {
                    fingerprints_.prefetch(b.ids[i]);
                } else {
                    __builtin_prefetch(values_.data() + b.ids[i]);
                }
            }
        };
        // As in pair_of(): the storage is never shorter than the function's key set.
        const auto finish = [&](Block& b) {
            const value_type* const data = values_.data();
            const value_type* const end = data + values_.size();
            for (std::size_t i = 0; i < b.count; ++i) {
                const value_type* const pair = data + b.ids[i];
                const auto& key = b.key(i);
                const bool found = pair < end && fingerprints_.admits(b.ids[i], key, hash_) && equal_(pair->first, key);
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

    // --- The steps that change the state.
    // Appends the pair that args construct, recorded in the slack table. Strong guarantee.
    template <class... Args>
    void append(const char* who, Args&&... args) {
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
        VESK_MAP_CORE_CHECKED(check_step(pos));
    }

    // Takes back the pairs appended from position `from` on, and their slack entries. Runs
    // after HashFcn threw, so it finds the entries by their positions and hashes nothing.
    // O(size of the slack table): only a failed insertion pays it.
    void drop_from(size_type from) noexcept {
        for (auto it = slack_.begin(); it != slack_.end();) it = it->second >= from ? slack_.erase(it) : std::next(it);
        while (values_.size() > from) values_.pop_back();
        fingerprints_.truncate(from);
    }

    // Removes the pair at pos by moving the last pair into its place. The steps that may throw
    // come before any change that stays: hashing both keys, recording the last pair in slack_,
    // then moving its mapped value, which takes that record back if it throws (a value whose
    // move copies). The key moves last, since a key's move cannot throw: a byte key's bytes, a
    // string's buffer.
    void drop_at(size_type pos) {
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
        VESK_MAP_CORE_CHECKED(check_step(pos));
    }

    // Drops every pair, the function and the pair array's storage; keeps the slack table's
    // bucket array.
    void clear() noexcept {
        vesk_destroy(std::exchange(vesk_, nullptr));
        values_type(values_.get_allocator()).swap(values_);
        fingerprints_.release();
        slack_.clear();
    }

    void reserve(size_type n) {
        reserve_pairs(values_, n);
        fingerprints_.reserve(n);
    }

    // Whether the slack table has outgrown the function: more than twice as many keys as the
    // function covers, or more than ten without a function.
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
    bool rebuild(size_type* tracked = nullptr) {
        if (values_.empty()) return true;
        slack_type fresh_slack = make_slack();
        using position_allocator = typename std::allocator_traits<Alloc>::template rebind_alloc<std::uint32_t>;
        std::vector<std::uint32_t, position_allocator> source_of(position_allocator(values_.get_allocator()));
        source_of.reserve(values_.size());
        advise_huge_pages(source_of.data(), values_.size() * sizeof(std::uint32_t));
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
        VESK_MAP_CORE_CHECKED(check_invariants());
        return true;
    }

    // Range construction, when the library would not build over the pairs as given: drops
    // every pair whose key came earlier and records each remaining key in slack_, so that all
    // are found even without a function.
    void keep_first_of_equal_keys(const char* who) {
        values_type all(values_.get_allocator());
        all.swap(values_);
        fingerprints_.truncate(0);
        for (value_type& pair : all) {
            if (locate(pair.first) == values_.size()) append(who, std::move(pair));
        }
    }

    // Takes function (owned) and values, a packed state read from elsewhere, with the hasher
    // and key-equal given; false when a pair is not at its key's function position. Either
    // way, or on an exception (std::bad_alloc, or what HashFcn throws), the core owns function
    // and holds a consistent state: the adopted one, or none.
    bool adopt(vesk_t* function, values_type&& values, const HashFcn& hash, const EqualKey& equal) {
        clear();
        vesk_ = function;
        values_ = std::move(values);
        try {
            if (!pairs_at_their_positions()) {
                clear();
                return false;
            }
            hash_ = hash;
            equal_ = equal;
            fingerprints_.recompute(values_, hash_);
        } catch (...) {
            clear();
            throw;
        }
        VESK_MAP_CORE_CHECKED(check_invariants());
        return true;
    }

    // --- Checks.
    // Whether the structures agree: every pair at its function position or recorded in the
    // slack table, the table's positions distinct, in range and under their keys' hashes, the
    // fingerprints those of the keys, and no more pairs outside the table than the function
    // covers. O(size()) lookups; debug builds run it after every step.
    bool check_invariants() const {
        const size_type n = values_.size();
        if (!sizes_agree()) return false;
        std::vector<bool> recorded(n);
        for (const auto& entry : slack_) {
            if (entry.second >= n || recorded[entry.second]) return false;
            if (entry.first != hash_(values_[entry.second].first)) return false;
            recorded[entry.second] = true;
        }
        for (size_type i = 0; i < n; ++i) {
            if (!recorded[i] && function_position(vesk_, values_[i].first) != i) return false;
            if (locate(values_[i].first) != i) return false;
        }
        return fingerprints_.in_step(values_, hash_);
    }

    // Whether the pair at pos, below size(), is where the invariants want it: at its function
    // position or recorded at pos under its key's hash, found there, with its fingerprint.
    // O(1) expected; what debug builds check after a step that touches one pair.
    bool check_position(size_type pos) const {
        if (!sizes_agree()) return false;
        const Key& key = values_[pos].first;
        const std::size_t h = hash_(key);
        bool recorded = false;
        for (auto it = slack_.find(h); it != slack_.end() && it->first == h; ++it) recorded |= it->second == pos;
        if (!recorded && function_position(vesk_, key) != pos) return false;
        return locate(key) == pos && fingerprints_.admits(pos, key, hash_);
    }

    // The check after a step that touched the pair at pos (or removed it, pos == size()): all
    // of check_invariants() while the map is small, check_position() beyond, so that a debug
    // build stays O(1) per insertion and erasure in large maps.
    bool check_step(size_type pos) const {
        if (values_.size() <= kFullCheckPairs) return check_invariants();
        return pos == values_.size() ? sizes_agree() : check_position(pos);
    }

    // No more pairs outside the slack table than the function covers. O(1).
    bool sizes_agree() const noexcept {
        return slack_.size() <= values_.size() && values_.size() - slack_.size() <= vesk_size(vesk_);
    }

    // Reserves room for n pairs in values and advises huge pages for the whole array, which
    // takes effect on the pages not yet touched: all of them when values had no room before.
    static void reserve_pairs(values_type& values, size_type n) {
        values.reserve(n);
        advise_huge_pages(values.data(), values.capacity() * sizeof(value_type));
    }

    [[noreturn]] static void throw_length_error(const char* who, const char* what) {
        throw std::length_error(std::string(who) + ": " + what);
    }

    static void check_key(const char* who, const Key& k) {
        if constexpr (!byte_key) {
            if (bytes::of(k).size > UINT32_MAX) throw_length_error(who, "key longer than UINT32_MAX bytes");
        }
    }

  private:
    static constexpr size_type kFullCheckPairs = 256;

    // Keys find_each() takes at once: enough for the block's reads to overlap, few enough
    // that a block of large keys stays a small stack buffer.
    static constexpr std::size_t kFindBlock = std::max<std::size_t>(1, std::min<std::size_t>(64, 4096 / sizeof(Key)));

    // The members but the function objects, in one list for the move and the swap.
    auto state() noexcept { return std::tie(values_, vesk_, slack_, fingerprints_, build_threads_); }

    void swap_state(map_core& other) noexcept {
        std::apply(
            [&](auto&... mine) { std::apply([&](auto&... theirs) { (swap_one(mine, theirs), ...); }, other.state()); },
            state());
    }

    template <class T>
    static void swap_one(T& a, T& b) noexcept {
        if constexpr (std::is_same_v<T, fingerprint_array>) {
            a.swap(b);
        } else {
            std::swap(a, b);
        }
    }

    // Whether the key of every pair gives that pair's position: O(n) queries, byte keys read
    // in place, a block of them per vesk_search_many().
    bool pairs_at_their_positions() const {
        const std::size_t n = values_.size();
        if constexpr (byte_key) {
            constexpr std::size_t block = 256;
            std::uint32_t found[block];
            for (std::size_t first = 0; first < n; first += block) {
                const std::size_t count = std::min(block, n - first);
                const key_span key = bytes::of(values_[first].first);
                vesk_search_many(vesk_, key.data, sizeof(value_type), static_cast<std::uint32_t>(key.size), count,
                                 found);
                for (std::size_t i = 0; i < count; ++i) {
                    if (found[i] != first + i) return false;
                }
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (function_position(vesk_, values_[i].first) != i) return false;
            }
        }
        return true;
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
            const key_span key = bytes::of(values_.front().first);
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
                    const key_span bytes_read = bytes::of(walk->pairs[walk->next++].first);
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

    // A miss in the slack table is what most lookups of function keys pay, and with the
    // default load factor of 1 half of those misses land in an occupied bucket and walk its
    // chain, recomputing each node's bucket. A quarter keeps most buckets empty, for 24 more
    // bytes of bucket array per slack key, which is freed at the next rebuild.
    slack_type make_slack() const {
        slack_type slack(slack_allocator(values_.get_allocator()));
        slack.max_load_factor(0.25f);
        return slack;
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
    // values_: the keys inserted since the last rebuild, plus those that drop_at() moved out of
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

}  // namespace vesk_detail

#endif  // VESK_MAP_CORE_H
