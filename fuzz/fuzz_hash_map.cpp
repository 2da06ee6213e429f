// SPDX-License-Identifier: MIT
// Fuzz target for vesk_hash_map: decodes the input into a sequence of operations, applies each
// to the map and to a std::unordered_map, and compares every answer. The whole content, and the
// map's own bookkeeping (which pair the function or the slack table says sits where), are
// compared every few steps and at the end.
//
// Input layout (missing bytes read as zero): u8 choosing the key/value types (integers, wide
// keys, one-byte keys, strings: its low two bits) and whether the map keeps a fingerprint per
// pair (bit 2), u8 choosing how wide keys are (narrow key ranges make hits,
// reinsertions and rebuild-time collisions common), then one command byte per operation
// followed by its arguments.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "vesk_hash_map.h"

namespace {

// A twelve-byte key without padding, paired with heap-owning values: exercises a key length
// that is no power of two and pairs that must be moved, not copied byte-wise, on a rebuild.
struct wide_key {
    std::uint32_t a, b, c;
    bool operator==(const wide_key& o) const { return a == o.a && b == o.b && c == o.c; }
};
struct wide_key_hash {
    std::size_t operator()(const wide_key& k) const {
        std::uint64_t s = k.a ^ (std::uint64_t{k.b} << 32) ^ (std::uint64_t{k.c} * 0x9e3779b97f4a7c15ULL);
        return static_cast<std::size_t>(splitmix64(s));
    }
};

struct u64_traits {
    using key = std::uint64_t;
    using value = std::uint64_t;
    using hash = std::hash<key>;
    static key make_key(std::uint64_t raw) { return raw; }
    static value make_value(std::uint64_t raw) { return raw; }
    static void bump(value& v, std::uint8_t x) { v = v * 31 + x; }
};

struct wide_traits {
    using key = wide_key;
    using value = std::string;
    using hash = wide_key_hash;
    // Keys that differ in one member only, so that equal-but-for-a-few-bytes keys are common.
    static key make_key(std::uint64_t raw) {
        return {static_cast<std::uint32_t>(raw), 0x5eed0000u, static_cast<std::uint32_t>(raw >> 32)};
    }
    static value make_value(std::uint64_t raw) { return std::string(raw % 40, static_cast<char>('a' + raw % 26)); }
    static void bump(value& v, std::uint8_t x) {
        if (v.size() >= 40) v.erase(0, 1);
        v.push_back(static_cast<char>(x));
    }
};

// A one-byte key in a record with padding after it: at most 256 keys, so the key space fills.
struct byte_traits {
    using key = std::uint8_t;
    using value = std::uint16_t;
    using hash = std::hash<key>;
    static key make_key(std::uint64_t raw) { return static_cast<key>(raw); }
    static value make_value(std::uint64_t raw) { return static_cast<value>(raw); }
    static void bump(value& v, std::uint8_t x) { v = static_cast<value>(v + x + 1); }
};

// String keys: the empty string, short ones held inside the string object, long ones on the
// heap behind a shared prefix, and ones holding NUL bytes, which read as C strings would all
// be equal.
struct string_traits {
    using key = std::string;
    using value = std::uint32_t;
    using hash = vesk_hash_map<key, value>::hasher;
    static key make_key(std::uint64_t raw) {
        if (raw == 0) return {};
        std::string k = raw % 3 == 0 ? "catalogue/section/entry/" : raw % 3 == 1 ? "" : std::string(1, '\0');
        k += std::to_string(raw);
        return k;
    }
    static value make_value(std::uint64_t raw) { return static_cast<value>(raw); }
    static void bump(value& v, std::uint8_t x) { v = v * 31 + x; }
};

template <class Traits, class Fingerprints>
class model_run {
    using K = typename Traits::key;
    using V = typename Traits::value;
    using map_type = vesk_hash_map<K, V, typename Traits::hash, vesk::detail::default_key_equal<K>,
                                   std::allocator<std::pair<K, V>>, Fingerprints>;
    using hasher_type = typename Traits::hash;
    using model_type = std::unordered_map<K, V, hasher_type>;

  public:
    model_run(byte_reader& in, std::uint8_t width) : in_(in), width_(width % 4) {}

    void run() {
        for (std::size_t step = 0; !in_.empty(); ++step) {
            apply(in_.u8());
            FUZZ_CHECK(m_.size() == model_.size());
            FUZZ_CHECK(m_.empty() == model_.empty());
            if (step % 64 == 63) compare_all();
        }
        compare_all();
        m_.pack();
        compare_all();
        FUZZ_CHECK(m_.pending_size() == 0);
    }

  private:
    std::uint64_t raw_key() {
        switch (width_) {
            case 0: return in_.u8() % 16;
            case 1: return in_.u8();
            case 2: return in_.u16() % 4096;
            default: return in_.u64();
        }
    }
    K next_key() {
        const K k = Traits::make_key(raw_key());
        seen_.push_back(k);
        return k;
    }
    // A key used before, present or erased since: the hits, and the misses right after erasure.
    K old_key() {
        if (seen_.empty()) return next_key();
        return seen_[in_.u16() % seen_.size()];
    }

    void expect_found(const K& k) {
        const auto want = model_.find(k);
        const auto got = m_.find(k);
        FUZZ_CHECK((got == m_.end()) == (want == model_.end()));
        if (want != model_.end()) {
            FUZZ_CHECK(got->first == k);
            FUZZ_CHECK(got->second == want->second);
        }
        const map_type& cm = m_;
        FUZZ_CHECK((cm.find(k) == cm.end()) == (want == model_.end()));
        FUZZ_CHECK(cm.count(k) == model_.count(k));
        FUZZ_CHECK(cm.contains(k) == (want != model_.end()));
        if constexpr (std::is_same_v<K, std::string>) {
            FUZZ_CHECK(cm.find(std::string_view(k)) == cm.find(k));
        }
    }

    void insert(const K& k, const V& v) {
        const auto [it, inserted] = m_.insert({k, v});
        const auto [want, want_inserted] = model_.insert({k, v});
        FUZZ_CHECK(inserted == want_inserted);
        FUZZ_CHECK(it != m_.end() && it->first == k && it->second == want->second);
    }

    void erase_at(std::size_t index) {
        const auto it = m_.begin() + static_cast<std::ptrdiff_t>(index);
        const K k = it->first;
        m_.erase(it);
        FUZZ_CHECK(model_.erase(k) == 1);
        FUZZ_CHECK(m_.find(k) == m_.end());
    }

    void apply(std::uint8_t cmd) {
        switch (cmd % 16) {
            case 0:
            case 1: insert(next_key(), Traits::make_value(in_.u8())); break;
            case 2: {
                const K k = cmd & 0x10 ? old_key() : next_key();
                m_.erase(k);
                model_.erase(k);
                FUZZ_CHECK(m_.find(k) == m_.end());
                break;
            }
            case 3:
                if (!m_.empty()) erase_at(in_.u16() % m_.size());
                break;
            case 4: expect_found(next_key()); break;
            case 5: expect_found(old_key()); break;
            case 6: {
                const K k = cmd & 0x10 ? old_key() : next_key();
                const std::uint8_t x = in_.u8();
                Traits::bump(m_[k], x);
                Traits::bump(model_[k], x);
                FUZZ_CHECK(m_.at(k) == model_.at(k));
                break;
            }
            case 7:
                m_.pack();  // throws, and so fails the run, if the library cannot build
                FUZZ_CHECK(m_.pending_size() == 0);
                break;
            case 8:
                if (cmd & 0x30) break;  // clearing on every eighth command would keep maps tiny
                m_.clear();
                model_.clear();
                break;
            case 9: {
                const K k = old_key();
                const auto want = model_.find(k);
                bool threw = false;
                try {
                    const V& got = m_.at(k);
                    FUZZ_CHECK(want != model_.end() && got == want->second);
                } catch (const std::out_of_range&) {
                    threw = true;
                }
                FUZZ_CHECK(threw == (want == model_.end()));
                break;
            }
            case 10: {  // a run of keys: enough at once to cross the rebuild threshold
                const std::uint64_t base = raw_key();
                const std::uint64_t stride = std::uint64_t{in_.u8()} + 1;
                const std::size_t count = std::size_t{in_.u8()} + 1;
                for (std::size_t i = 0; i < count; ++i) {
                    const K k = Traits::make_key(base + i * stride);
                    if (i % 16 == 0) seen_.push_back(k);
                    insert(k, Traits::make_value(i));
                }
                break;
            }
            case 11: {
                switch (in_.u8() % 4) {
                    case 0: {
                        map_type copy(m_);
                        compare_all(copy);
                        m_.swap(copy);
                        break;
                    }
                    case 1: {
                        map_type copy;
                        copy = m_;
                        m_ = copy;
                        break;
                    }
                    case 2: {
                        map_type moved(std::move(m_));
                        FUZZ_CHECK(m_.empty());
                        m_ = std::move(moved);
                        break;
                    }
                    default: {
                        map_type other;
                        swap(m_, other);
                        FUZZ_CHECK(m_.empty());
                        swap(other, m_);
                        break;
                    }
                }
                break;
            }
            case 12: {  // the range constructor, over pairs with repeated keys: the first wins
                std::vector<std::pair<K, V>> pairs;
                model_type expected;
                const std::size_t count = in_.u8();
                for (std::size_t i = 0; i < count; ++i) {
                    const K k = i % 3 == 2 ? old_key() : next_key();
                    const V v = Traits::make_value(in_.u8());
                    pairs.emplace_back(k, v);
                    expected.emplace(k, v);
                }
                m_ = map_type(pairs.begin(), pairs.end());
                model_ = std::move(expected);
                break;
            }
            case 13: m_.reserve(in_.u16()); break;
            case 14: {  // erase while walking by index: the last pair moves into each hole
                const std::uint8_t sel = in_.u8() | 1;
                for (std::size_t i = 0; i < m_.size();) {
                    if (hasher_type()((m_.begin() + static_cast<std::ptrdiff_t>(i))->first) % sel == 0) {
                        erase_at(i);
                    } else {
                        ++i;
                    }
                }
                break;
            }
            default: insert(old_key(), Traits::make_value(in_.u8())); break;
        }
    }

    void compare_all() { compare_all(m_); }
    void compare_all(const map_type& m) {
        FUZZ_CHECK(m.size() == model_.size());
        std::unordered_set<K, typename Traits::hash> walked;
        for (const auto& [k, v] : m) {
            FUZZ_CHECK(walked.insert(k).second);
            const auto want = model_.find(k);
            FUZZ_CHECK(want != model_.end() && want->second == v);
        }
        for (const auto& [k, v] : model_) {
            const auto got = m.find(k);
            FUZZ_CHECK(got != m.end() && got->second == v);
        }
        FUZZ_CHECK(m.core().check_invariants());
    }

    byte_reader& in_;
    std::uint8_t width_;
    map_type m_;
    model_type model_;
    std::vector<K> seen_;
};

template <class Fingerprints>
void run_for_types(std::uint8_t types, byte_reader& in, std::uint8_t width) {
    switch (types % 4) {
        case 0: model_run<u64_traits, Fingerprints>(in, width).run(); break;
        case 1: model_run<wide_traits, Fingerprints>(in, width).run(); break;
        case 2: model_run<byte_traits, Fingerprints>(in, width).run(); break;
        default: model_run<string_traits, Fingerprints>(in, width).run(); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    byte_reader in(data, size);
    const std::uint8_t types = in.u8();
    const std::uint8_t width = in.u8();
    if (types & 4) {
        run_for_types<vesk_pair_fingerprints>(types, in, width);
    } else {
        run_for_types<vesk_no_fingerprints>(types, in, width);
    }
    return 0;
}
