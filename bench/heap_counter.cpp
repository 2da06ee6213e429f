// SPDX-License-Identifier: MIT
#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VESK_BENCH_REPLACE_MALLOC 1
#include <malloc.h>
#endif

namespace {
// Constant-initialized, so allocations made before dynamic initialization starts are counted too.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

#ifdef VESK_BENCH_REPLACE_MALLOC
void note_alloc(void* p) {
    if (p == nullptr) return;
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    // fetch_add returns the value before the addition, so size is added again: with 100 bytes
    // live, a 24-byte block gives now = 124.
    const auto now = live.fetch_add(size, std::memory_order_relaxed) + size;
    auto high = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads high with the current peak, so the loop ends once this thread's
    // value is stored or another thread has recorded one at least as large.
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
}

// Must run before the block is released, because its size is read from the block itself.
void note_free(void* p) {
    if (p != nullptr) live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
#endif
}  // namespace

namespace vesk_bench {
#ifdef VESK_BENCH_REPLACE_MALLOC
bool heap_counting() { return true; }
#else
bool heap_counting() { return false; }
#endif
std::int64_t heap_live() { return live.load(std::memory_order_relaxed); }
std::int64_t heap_peak() { return peak.load(std::memory_order_relaxed); }
// Restarts from the live bytes, not zero, since blocks still held count towards the next peak.
void heap_reset_peak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
}  // namespace vesk_bench

#ifdef VESK_BENCH_REPLACE_MALLOC
// glibc's allocator under its internal names; it documents replacing the public ones.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    note_alloc(p);
    return p;
}

void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    note_alloc(p);
    return p;
}

void* realloc(void* old, std::size_t n) {
    if (old == nullptr) return malloc(n);
    // Handled apart because a null result below is taken as failure, which would leave the old
    // block counted.
    if (n == 0) {
        note_free(old);
        __libc_free(old);
        return nullptr;
    }
    // Read first, since old may no longer be valid after the call.
    const auto old_size = static_cast<std::int64_t>(malloc_usable_size(old));
    void* p = __libc_realloc(old, n);
    // On failure the old block stays allocated, so its bytes stay counted.
    if (p != nullptr) {
        live.fetch_sub(old_size, std::memory_order_relaxed);
        note_alloc(p);
    }
    return p;
}

void free(void* p) {
    note_free(p);
    __libc_free(p);
}

void* memalign(std::size_t alignment, std::size_t n) {
    void* p = __libc_memalign(alignment, n);
    note_alloc(p);
    return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    // Accepts only powers of two: 24 & 23 is 16, so 24 is refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t n) { return memalign(4096, n); }
// Rounds n up to a multiple of 4096: 5000 becomes 8192.
void* pvalloc(std::size_t n) { return memalign(4096, (n + 4095) & ~std::size_t{4095}); }
}
#endif
