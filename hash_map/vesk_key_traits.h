// SPDX-License-Identifier: MIT
// vesk_key_traits.h: what vesk_hash_map makes of a key type: the bytes its perfect-hash
// function reads, and the hasher and equality a map gets when the user names none.
//
// Two kinds of key work, because the function sees bytes and nothing else:
// - byte keys, trivially copyable with one byte pattern per value (integers, enums, std::array
//   of them, padding-free structs of them): the key's sizeof(Key) bytes are the key, so the
//   function reads them straight from the pair array through the library's record adapter;
// - string keys, any std::basic_string or std::basic_string_view: the function reads its
//   characters, in place in each pair, through a callback source. A view key's characters are
//   the caller's, and must outlive the map.
// Anything else (padding, floating point, pointers of any kind) could give equal keys
// different bytes or compare addresses where a user means contents; vesk_hash_map refuses it
// with one message.
#ifndef VESK_KEY_TRAITS_H
#define VESK_KEY_TRAITS_H

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#if defined(__has_include)
#if __has_include(<span>)
#include <span>
#endif
#endif

namespace vesk::detail {

template <class T>
struct is_basic_string : std::false_type {};
template <class C, class T, class A>
struct is_basic_string<std::basic_string<C, T, A>> : std::true_type {};

template <class T>
struct is_basic_string_view : std::false_type {};
template <class C, class T>
struct is_basic_string_view<std::basic_string_view<C, T>> : std::true_type {};

template <class Key>
inline constexpr bool is_string_key = is_basic_string<Key>::value || is_basic_string_view<Key>::value;

// Types whose bytes are an address, or hold one where it can be seen from the type: as a key
// such a value would find only the very same object, which is seldom what a map of names
// means, and written to a stream it would mean nothing to the process that reads it.
template <class T>
struct holds_pointer : std::bool_constant<std::is_pointer_v<T> || std::is_member_pointer_v<T>> {};
template <class T, std::size_t N>
struct holds_pointer<T[N]> : holds_pointer<T> {};
template <class T, std::size_t N>
struct holds_pointer<std::array<T, N>> : holds_pointer<T> {};
template <class C, class T>
struct holds_pointer<std::basic_string_view<C, T>> : std::true_type {};
template <class T>
struct holds_pointer<std::reference_wrapper<T>> : std::true_type {};
template <class T, class D>
struct holds_pointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct holds_pointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct holds_pointer<std::weak_ptr<T>> : std::true_type {};
#if defined(__cpp_lib_span)
template <class T, std::size_t N>
struct holds_pointer<std::span<T, N>> : std::true_type {};
#endif

template <class Key>
inline constexpr bool is_byte_key =
    std::is_trivially_copyable_v<Key>&& std::has_unique_object_representations_v<Key> && !holds_pointer<Key>::value;

// What a stream or a view can hold as a mapped value: its bytes, which mean the same to any
// process of the same byte order only when the type holds no address.
template <class T>
inline constexpr bool is_byte_value = std::is_trivially_copyable_v<T> && !holds_pointer<T>::value;

template <class Key>
inline constexpr bool is_supported_key = is_byte_key<Key> || is_string_key<Key>;

// Where a key's bytes are, and how many there are.
struct key_span {
    const void* data;
    std::size_t size;
};

// Byte keys (and refused keys, so that the refusal is the only message a user sees).
template <class Key>
struct key_bytes {
    using view = const Key&;
    static key_span of(const Key& k) noexcept { return {std::addressof(k), sizeof(Key)}; }
};

// A string's characters, without its size or capacity: a view, so that a std::string_view or
// a const char* names the same bytes as the std::string it equals.
template <class C, class T>
struct key_bytes<std::basic_string_view<C, T>> {
    using view = std::basic_string_view<C, T>;
    static key_span of(view k) noexcept { return {k.data(), k.size() * sizeof(C)}; }
};
template <class C, class T, class A>
struct key_bytes<std::basic_string<C, T, A>> : key_bytes<std::basic_string_view<C, T>> {};

// Hashes the bytes the function reads; equal keys have equal bytes for every key that works.
inline std::size_t hash_of(key_span bytes) noexcept {
    return std::hash<std::string_view>()(std::string_view(static_cast<const char*>(bytes.data), bytes.size));
}

// The default hasher of byte keys that std::hash does not know (std::array, plain structs).
template <class Key>
struct byte_hash {
    std::size_t operator()(const Key& k) const noexcept { return hash_of(key_bytes<Key>::of(k)); }
};

// The default equality of byte keys without an operator==.
template <class Key>
struct byte_equal {
    bool operator()(const Key& a, const Key& b) const noexcept {
        return std::memcmp(std::addressof(a), std::addressof(b), sizeof(Key)) == 0;
    }
};

// The default hasher of string keys: transparent, so that a lookup by std::basic_string_view
// or by a character pointer makes no string.
template <class String>
struct string_hash {
    using is_transparent = void;
    std::size_t operator()(typename key_bytes<String>::view k) const noexcept {
        return hash_of(key_bytes<String>::of(k));
    }
};

template <class Key, class = void>
struct has_equality : std::false_type {};
template <class Key>
struct has_equality<Key, std::void_t<decltype(std::declval<const Key&>() == std::declval<const Key&>())>>
    : std::true_type {};

template <class Key>
using default_hash = std::conditional_t<
    is_string_key<Key>, string_hash<Key>,
    std::conditional_t<std::is_default_constructible_v<std::hash<Key>>, std::hash<Key>, byte_hash<Key>>>;

template <class Key>
using default_key_equal =
    std::conditional_t<is_string_key<Key>, std::equal_to<>,
                       std::conditional_t<has_equality<Key>::value, std::equal_to<Key>, byte_equal<Key>>>;

template <class F, class = void>
struct is_transparent : std::false_type {};
template <class F>
struct is_transparent<F, std::void_t<typename F::is_transparent>> : std::true_type {};

}  // namespace vesk::detail

#endif  // VESK_KEY_TRAITS_H
