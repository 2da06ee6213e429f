// SPDX-License-Identifier: MIT
// The key kinds every container test runs over: each turns a number into a key, distinct
// numbers into distinct keys, so that one test body serves all of them.
#ifndef VESK_TESTS_KEY_KINDS_H
#define VESK_TESTS_KEY_KINDS_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "vesk_hash_map.h"

// Four-byte keys: the library's fastest path, and the demo's key.
struct int_keys {
    static constexpr const char* name = "int";
    using key = int;
    static key make(std::uint32_t i) { return static_cast<int>(i * 2654435761u); }
};

// Eight-byte keys that differ only above bit 32, which must stay apart.
struct wide_int_keys {
    static constexpr const char* name = "wide_int";
    using key = std::uint64_t;
    static key make(std::uint32_t i) { return (std::uint64_t{i} << 33) | 1; }
};

// A byte key without std::hash, served by the default byte hasher.
struct byte_array_keys {
    static constexpr const char* name = "byte_array";
    using key = std::array<char, 16>;
    static key make(std::uint32_t i) {
        key k{'v', 'e', 's', 'k'};
        std::memcpy(k.data() + k.size() - sizeof i, &i, sizeof i);
        return k;
    }
};

// Short strings, held inside the string object itself; the first is the empty string.
struct short_string_keys {
    static constexpr const char* name = "short_string";
    using key = std::string;
    static key make(std::uint32_t i) { return i == 0 ? std::string() : std::to_string(i - 1); }
};

// Strings on the heap, all with one long prefix, so that only their last bytes differ.
template <class String = std::string>
struct long_string_keys {
    static constexpr const char* name = "long_string";
    using key = String;
    static key make(std::uint32_t i) {
        const std::string s = "catalogue/section/entry/" + std::to_string(i);
        return key(s.data(), s.size());
    }
};

// Strings that begin with and hold NUL bytes: read as C strings, they would all be equal.
struct embedded_nul_keys {
    static constexpr const char* name = "embedded_nul";
    using key = std::string;
    static key make(std::uint32_t i) {
        std::string s(1, '\0');
        s += std::to_string(i);
        s.push_back('\0');
        return s;
    }
};

using key_kinds = ::testing::Types<int_keys, wide_int_keys, byte_array_keys, short_string_keys, long_string_keys<>,
                                   embedded_nul_keys>;

// A key kind whose maps keep a fingerprint per pair: the suites whose behaviour must not depend
// on that choice run over every kind both ways.
template <class Kind>
struct fingerprinted : Kind {
    using fingerprints = vesk_pair_fingerprints;
};

// The map of Key to Data that Kind asks for: with fingerprints for fingerprinted<...>, and the
// default hasher unless a test gives its own.
template <class Kind, class = void>
struct fingerprints_of {
    using type = vesk_no_fingerprints;
};
template <class Kind>
struct fingerprints_of<Kind, std::void_t<typename Kind::fingerprints>> {
    using type = typename Kind::fingerprints;
};
template <class Kind, class Data, class Hash = vesk::detail::default_hash<typename Kind::key>>
using kind_map =
    vesk_hash_map<typename Kind::key, Data, Hash, vesk::detail::default_key_equal<typename Kind::key>,
                  std::allocator<std::pair<typename Kind::key, Data>>, typename fingerprints_of<Kind>::type>;

// Names the typed tests by their key kind rather than by a number.
struct key_kind_names {
    template <class Kind>
    static std::string GetName(int) {
        const bool fingerprints = std::is_same_v<typename fingerprints_of<Kind>::type, vesk_pair_fingerprints>;
        return std::string(Kind::name) + (fingerprints ? "_fingerprinted" : "");
    }
};

// Names typed tests by their place in the list, as GoogleTest does when given no names; given
// explicitly so that no TYPED_TEST_SUITE leaves its variadic names argument empty.
struct index_names {
    template <class T>
    static std::string GetName(int i) {
        return std::to_string(i);
    }
};

using key_kinds_either_fingerprints =
    ::testing::Types<int_keys, wide_int_keys, byte_array_keys, short_string_keys, long_string_keys<>, embedded_nul_keys,
                     fingerprinted<int_keys>, fingerprinted<wide_int_keys>, fingerprinted<byte_array_keys>,
                     fingerprinted<short_string_keys>, fingerprinted<long_string_keys<>>,
                     fingerprinted<embedded_nul_keys>>;

#endif  // VESK_TESTS_KEY_KINDS_H
