// SPDX-License-Identifier: MIT
// shard_scale_tool: the two helpers of `bench/vesk-bench scale`.
//
//   shard_scale_tool records N FILE   writes N random 8-byte records (distinct: a bijection of
//                                     the index) to FILE
//   shard_scale_tool open FILE [RUNS] maps FILE, opens it with VESK_BORROW RUNS times (default
//                                     1000) and prints the best and the median open time in us,
//                                     the key count and one lookup's answer
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vesk.h"

namespace {

// Each step can be undone modulo 2^64: the xor with a right shift, and the product with an odd
// constant. Distinct indices therefore give distinct keys, with no check for duplicates.
std::uint64_t mix64(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

int records(std::uint64_t n, const char* path) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    std::vector<std::uint64_t> block(1 << 20);
    // The loop header has no step, as i advances by the count just written. With n = 1048581 the
    // first block holds 1048576 records and the second 5; n = 0 leaves an empty file.
    for (std::uint64_t i = 0; i < n;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), n - i));
        for (std::size_t j = 0; j < count; ++j) block[j] = mix64(i + j);
        if (std::fwrite(block.data(), 8, count, out) != count) {
            std::perror(path);
            return 1;
        }
        i += count;
    }
    // Buffered bytes may reach the file only at the close, so a failure here has to fail the
    // command too.
    return std::fclose(out) == 0 ? 0 : 1;
}

int open_image(const char* path, int runs) {
    const int fd = ::open(path, O_RDONLY);
    struct stat st;
    // The order matters: a failed open skips fstat, so errno still holds the reason that perror
    // prints.
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(path);
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // Every function opened below borrows these bytes, so the mapping stays until the last one is
    // destroyed.
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    std::vector<double> us;
    std::uint64_t keys = 0, answer = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        vesk_t* f = vesk_deserialize(map, size, VESK_BORROW);
        // The clock stops before the null check, the lookup and the destroy, leaving the open
        // alone in the figure.
        const auto end = std::chrono::steady_clock::now();
        if (f == nullptr) {
            std::perror("vesk_deserialize");
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        keys = vesk_size64(f);
        // This recomputes the record that records() writes at index 12345, so a file from it holds
        // this key only if N is above 12345.
        const std::uint64_t key = mix64(12345);
        answer = vesk_search64(f, &key, 8);
        vesk_destroy(f);
    }
    // Sorting puts the best time first and the median at size / 2: index 500 for 1000 runs, the
    // upper of the two middle values.
    std::sort(us.begin(), us.end());
    std::printf("borrowed open of %zu bytes, %llu keys: best %.1f us, median %.1f us (%d runs); key 12345 at %llu\n",
                size, static_cast<unsigned long long>(keys), us.front(), us[us.size() / 2], runs,
                static_cast<unsigned long long>(answer));
    munmap(map, size);
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "records") == 0) return records(std::strtoull(argv[2], nullptr, 10), argv[3]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "open") == 0) {
        return open_image(argv[2], argc == 4 ? std::atoi(argv[3]) : 1000);
    }
    std::fprintf(stderr, "usage: shard_scale_tool records N FILE | open FILE [RUNS]\n");
    return 2;
}
