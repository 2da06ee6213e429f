// SPDX-License-Identifier: MIT
// vesk_search_many() against vesk_search(): the same answer for every key, over batches around
// the block size, key lengths of the short path and of the general one, keys of the set and
// keys outside it, functions of every setting (one-byte pilots and wide ones), and the
// arguments a caller may leave empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "detail/settings.h"
#include "function_ptr.h"
#include "vesk.h"

namespace {

// The batch's block: it hashes one while it finishes the one before. 10^5 keys are not a
// multiple of it, and hold blocks with several keys in spare slots.
constexpr std::uint32_t kBlock = 128;

// count random keys of len bytes, each at offset 1 of a record len + 3 bytes long, so that a
// stride taken as the key length, or a read past a key, gives other answers; the bytes
// between keys are noise.
struct key_records {
    std::uint32_t len, count;
    std::vector<unsigned char> bytes;

    key_records(std::uint32_t key_len, std::uint32_t n, std::uint64_t seed)
        : len(key_len), count(n), bytes(std::size_t{key_len + 3} * n + 1) {
        std::mt19937_64 gen(seed);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(gen());
    }
    std::size_t stride() const { return len + 3; }
    const unsigned char* key(std::uint32_t i) const { return bytes.data() + 1 + i * stride(); }
};

// A function over the distinct keys of set (random keys of 4 bytes may repeat at 10^5).
function_ptr build(const key_records& set, vesk_tradeoff_t tradeoff = VESK_BALANCED) {
    std::vector<unsigned char> distinct;
    std::vector<std::vector<unsigned char>> seen;
    for (std::uint32_t i = 0; i < set.count; ++i) seen.emplace_back(set.key(i), set.key(i) + set.len);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (const auto& k : seen) distinct.insert(distinct.end(), k.begin(), k.end());
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(distinct.empty() ? nullptr : distinct.data(), set.len, 0,
                                                           set.len, static_cast<std::uint32_t>(seen.size()));
    vesk_config_t* cfg = vesk_config_new(src);
    vesk_config_set_tradeoff(cfg, tradeoff);
    function_ptr f(vesk_new(cfg));
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    return f;
}

void expect_same_as_search(const vesk_t* f, const key_records& queries) {
    std::vector<std::uint32_t> many(queries.count + 1, 0xdeadbeef);
    vesk_search_many(f, queries.key(0), queries.stride(), queries.len, queries.count, many.data());
    for (std::uint32_t i = 0; i < queries.count; ++i) {
        ASSERT_EQ(many[i], vesk_search(f, queries.key(i), queries.len)) << "key " << i;
    }
    EXPECT_EQ(many[queries.count], 0xdeadbeef) << "wrote past the last position";
}

class SearchMany : public ::testing::TestWithParam<std::tuple<std::uint32_t, std::uint32_t, vesk_tradeoff_t>> {};

// The function's keys, then as many keys outside it, in one batch: n = 0 and 1, a block less
// one, one block, a block and one more, two blocks and one more, and 10^5.
TEST_P(SearchMany, AgreesWithSearchOnKeysInAndOutOfTheSet) {
    const std::uint32_t n = std::get<0>(GetParam());
    const std::uint32_t len = std::get<1>(GetParam());
    const key_records set(len, n, n * 131 + len);
    const function_ptr f = build(set, std::get<2>(GetParam()));
    ASSERT_NE(f, nullptr);
    {
        SCOPED_TRACE("keys of the set");
        expect_same_as_search(f.get(), set);
    }
    {
        SCOPED_TRACE("other keys");
        expect_same_as_search(f.get(), key_records(len, std::max(n, 5u), n + len + 7));
    }
}

std::vector<vesk_tradeoff_t> all_tradeoffs() {
    std::vector<vesk_tradeoff_t> out;
    for (const vesk::detail::tradeoff_setting& s : vesk::detail::kTradeoffSettings) out.push_back(s.tradeoff);
    return out;
}

INSTANTIATE_TEST_SUITE_P(SizesAndLengths, SearchMany,
                         ::testing::Combine(::testing::Values(0u, 1u, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 1,
                                                              100000u),
                                            ::testing::Values(4u, 8u, 13u), ::testing::ValuesIn(all_tradeoffs())),
                         [](const auto& info) {
                             return "n_" + std::to_string(std::get<0>(info.param)) + "_length_" +
                                    std::to_string(std::get<1>(info.param)) + "_" +
                                    vesk::detail::find_tradeoff(std::get<2>(info.param))->name;
                         });

// What a caller may leave empty: no keys to look up, no function, no key array.
TEST(SearchMany, EmptyArgumentsAreHarmless) {
    const key_records set(8, 100, 3);
    const function_ptr f = build(set);
    vesk_search_many(f.get(), set.key(0), set.stride(), 8, 0, nullptr);
    vesk_search_many(nullptr, nullptr, 0, 8, 0, nullptr);

    std::vector<std::uint32_t> positions(40, 7);
    vesk_search_many(nullptr, set.key(0), set.stride(), 8, positions.size(), positions.data());
    EXPECT_EQ(positions, std::vector<std::uint32_t>(40, 0)) << "a NULL function answers 0, as vesk_search()";

    for (const std::uint32_t len : {0u, 4u, 8u}) {
        SCOPED_TRACE(len);
        vesk_search_many(f.get(), nullptr, 8, len, positions.size(), positions.data());
        EXPECT_EQ(positions, std::vector<std::uint32_t>(40, vesk_search(f.get(), nullptr, len)))
            << "a NULL key array is taken as empty keys";
    }
}

}  // namespace
