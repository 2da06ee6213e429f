// SPDX-License-Identifier: MIT
// Fuzz target for reading saved maps: the input is taken as a stream that vesk_save() might
// have written and read by vesk_load() into maps of integer and of string keys and of bool
// values, and by vesk_hash_map_views of integers and of bools. A refused stream must leave the target map as it was; a
// map that loads must find each of its pairs where it stands and, read from a stream of the present version without
// fingerprints, save exactly the bytes it was read from; a view, which
// checks only headers, must answer from inside the bytes, and a bool it returns must be one (the undefined-behaviour
// sanitizer checks every load of one). The corpus holds small saved maps of these kinds, which the fuzzer damages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "fuzz_input.h"
#include "vesk_hash_map_view.h"

namespace {

template <class Key>
Key key_of(int i) {
    if constexpr (std::is_same_v<Key, std::string>) {
        return std::to_string(i);
    } else {
        return static_cast<Key>(i);
    }
}

template <class Map>
void check_load(const std::string& bytes) {
    using mapped = typename Map::mapped_type;
    Map m;
    for (int i = 0; i < 3; ++i) m[key_of<typename Map::key_type>(i)] = static_cast<mapped>(i);
    std::istringstream in(bytes, std::ios::binary);
    try {
        vesk_load(m, in);
    } catch (const vesk_stream_error&) {
        FUZZ_CHECK(m.size() == 3);
        for (int i = 0; i < 3; ++i) FUZZ_CHECK(m.at(key_of<typename Map::key_type>(i)) == static_cast<mapped>(i));
        return;
    }
    for (auto it = m.begin(); it != m.end(); ++it) FUZZ_CHECK(m.find(it->first) == it);
    // The present version without fingerprints is what the map saves: the same bytes again.
    const vesk_stream_kinds_t kinds = vesk_stream_kinds(bytes.data(), bytes.size());
    if (kinds.version != vesk_detail::stream_version || kinds.fingerprints) return;
    const std::streamoff at = in.tellg();
    const std::size_t consumed = at < 0 ? bytes.size() : static_cast<std::size_t>(at);
    std::ostringstream out(std::ios::binary);
    vesk_save(m, out);
    FUZZ_CHECK(out.str() == bytes.substr(0, consumed));
}

// A refused pair, a bool neither 0 nor 1, ends the walk: the pairs after it are as damaged.
template <class Key, class Data>
void check_view(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<std::uint64_t[]> words(new std::uint64_t[size / 8 + 1]);
    std::memcpy(words.get(), data, size);
    std::unique_ptr<vesk_hash_map_view<Key, Data>> view;
    try {
        view = std::make_unique<vesk_hash_map_view<Key, Data>>(words.get(), size);
    } catch (const vesk_stream_error&) {
        return;
    }
    try {
        for (auto it = view->begin(); it != view->end(); ++it) {
            const auto pair = *it;
            const auto found = view->find(pair.first);
            if (found == view->end()) continue;
            FUZZ_CHECK(found->first == pair.first);
            FUZZ_CHECK(view->at(pair.first) == found->second);
        }
    } catch (const vesk_stream_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check_load<vesk_hash_map<std::uint64_t, std::int32_t>>(bytes);
    check_load<vesk_hash_map<std::string, std::int32_t>>(bytes);
    check_load<vesk_hash_map<std::uint32_t, bool>>(bytes);
    check_view<std::uint64_t, std::int32_t>(data, size);
    check_view<std::uint32_t, bool>(data, size);
    return 0;
}
