// SPDX-License-Identifier: MIT
// Writes a saved vesk_hash_map for the Python tests, as a C++ program would:
//
//   vesk_python_map_writer KEY VALUE OUT [fingerprints] < pairs
//
// KEY and VALUE name the C++ types: u64 i64 u32 i32 u16, str for std::string, and for values
// f64 and u16str (std::u16string, only the empty one). Each line of pairs is a key
// and its value, integers in decimal, strings as x and their bytes in hexadecimal. With
// fingerprints the map is a vesk_fingerprinted_hash_map. The map is built from all the pairs, then written to OUT with
// vesk_save().
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vesk_hash_map_stream.h"

namespace {

template <class T>
struct type_is {
    using type = T;
};

template <class T>
bool parse(std::string_view text, T* out) {
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return err == std::errc() && end == text.data() + text.size();
}

// A string is written as x and its bytes in hexadecimal, so that any bytes fit in a token.
bool parse(std::string_view text, std::string* out) {
    if (text.empty() || text[0] != 'x' || text.size() % 2 == 0) return false;
    out->clear();
    for (std::size_t i = 1; i < text.size(); i += 2) {
        unsigned char byte = 0;
        const char* const digits = text.data() + i;
        if (std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) return false;
        out->push_back(static_cast<char>(byte));
    }
    return true;
}

// Only the empty std::u16string, written x: enough for a map of a string type no reader takes.
bool parse(std::string_view text, std::u16string* out) {
    out->clear();
    return text == "x";
}

// The next whitespace-separated token of text from at, which moves past it; empty at the end.
std::string_view next_token(const std::string& text, std::size_t& at) {
    at = text.find_first_not_of(" \t\n", at);
    if (at == std::string::npos) return at = text.size(), std::string_view();
    const std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
    const std::string_view token(text.data() + at, end - at);
    at = end;
    return token;
}

template <class Key, class Data, class Fingerprints>
int write(const char* out_path) {
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::vector<std::pair<Key, Data>> pairs;
    for (std::size_t at = 0;;) {
        const std::string_view key = next_token(text, at);
        if (key.empty()) break;
        const std::string_view value = next_token(text, at);
        std::pair<Key, Data> pair;
        if (!parse(key, &pair.first) || !parse(value, &pair.second)) {
            std::fprintf(stderr, "cannot read the pair %.*s %.*s\n", static_cast<int>(key.size()), key.data(),
                         static_cast<int>(value.size()), value.data());
            return 2;
        }
        pairs.push_back(std::move(pair));
    }
    using map_type = vesk_hash_map<Key, Data, vesk::detail::default_hash<Key>, vesk::detail::default_key_equal<Key>,
                                   std::allocator<std::pair<Key, Data>>, Fingerprints>;
    map_type map(pairs.begin(), pairs.end());
    map.pack();
    std::ofstream out(out_path, std::ios::binary);
    vesk_save(map, out);
    return out ? 0 : 1;
}

// Calls f with type_is<T> for the type named by name; false for an unknown name.
template <class F>
bool with_type(const char* name, F&& f) {
    if (std::strcmp(name, "u64") == 0) return f(type_is<std::uint64_t>{}), true;
    if (std::strcmp(name, "i64") == 0) return f(type_is<std::int64_t>{}), true;
    if (std::strcmp(name, "u32") == 0) return f(type_is<std::uint32_t>{}), true;
    if (std::strcmp(name, "i32") == 0) return f(type_is<std::int32_t>{}), true;
    if (std::strcmp(name, "u16") == 0) return f(type_is<std::uint16_t>{}), true;
    if (std::strcmp(name, "str") == 0) return f(type_is<std::string>{}), true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool fingerprints = argc == 5 && std::strcmp(argv[4], "fingerprints") == 0;
    if (argc != 4 && !fingerprints) {
        std::fprintf(stderr, "usage: %s KEY VALUE OUT [fingerprints] < pairs\n", argv[0]);
        return 2;
    }
    int status = 2;
    const auto with_key = [&](auto key) {
        using Key = typename decltype(key)::type;
        const auto with_value = [&](auto value) {
            using Data = typename decltype(value)::type;
            status = fingerprints ? write<Key, Data, vesk_pair_fingerprints>(argv[3])
                                  : write<Key, Data, vesk_no_fingerprints>(argv[3]);
        };
        if (std::strcmp(argv[2], "f64") == 0) {
            with_value(type_is<double>{});
        } else if (std::strcmp(argv[2], "u16str") == 0) {
            with_value(type_is<std::u16string>{});
        } else if (!with_type(argv[2], with_value)) {
            std::fprintf(stderr, "no value type %s\n", argv[2]);
        }
    };
    if (!with_type(argv[1], with_key)) std::fprintf(stderr, "no key type %s\n", argv[1]);
    return status;
}
