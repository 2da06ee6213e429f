// SPDX-License-Identifier: MIT
// vesk_huge_pages.h: advice to the kernel on how to back large arrays, shared by the library's
// builder and the container. C++ only, and not part of the C interface.
#ifndef VESK_HUGE_PAGES_H
#define VESK_HUGE_PAGES_H

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vesk::detail {

// The huge pages of x86-64 and most other systems, and the least an array must span to be
// advised onto them (advise_huge_pages()).
constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;
constexpr std::size_t kHugeAdvisedBytes = 2 * kHugePageBytes;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with transparent
// huge pages, where the system offers them on request. Given before the array is first
// touched, it takes most of the page faults out of filling a fresh array (about 500 per GiB
// instead of 260,000) and most of the TLB misses out of random lookups in it. Advice only:
// the contents, and every other page, are untouched, and it fails silently (other systems,
// huge pages turned off, memory that is not anonymous). One system call; nothing for arrays
// of less than 4 MiB, which span too few such pages to matter.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = kHugePageBytes;
    if (bytes < kHugeAdvisedBytes) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (last > first) static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

}  // namespace vesk::detail

#endif  // VESK_HUGE_PAGES_H
