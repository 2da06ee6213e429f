// SPDX-License-Identifier: MIT
// How many threads a build starts when asked for 0: one per CPU that the caller may run on, so
// a process confined to a few CPUs (taskset, a container's CPU set) does not start one per core
// of the machine. The threads are counted where they are made: this program's pthread_create()
// and pthread_join() stand in front of the system's, and so in front of std::thread's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk.h"
#include "vesk_hash_map.h"

namespace {

// Threads started and not yet joined, and the most there were at once since the last reset.
std::atomic<int> unjoined{0};
std::atomic<int> peak_unjoined{0};

template <class Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = next_definition<create_fn>("pthread_create");
    const int rc = create(thread, attr, start, arg);
    if (rc == 0) {
        const int now = unjoined.fetch_add(1) + 1;
        for (int seen = peak_unjoined.load(); now > seen && !peak_unjoined.compare_exchange_weak(seen, now);) {
        }
    }
    return rc;
}

extern "C" int pthread_join(pthread_t thread, void** result) {
    using join_fn = int (*)(pthread_t, void**);
    static const auto join = next_definition<join_fn>("pthread_join");
    const int rc = join(thread, result);
    if (rc == 0) unjoined.fetch_sub(1);
    return rc;
}

namespace {

// Confines the calling thread, and so every thread it starts, to the first `cpus` CPUs of its
// mask for the guard's lifetime.
class affinity_guard {
  public:
    explicit affinity_guard(int cpus) {
        EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            CPU_SET(cpu, &fewer);
            ++kept;
        }
        EXPECT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
    }
    ~affinity_guard() { sched_setaffinity(0, sizeof saved_, &saved_); }
    affinity_guard(const affinity_guard&) = delete;
    affinity_guard& operator=(const affinity_guard&) = delete;

  private:
    cpu_set_t saved_;
};

int cpus_available() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Enough keys for several ranges and dozens of partitions, so that every thread asked for
// is started.
std::vector<std::uint64_t> distinct_keys() {
    std::vector<std::uint64_t> keys(300000);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = i * 0x9e3779b97f4a7c15ULL;
    return keys;
}

struct thread_case {
    int cpus;                // in the caller's mask
    std::uint32_t asked;     // vesk_config_set_threads()
    int threads_beside_own;  // started at once beside the caller's
};

class ThreadCount : public testing::TestWithParam<thread_case> {
  protected:
    void SetUp() override {
        if (cpus_available() < GetParam().cpus) GTEST_SKIP() << "needs " << GetParam().cpus << " CPUs";
        peak_unjoined = 0;
    }
};

TEST_P(ThreadCount, LibraryStartsOneThreadPerUsableCpuForZero) {
    const thread_case c = GetParam();
    const std::vector<std::uint64_t> keys = distinct_keys();
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(keys.data(), 8, 0, 8, static_cast<uint32_t>(keys.size()));
    vesk_config_t* cfg = vesk_config_new(src);
    ASSERT_NE(cfg, nullptr);
    vesk_config_set_threads(cfg, c.asked);
    vesk_t* f;
    {
        const affinity_guard confined(c.cpus);
        f = vesk_new(cfg);
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(peak_unjoined.load(), c.threads_beside_own);
    EXPECT_EQ(unjoined.load(), 0);
    vesk_destroy(f);
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
}

TEST_P(ThreadCount, MapRebuildsOnOneThreadPerUsableCpuForZero) {
    const thread_case c = GetParam();
    const std::vector<std::uint64_t> keys = distinct_keys();
    vesk_hash_map<std::uint64_t, std::uint32_t> map;
    map.set_build_threads(c.asked);
    for (const std::uint64_t k : keys) map.insert({k, static_cast<std::uint32_t>(k)});
    peak_unjoined = 0;
    {
        const affinity_guard confined(c.cpus);
        map.pack();
    }
    EXPECT_EQ(peak_unjoined.load(), c.threads_beside_own);
    EXPECT_EQ(map.size(), keys.size());
}

// 0 follows the mask; an explicit count is the caller's choice and is kept under any mask.
INSTANTIATE_TEST_SUITE_P(Masks, ThreadCount,
                         testing::Values(thread_case{1, 0, 0}, thread_case{2, 0, 1}, thread_case{1, 3, 2}),
                         [](const testing::TestParamInfo<thread_case>& info) {
                             return std::to_string(info.param.cpus) + "Cpus" + std::to_string(info.param.asked) +
                                    "Asked";
                         });

}  // namespace
