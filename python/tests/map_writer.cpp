// SPDX-License-Identifier: MIT
// Writes a saved vesk_hash_map for the Python tests, as a C++ program would:
//
//   vesk_python_map_writer KEY VALUE OUT < pairs
//
// KEY and VALUE name the C++ types (u64 i64 u32 i32 u16 f64); each line of pairs is a key and
// its value, integers in decimal. The map is built from all the pairs, then written to OUT with
// vesk_save().
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vesk_hash_map_stream.h"

namespace {

template <class T>
struct type_is {
    using type = T;
};

template <class T>
bool parse(const std::string& text, T* out) {
    std::istringstream in(text);
    if constexpr (sizeof(T) < sizeof(int)) {
        long long wide = 0;
        in >> wide;
        *out = static_cast<T>(wide);
    } else {
        in >> *out;
    }
    return !in.fail();
}

template <class Key, class Data>
int write(const char* out_path) {
    std::vector<std::pair<Key, Data>> pairs;
    std::string key_text;
    std::string value_text;
    while (std::cin >> key_text >> value_text) {
        std::pair<Key, Data> pair;
        if (!parse(key_text, &pair.first) || !parse(value_text, &pair.second)) {
            std::fprintf(stderr, "cannot read the pair %s %s\n", key_text.c_str(), value_text.c_str());
            return 2;
        }
        pairs.push_back(std::move(pair));
    }
    vesk_hash_map<Key, Data> map(pairs.begin(), pairs.end());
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
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s KEY VALUE OUT < pairs\n", argv[0]);
        return 2;
    }
    int status = 2;
    const auto with_key = [&](auto key) {
        using Key = typename decltype(key)::type;
        const auto with_value = [&](auto value) { status = write<Key, typename decltype(value)::type>(argv[3]); };
        if (std::strcmp(argv[2], "f64") == 0) {
            with_value(type_is<double>{});
        } else if (!with_type(argv[2], with_value)) {
            std::fprintf(stderr, "no value type %s\n", argv[2]);
        }
    };
    if (!with_type(argv[1], with_key)) std::fprintf(stderr, "no key type %s\n", argv[1]);
    return status;
}
