// SPDX-License-Identifier: MIT
// Key sets with as little entropy as keys can have, the kind real data is made of: counters,
// strided ids, keys equal but for one byte, long shared prefixes. Construction must end and
// give a bijection onto 0 .. n-1 for each of them; a set with one repeated key must still be
// reported as such. The CTest timeout, not a measured duration, catches a build that spins.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vesk.h"

namespace {

// n records of key_len bytes each, laid out back to back.
struct key_set {
    std::uint32_t key_len;
    std::uint32_t n;
    std::vector<unsigned char> bytes;
    unsigned char* key(std::uint32_t i) { return bytes.data() + std::size_t{i} * key_len; }
};

struct built {
    vesk_t* f;
    int err;
};

built build(const key_set& s) {
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(s.bytes.data(), s.key_len, 0, s.key_len, s.n);
    vesk_config_t* cfg = vesk_config_new(src);
    vesk_config_set_algo(cfg, VESK_CHD);
    errno = 0;
    vesk_t* f = vesk_new(cfg);
    const int err = errno;
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    return {f, err};
}

::testing::AssertionResult is_bijection(const key_set& s) {
    const built b = build(s);
    if (b.f == nullptr) return ::testing::AssertionFailure() << "vesk_new failed, errno " << b.err;
    std::vector<bool> taken(s.n, false);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (vesk_size(b.f) != s.n) result = ::testing::AssertionFailure() << "size " << vesk_size(b.f);
    for (std::uint32_t i = 0; i < s.n && result; ++i) {
        const std::uint32_t pos = vesk_search(b.f, s.bytes.data() + std::size_t{i} * s.key_len, s.key_len);
        if (pos >= s.n || taken[pos])
            result = ::testing::AssertionFailure() << "key " << i << " -> " << pos;
        else
            taken[pos] = true;
    }
    vesk_destroy(b.f);
    return result;
}

// Writes v into key as width bytes, least or most significant first.
void put(unsigned char* key, std::uint64_t v, std::uint32_t width, bool big_endian) {
    for (std::uint32_t b = 0; b < width; ++b) {
        key[big_endian ? width - 1 - b : b] = static_cast<unsigned char>(v >> (8 * b));
    }
}

// A counter start + i * stride in the last `width` bytes of each key (or the first, with
// at_front), every other byte equal to fill.
key_set counters(std::uint32_t key_len, std::uint32_t n, std::uint64_t start, std::uint64_t stride, bool big_endian,
                 bool at_front = false, unsigned char fill = 0) {
    key_set s{key_len, n, std::vector<unsigned char>(std::size_t{key_len} * n, fill)};
    const std::uint32_t width = key_len < 8 ? key_len : 8;
    for (std::uint32_t i = 0; i < n; ++i) {
        put(s.key(i) + (at_front ? 0 : key_len - width), start + i * stride, width, big_endian);
    }
    return s;
}

struct hostile_case {
    const char* name;
    key_set (*make)();
};

// What library_test.cpp's layouts leave out: differences away from the key's end, a counter
// in the high word only, a whole two-byte key space, a 200-byte prefix, and more partitions.
// Sizes stay in the hundreds of thousands at most: quick under the sanitizers and in 32 bits.
const hostile_case kCases[] = {
    {"sequential_u64_many_partitions", [] { return counters(8, 300000, 0, 1, false); }},
    {"counter_in_high_word_only", [] { return counters(8, 100000, 0, std::uint64_t{1} << 32, false); }},
    {"counter_in_front_of_12_byte_keys", [] { return counters(12, 100000, 0, 1, false, true, 0xff); }},
    {"prefix_200_then_counter", [] { return counters(208, 50000, 0, 1, true, false, 'p'); }},
    {"every_two_byte_key", [] { return counters(2, 65536, 0, 1, false); }},
    {"equal_but_one_byte_at_each_position",
     [] {
         // 64-byte keys: key p*255 + v - 1 is all zeros except byte p, which is v (1 .. 255).
         key_set s{64, 64 * 255, std::vector<unsigned char>(std::size_t{64} * 64 * 255, 0)};
         for (std::uint32_t p = 0; p < 64; ++p)
             for (std::uint32_t v = 1; v < 256; ++v) s.key(p * 255 + v - 1)[p] = static_cast<unsigned char>(v);
         return s;
     }},
    {"one_bit_set_in_long_zero_keys",
     [] {
         key_set s{128, 1024, std::vector<unsigned char>(std::size_t{128} * 1024, 0)};
         for (std::uint32_t bit = 0; bit < 1024; ++bit)
             s.key(bit)[bit / 8] = static_cast<unsigned char>(1u << (bit % 8));
         return s;
     }},
};

class HostileKeys : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileKeys, BuildsABijection) { EXPECT_TRUE(is_bijection(GetParam().make())); }

// The same sets with their last key repeated at the front: the duplicate must be found, not
// mistaken for a hash collision to retry forever.
TEST_P(HostileKeys, RepeatedKeyIsReported) {
    key_set s = GetParam().make();
    std::memcpy(s.key(0), s.key(s.n - 1), s.key_len);
    const built b = build(s);
    EXPECT_EQ(b.f, nullptr);
    EXPECT_EQ(b.err, EEXIST);
    vesk_destroy(b.f);
}

INSTANTIATE_TEST_SUITE_P(Sets, HostileKeys, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<hostile_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
