// SPDX-License-Identifier: MIT
// workers.h: running the independent tasks of a build on several threads.
#ifndef VESK_DETAIL_WORKERS_H
#define VESK_DETAIL_WORKERS_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vesk::detail {

// The most threads one build starts: beyond the cores they only cost stacks, and a count from a
// caller's arithmetic gone wrong must not start a thread per partition.
constexpr std::uint32_t kMaxThreads = 256;

// The CPUs the calling thread may run on, as nproc counts them: a process confined by taskset
// or a container's CPU set gains nothing from threads beyond those. Where the affinity mask
// cannot be read, every online core.
inline std::uint32_t usable_cpus() {
#if defined(__linux__)
    // The mask is as wide as the kernel's CPU count, which may pass CPU_SETSIZE: grow until it fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        const bool too_narrow = !read && errno == EINVAL;
        CPU_FREE(set);
        if (count > 0) return static_cast<std::uint32_t>(count);
        if (!too_narrow) break;
    }
#endif
    return std::thread::hardware_concurrency();
}

// The thread count a build asks for: 0 means one per CPU this thread may run on.
inline std::uint32_t resolve_threads(std::uint32_t threads) {
    if (threads == 0) threads = usable_cpus();
    return std::clamp(threads, 1u, kMaxThreads);
}

// Runs task(worker, i) for i = 0 .. count-1 on up to `threads` workers, numbered 0 .. workers-1
// (the calling thread is worker 0), each taking the lowest index not yet taken, so a worker's
// scratch can be indexed by its number. A task returns false to stop the tasks not yet taken.
// Once every thread is joined, returns the lowest index whose task returned false, or count;
// or, if a task threw at a lower index, rethrows the exception of the lowest one. Indices are taken in
// order, so every index below a failing one has run: the outcome is the one a single thread
// would meet first, whatever the interleaving. A thread the system will not start is done
// without; its tasks go to the others.
template <class Task>
std::uint32_t run_tasks(std::uint32_t threads, std::uint32_t count, Task task) {
    std::atomic<std::uint32_t> next{0};
    std::atomic<std::uint32_t> first_stop{count};
    std::atomic<bool> stop{false};
    std::mutex error_lock;
    std::exception_ptr error;
    std::uint32_t error_at = count;

    auto work = [&](std::uint32_t worker) {
        for (std::uint32_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
            try {
                if (task(worker, i)) continue;
                for (std::uint32_t seen = first_stop.load(); i < seen && !first_stop.compare_exchange_weak(seen, i);) {
                }
            } catch (...) {
                const std::lock_guard<std::mutex> hold(error_lock);
                if (i < error_at) {
                    error_at = i;
                    error = std::current_exception();
                }
            }
            stop.store(true, std::memory_order_relaxed);
        }
    };

    const std::uint32_t workers = std::min(threads, count);
    std::vector<std::thread> pool;
    try {
        pool.reserve(workers > 0 ? workers - 1 : 0);
        for (std::uint32_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    work(0);
    for (std::thread& t : pool) t.join();
    if (error && error_at < first_stop.load()) std::rethrow_exception(error);
    return first_stop.load();
}

}  // namespace vesk::detail

#endif  // VESK_DETAIL_WORKERS_H
