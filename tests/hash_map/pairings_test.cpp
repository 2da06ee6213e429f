// SPDX-License-Identifier: MIT
// Every kind of key beside every kind of value a stream holds (byte types, narrow and wide
// strings), saved from maps with and without fingerprints and read back by vesk_load() into
// maps of either choice and by the view of the stream's choice: the same pairs in the same
// order, each found by its key, one at a time and in batches, absent keys missed.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "key_kinds.h"
#include "vesk_hash_map_view.h"

namespace {

template <class Key, class Data>
struct pairing {
    using key = Key;
    using data = Data;
};

// The i-th value of T, distinct for distinct i, the edges of its kind among them: the empty
// string, and strings long enough for a two-byte length.
template <class T>
T nth(std::uint32_t i) {
    if constexpr (vesk::detail::is_basic_string<T>::value) {
        const std::string text = i == 0        ? ""
                                 : i % 97 == 1 ? std::string(300, 'x') + std::to_string(i)
                                               : "id_" + std::to_string(i);
        return T(text.begin(), text.end());
    } else if constexpr (std::is_same_v<T, bool>) {
        return i % 2 == 1;
    } else if constexpr (std::is_integral_v<T>) {
        // An odd multiplier: distinct below 2^16 in every width used here.
        return static_cast<T>(i * 40503u + 7);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(i) / 4;
    } else {
        T v{};
        std::memcpy(&v, &i, std::min(sizeof v, sizeof i));
        return v;
    }
}

// The bytes in an 8-byte aligned block, as a view wants them.
struct aligned_copy {
    explicit aligned_copy(const std::string& bytes)
        : size(bytes.size()), words(new std::uint64_t[bytes.size() / 8 + 1]) {
        std::memcpy(words.get(), bytes.data(), bytes.size());
    }
    std::size_t size;
    std::unique_ptr<std::uint64_t[]> words;
};

template <class P>
class Pairings : public ::testing::Test {
  protected:
    using key = typename P::key;
    using data = typename P::data;

    template <class Fingerprints>
    using map = vesk_hash_map<key, data, vesk::detail::default_hash<key>, vesk::detail::default_key_equal<key>,
                              std::allocator<std::pair<key, data>>, Fingerprints>;

    template <class Fingerprints>
    static map<Fingerprints> map_of(std::uint32_t n) {
        map<Fingerprints> m;
        for (std::uint32_t i = 0; i < n; ++i) m.emplace(nth<key>(i), nth<data>(i + 1));
        m.pack();
        return m;
    }

    template <class Target>
    static void expect_loads(const std::string& bytes, const Target& expected) {
        Target loaded;
        std::istringstream in(bytes, std::ios::binary);
        vesk_load(loaded, in);
        EXPECT_TRUE(loaded == expected);
    }

    // Saves the map of n pairs with Fingerprints and reads it back every way.
    template <class Fingerprints, class Other>
    static void expect_round_trips(std::uint32_t n) {
        const map<Fingerprints> m = map_of<Fingerprints>(n);
        std::ostringstream out(std::ios::binary);
        vesk_save(m, out);
        const std::string bytes = out.str();
        expect_loads(bytes, m);
        expect_loads(bytes, map_of<Other>(n));

        const aligned_copy copy(bytes);
        using view_type = vesk_hash_map_view<key, data, Fingerprints>;
        const view_type view(copy.words.get(), copy.size);
        ASSERT_EQ(view.size(), m.size());
        auto it = view.begin();
        for (const auto& pair : m) {
            ASSERT_NE(it, view.end());
            const auto read = *it++;
            EXPECT_TRUE(read.first == typename view_type::key_view(pair.first));
            EXPECT_TRUE(read.second == typename view_type::mapped_view(pair.second));
            const auto found = view.find(pair.first);
            ASSERT_NE(found, view.end());
            EXPECT_TRUE(found->second == typename view_type::mapped_view(pair.second));
            EXPECT_TRUE(view.at(pair.first) == typename view_type::mapped_view(pair.second));
        }
        EXPECT_EQ(it, view.end());
        for (std::uint32_t i = n; i < 2 * n + 20; ++i) EXPECT_FALSE(view.contains(nth<key>(i))) << i;
        EXPECT_THROW(view.at(nth<key>(2 * n + 20)), std::out_of_range);
        // find_many() answers as find() does, keys read in place or (from a range that hands
        // them out by value) copied; past a block of 64 too.
        std::vector<key> asked;
        for (const auto& pair : m) asked.push_back(pair.first);
        for (std::uint32_t i = n; i < n + 70; ++i) asked.push_back(nth<key>(i));
        std::vector<typename view_type::const_iterator> in_place(asked.size()), copied(asked.size());
        EXPECT_EQ(view.find_many(asked.begin(), asked.end(), in_place.begin()), in_place.end());
        std::vector<key> moved = asked;
        view.find_many(std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()), copied.begin());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(in_place[i], view.find(asked[i])) << i;
            EXPECT_EQ(copied[i], view.find(asked[i])) << i;
        }
        // A view must read the fingerprints the stream holds, or hold none.
        EXPECT_THROW((vesk_hash_map_view<key, data, Other>(copy.words.get(), copy.size)), vesk_stream_error);
    }
};

using pairings =
    ::testing::Types<pairing<std::uint64_t, std::uint32_t>, pairing<std::uint16_t, bool>,
                     pairing<std::array<char, 5>, double>, pairing<std::uint32_t, std::string>,
                     pairing<std::uint64_t, std::u16string>, pairing<std::string, std::int64_t>,
                     pairing<std::string, std::string>, pairing<std::u16string, std::u32string>,
                     pairing<std::u32string, std::uint16_t>, pairing<std::string, std::array<std::uint8_t, 3>>>;
TYPED_TEST_SUITE(Pairings, pairings, index_names);

TYPED_TEST(Pairings, RoundTripThroughLoadAndView) {
    for (const std::uint32_t n : {0u, 1u, 2u, 300u}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        {
            SCOPED_TRACE("saved without fingerprints");
            TestFixture::template expect_round_trips<vesk_no_fingerprints, vesk_pair_fingerprints>(n);
        }
        {
            SCOPED_TRACE("saved with fingerprints");
            TestFixture::template expect_round_trips<vesk_pair_fingerprints, vesk_no_fingerprints>(n);
        }
    }
}

}  // namespace
