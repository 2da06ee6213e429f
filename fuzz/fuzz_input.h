// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: reading structured choices out of raw fuzzer bytes, and
// reporting a broken property in a way both libFuzzer and the plain replay notice.
#ifndef VESK_FUZZ_INPUT_H
#define VESK_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// abort() rather than an exception: a target must not be able to swallow its own failure,
// and libFuzzer saves the input of any abort as a crash artifact.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Reads past the end yield zeros, so every byte string decodes to some valid case and the
// fuzzer never wastes executions on rejected inputs.
class byte_reader {
  public:
    byte_reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

    bool empty() const { return left_ == 0; }

    std::uint8_t u8() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }
    std::uint64_t u64() { return u32() | (std::uint64_t{u32()} << 32); }

    // Copies up to len bytes into out and returns how many there were.
    std::size_t take(std::uint8_t* out, std::size_t len) {
        const std::size_t n = len < left_ ? len : left_;
        if (n != 0) std::memcpy(out, p_, n);
        p_ += n;
        left_ -= n;
        return n;
    }

  private:
    const std::uint8_t* p_;
    std::size_t left_;
};

// A cheap, well-mixed stream for expanding a few input bytes into many key bytes.
inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

#endif  // VESK_FUZZ_INPUT_H
