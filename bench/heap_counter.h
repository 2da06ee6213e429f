// SPDX-License-Identifier: MIT
// heap_counter.h: live and peak heap bytes of the whole process, for the memory figures.
//
// heap_counter.cpp replaces malloc and its relatives with thin forwarders to glibc's own
// allocator that add up malloc_usable_size() of every live block. The library allocates
// through new and malloc alike, so counting at this level sees all of it, including what a
// function keeps after vesk_new() returns and the high-water mark while it builds.
#ifndef VESK_BENCH_HEAP_COUNTER_H
#define VESK_BENCH_HEAP_COUNTER_H

#include <cstdint>

namespace vesk_bench {

// False when the build could not replace malloc (not glibc, or under a sanitizer, which
// brings its own allocator); the figures below are then all zero.
bool heap_counting();

// Bytes in blocks currently allocated.
std::int64_t heap_live();

// The largest heap_live() since the last heap_reset_peak().
std::int64_t heap_peak();
void heap_reset_peak();

}  // namespace vesk_bench

#endif  // VESK_BENCH_HEAP_COUNTER_H
