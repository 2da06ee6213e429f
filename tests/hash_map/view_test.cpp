// SPDX-License-Identifier: MIT
// The read-only view over a saved map's bytes: the same answers as the map it was saved
// from, refusal of bytes that are not a whole aligned map of its types, and reads that stay
// inside damaged bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk_hash_map_view.h"

namespace {

using int_map = vesk_hash_map<std::uint64_t, std::uint32_t>;
using int_view = vesk_hash_map_view<std::uint64_t, std::uint32_t>;

// A map's saved bytes in an 8-byte aligned block of just their size, rounded up to words.
struct saved_bytes {
    std::size_t size = 0;
    std::unique_ptr<std::uint64_t[]> words;

    explicit saved_bytes(const std::string& bytes)
        : size(bytes.size()), words(new std::uint64_t[(bytes.size() + 7) / 8 + 1]()) {
        std::memcpy(data(), bytes.data(), bytes.size());
    }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(words.get()); }
};

int_map map_of(std::uint64_t n) {
    int_map m;
    for (std::uint64_t i = 0; i < n; ++i) m[i * 0x9e3779b97f4a7c15ULL + 1] = static_cast<std::uint32_t>(i);
    m.pack();
    return m;
}

template <class Map>
std::string saved(const Map& m) {
    std::ostringstream out(std::ios::binary);
    vesk_save(m, out);
    return out.str();
}

TEST(View, AnswersAsTheSavedMapAndIteratesItsPairsInOrder) {
    for (const std::uint64_t n : {0u, 1u, 13u, 20000u}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const int_map m = map_of(n);
        saved_bytes bytes(saved(m));
        const int_view v(bytes.data(), bytes.size);
        ASSERT_EQ(v.size(), m.size());
        EXPECT_EQ(v.empty(), n == 0);
        EXPECT_TRUE(std::equal(m.begin(), m.end(), v.begin(), v.end()));
        for (const auto& pair : m) {
            const auto it = v.find(pair.first);
            ASSERT_NE(it, v.end());
            EXPECT_EQ(*it, pair);
            EXPECT_EQ(v.at(pair.first), pair.second);
        }
        for (std::uint64_t miss = 0; miss < 1000; ++miss) {
            EXPECT_FALSE(v.contains(miss * 0x9e3779b97f4a7c15ULL + 2)) << miss;
        }
        EXPECT_THROW(v.at(2), std::out_of_range);
    }
}

TEST(View, RefusesBytesThatAreNotAWholeAlignedMapOfItsTypes) {
    const std::string good = saved(map_of(500));
    saved_bytes bytes(good);
    EXPECT_THROW(int_view(bytes.data() + 8, bytes.size - 8), vesk_stream_error);
    EXPECT_THROW(int_view(bytes.data(), bytes.size - 1), vesk_stream_error);
    EXPECT_THROW(int_view(bytes.data(), bytes.size + 1), vesk_stream_error);
    EXPECT_THROW(int_view(bytes.data(), 0), vesk_stream_error);
    EXPECT_THROW((vesk_hash_map_view<std::int64_t, std::uint32_t>(bytes.data(), bytes.size)), vesk_stream_error);
    EXPECT_THROW((vesk_hash_map_view<std::uint64_t, std::uint16_t>(bytes.data(), bytes.size)), vesk_stream_error);
    saved_bytes shifted(std::string(1, '\0') + good);
    EXPECT_THROW(int_view(shifted.data() + 1, good.size()), vesk_stream_error);
    // Neither a map of string keys, whose records have no fixed place.
    vesk_hash_map<std::string, std::uint32_t> strings;
    strings["a"] = 1;
    strings.pack();
    saved_bytes string_bytes(saved(strings));
    EXPECT_THROW(int_view(string_bytes.data(), string_bytes.size), vesk_stream_error);
}

// Damage past the headers is not detected at open; lookups must still stay inside the bytes,
// which the address sanitizer checks, and find only keys whose record holds them.
TEST(View, DamagedBytesGiveAnswersFromInsideThem) {
    const int_map m = map_of(3000);
    const std::string good = saved(m);
    std::mt19937_64 gen(5);
    for (int round = 0; round < 32; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = good;
        for (int i = 0; i < 200; ++i) {
            const std::size_t at = 64 + 160 + gen() % (bytes.size() - 64 - 160);
            bytes[at] = static_cast<char>(gen());
        }
        saved_bytes damaged(bytes);
        std::unique_ptr<int_view> v;
        try {
            v = std::make_unique<int_view>(damaged.data(), damaged.size);
        } catch (const vesk_stream_error&) {
            continue;
        }
        for (const auto& pair : m) {
            const auto it = v->find(pair.first);
            if (it != v->end()) {
                EXPECT_EQ(it->first, pair.first);
            }
        }
    }
}

}  // namespace
