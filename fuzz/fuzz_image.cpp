// SPDX-License-Identifier: MIT
// Fuzz target for opening saved functions: the input is taken as an image and opened both
// ways. Whatever the bytes, neither open may read outside them; a function that opens must
// answer every key below its size (0 when empty), save exactly the bytes it was opened from,
// and, if the copying open accepted the image, the borrowed open must accept it too and agree.
// The corpus holds images of small functions, of one-byte pilots (format version 3), of wide
// ones (version 4), of coded ones (version 5) and of line-coded ones (version 6), and of a shard
// and functions joined from shards, with parts back to back (version 8) or on 64-byte
// boundaries (version 9, of one-byte and of line-coded pilots), which the fuzzer damages. The 64-bit calls
// answer below vesk_size64() and agree with each other and, where the positions fit, with the
// 32-bit calls.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "vesk.h"

namespace {

struct function_deleter {
    void operator()(vesk_t* f) const { vesk_destroy(f); }
};
using function_ptr = std::unique_ptr<vesk_t, function_deleter>;

// Keys of the lengths the query treats apart (4, 8, other), from a stream seeded by the input.
constexpr std::uint32_t kProbeLengths[] = {4, 8, 0, 1, 13, 40};
// More than one block of vesk_search_many() (128 keys), so that the batch hashes a block while
// it finishes the one before, with any mix of common and rare keys a damaged image gives.
constexpr int kProbes = 200;

// Every answer of f below its size; with a second function, the same answers from both.
// vesk_search_many() over the same keys, which takes its own path through the arrays, must
// agree with vesk_search().
void check_answers(const vesk_t* f, const vesk_t* same, std::uint64_t seed) {
    const std::uint32_t n = vesk_size(f);
    const std::uint64_t n64 = vesk_size64(f);
    FUZZ_CHECK(n64 > UINT32_MAX ? n == UINT32_MAX : n == n64);
    constexpr std::size_t kKeyBytes = 40;
    std::vector<unsigned char> keys(kProbes * kKeyBytes);
    for (std::size_t j = 0; j < keys.size(); j += 8) {
        const std::uint64_t w = splitmix64(seed);
        std::memcpy(keys.data() + j, &w, 8);
    }
    for (int i = 0; i < kProbes; ++i) {
        const unsigned char* const key = keys.data() + i * kKeyBytes;
        const std::uint32_t len = kProbeLengths[i % (sizeof kProbeLengths / sizeof kProbeLengths[0])];
        const std::uint32_t pos = vesk_search(f, key, len);
        FUZZ_CHECK(n == 0 ? pos == 0 : pos < n);
        if (same != nullptr) FUZZ_CHECK(vesk_search(same, key, len) == pos);
        const std::uint64_t pos64 = vesk_search64(f, key, len);
        FUZZ_CHECK(n64 == 0 ? pos64 == 0 : pos64 < n64);
        FUZZ_CHECK(n64 > UINT32_MAX ? pos == UINT32_MAX : pos == pos64);
    }
    for (const std::uint32_t len : kProbeLengths) {
        std::vector<std::uint32_t> many(kProbes);
        vesk_search_many(f, keys.data(), kKeyBytes, len, kProbes, many.data());
        for (int i = 0; i < kProbes; ++i) FUZZ_CHECK(many[i] == vesk_search(f, keys.data() + i * kKeyBytes, len));
        std::vector<std::uint64_t> many64(kProbes);
        vesk_search_many64(f, keys.data(), kKeyBytes, len, kProbes, many64.data());
        for (int i = 0; i < kProbes; ++i) FUZZ_CHECK(many64[i] == vesk_search64(f, keys.data() + i * kKeyBytes, len));
    }
}

// What f saves is what it was opened from.
void check_saves(const vesk_t* f, const std::uint8_t* image, std::size_t size) {
    FUZZ_CHECK(vesk_serialized_size(f) == size);
    std::vector<std::uint8_t> out(size);
    FUZZ_CHECK(vesk_serialize(f, out.data(), out.size()) == size);
    FUZZ_CHECK(std::memcmp(out.data(), image, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A borrowed image must be 8-byte aligned; a block of exactly its size lets the address
    // sanitizer see any read past its end.
    const std::unique_ptr<std::uint64_t[]> words(new std::uint64_t[size == 0 ? 1 : (size + 7) / 8]);
    auto* const image = reinterpret_cast<std::uint8_t*>(words.get());
    if (size != 0) std::memcpy(image, data, size);
    std::uint64_t seed = size;
    for (std::size_t i = 0; i < size && i < 64; ++i) seed = seed * 31 + data[i];

    const function_ptr copied(vesk_deserialize(data, size, 0));
    const function_ptr borrowed(vesk_deserialize(image, size, VESK_BORROW));
    if (copied != nullptr) {
        FUZZ_CHECK(borrowed != nullptr);
        check_answers(copied.get(), borrowed.get(), seed);
        check_saves(copied.get(), data, size);
    }
    if (borrowed != nullptr) {
        check_answers(borrowed.get(), nullptr, seed);
        check_saves(borrowed.get(), data, size);
    }
    return 0;
}
