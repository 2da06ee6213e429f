// SPDX-License-Identifier: MIT
// Fuzz target for views over saved maps: the input is taken as a stream that vesk_save()
// might have written, either version, and opened from an 8-byte aligned copy of exactly its
// size by views of byte keys and of string keys, with byte and string values, with and without
// fingerprints. A view checks only headers when it opens; whatever the body holds, every read
// must stay inside the bytes (the address sanitizer checks), find() must return only a pair
// whose key is the one asked for, and a pair it cannot read must throw vesk_stream_error. When
// vesk_load() accepts the same bytes, which it checks in full, the view must hold exactly the
// loaded map's pairs, in its order. The corpus holds small saved maps of these kinds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz_input.h"
#include "vesk_hash_map_view.h"

namespace {

// A key the input names: its last bytes, for a string key or a byte key alike.
template <class Key>
Key probe_of(const std::uint8_t* data, std::size_t size) {
    const std::size_t n = size < 12 ? size : 12;
    if constexpr (vesk_detail::is_basic_string<Key>::value) {
        using char_type = typename Key::value_type;
        Key k(n / sizeof(char_type), char_type());
        if (!k.empty()) std::memcpy(&k[0], data + size - n, k.size() * sizeof(char_type));
        return k;
    } else {
        Key k{};
        std::memcpy(&k, data + size - std::min(n, sizeof k), std::min(n, sizeof k));
        return k;
    }
}

template <class Key, class Data, class Fingerprints>
void check_view(const std::uint8_t* data, std::size_t size) {
    using view_type = vesk_hash_map_view<Key, Data, Fingerprints>;
    const std::unique_ptr<std::uint64_t[]> words(new std::uint64_t[size / 8 + 1]);
    if (size != 0) std::memcpy(words.get(), data, size);
    std::unique_ptr<view_type> view;
    try {
        view = std::make_unique<view_type>(words.get(), size);
    } catch (const vesk_stream_error&) {
        return;
    }
    const Key probe = probe_of<Key>(data, size);
    const auto found = view->find(probe);
    if (found != view->end()) FUZZ_CHECK(found->first == typename view_type::key_view(probe));
    std::size_t readable = 0;
    for (auto it = view->begin(); it != view->end(); ++it) {
        try {
            const auto pair = *it;
            ++readable;
            const auto at = view->find(pair.first);
            if (at == view->end()) continue;
            FUZZ_CHECK(at->first == pair.first);
            FUZZ_CHECK(view->at(pair.first) == at->second);
        } catch (const vesk_stream_error&) {
        }
    }

    vesk_hash_map<Key, Data> loaded;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    try {
        vesk_load(loaded, in);
    } catch (const vesk_stream_error&) {
        return;
    }
    if (static_cast<std::size_t>(in.tellg()) != size) return;
    FUZZ_CHECK(readable == loaded.size() && view->size() == loaded.size());
    auto it = view->begin();
    for (const auto& pair : loaded) {
        const auto read = *it++;
        FUZZ_CHECK(read.first == typename view_type::key_view(pair.first));
        FUZZ_CHECK(read.second == typename view_type::mapped_view(pair.second));
        FUZZ_CHECK(view->find(pair.first) != view->end());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_view<std::uint64_t, std::int32_t, vesk_no_fingerprints>(data, size);
    check_view<std::uint32_t, bool, vesk_pair_fingerprints>(data, size);
    check_view<std::uint64_t, std::string, vesk_no_fingerprints>(data, size);
    check_view<std::string, std::int32_t, vesk_no_fingerprints>(data, size);
    check_view<std::string, std::string, vesk_no_fingerprints>(data, size);
    check_view<std::string, std::string, vesk_pair_fingerprints>(data, size);
    check_view<std::u16string, std::u32string, vesk_no_fingerprints>(data, size);
    return 0;
}
