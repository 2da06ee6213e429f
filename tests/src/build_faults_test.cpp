// SPDX-License-Identifier: MIT
// Out of memory inside the threads of a parallel build: vesk_new() returns NULL with ENOMEM, as a
// one-thread build does, having joined every thread and freed everything it took. Replacing
// the global operator new here reaches the library's allocations too.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "vesk.h"

namespace {

// Allocations made on any thread but the test's own, counted while armed; the one numbered
// fail_at throws.
std::atomic<bool> armed{false};
std::atomic<long> off_main_count{0};
std::atomic<long> fail_at{-1};
std::atomic<long> live{0};
thread_local bool on_main_thread = false;

}  // namespace

// Every form that a sanitizer would otherwise supply, so that each block is freed by the
// family that allocated it.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (armed.load() && !on_main_thread && off_main_count.fetch_add(1) == fail_at.load()) throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    live.fetch_add(1);
    return p;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    live.fetch_sub(1);
    std::free(p);
}

void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

TEST(ParallelBuildFaults, AWorkerOutOfMemoryFailsWithEnomemAndLeaksNothing) {
    on_main_thread = true;
    std::vector<std::uint64_t> keys(300000);
    // An odd multiplier is a bijection: distinct keys, spread over all partitions.
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = i * 0x9e3779b97f4a7c15ULL;
    const auto n = static_cast<std::uint32_t>(keys.size());
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(keys.data(), 8, 0, 8, n);
    vesk_config_t* cfg = vesk_config_new(src);
    ASSERT_NE(cfg, nullptr);

    for (const std::uint32_t threads : {2u, 7u}) {
        vesk_config_set_threads(cfg, threads);
        bool built = false;
        long k = 0;
        for (; !built && k < 10000; ++k) {
            SCOPED_TRACE(testing::Message() << threads << " threads, worker allocation " << k << " fails");
            off_main_count = 0;
            fail_at = k;
            const long before = live.load();
            armed = true;
            errno = 0;
            vesk_t* f = vesk_new(cfg);
            const int err = errno;
            armed = false;
            if (f == nullptr) {
                ASSERT_EQ(err, ENOMEM);
                ASSERT_EQ(live.load(), before) << "the failed build left allocations behind";
                continue;
            }
            // Past the last allocation the workers make, the build succeeds, and is whole.
            built = off_main_count.load() <= k;
            std::vector<bool> taken(n);
            for (const std::uint64_t key : keys) {
                const std::uint32_t pos = vesk_search(f, &key, 8);
                ASSERT_LT(pos, n);
                ASSERT_FALSE(taken[pos]);
                taken[pos] = true;
            }
            vesk_destroy(f);
        }
        EXPECT_TRUE(built);
        EXPECT_GT(k, 1) << "the workers made no allocation to fail";
    }
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
}

}  // namespace
