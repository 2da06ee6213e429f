// SPDX-License-Identifier: MIT
// spill.h: a build within a memory limit, by shards whose hashes wait on disk.
//
// One pass over the source routes each key by shard_of() and writes its hash, under the first
// seed of a build, to a scratch file; then each shard is built from its hashes alone, one after
// another on the build's threads, and the shards are joined. A shard whose build needs its keys
// (another seed, or the search for equal keys) reads the source once more for them. A shard's
// function does not depend on the order of its keys, so the result is the join of the shards
// built by vesk_config_set_shard() from the same keys.
#ifndef VESK_DETAIL_SPILL_H
#define VESK_DETAIL_SPILL_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "detail/builder.h"
#include "detail/function.h"
#include "vesk_types.h"

namespace vesk::detail {

// The memory a build takes per key beyond its keys (9.5 bytes, rounded up), which decides
// whether a build must spill.
constexpr std::uint64_t kBuildBytesPerKey = 10;
// The most keys a spilled shard holds, and the bytes per key of the limit a shard's build may
// take: its hashes read back, the build's own 9.5 bytes, and room for the write buffers and images.
constexpr std::uint64_t kMaxSpillShardKeys = std::uint64_t{1} << 23;
constexpr std::uint64_t kSpillBytesPerKey = 32;
constexpr std::uint64_t kMinSpillShardKeys = 4096;

inline bool needs_spill(std::uint64_t n, std::uint64_t limit) {
    return limit != 0 && (n > UINT32_MAX || n > limit / kBuildBytesPerKey);
}

// The shard count of a spilled build of n keys under limit bytes.
inline std::uint64_t spill_shards(std::uint64_t n, std::uint64_t limit) {
    const std::uint64_t per = std::clamp(limit / kSpillBytesPerKey, kMinSpillShardKeys, kMaxSpillShardKeys);
    return std::max<std::uint64_t>(1, (n + per - 1) / per);
}

struct spill_settings {
    std::uint64_t memory_limit;
    std::string scratch_dir;  // empty for $TMPDIR, or /tmp without it
    build_params params;
};

// A build's outcome and, when the system refused a scratch file's creation, write or read, its
// errno (0 otherwise).
struct spill_result {
    build_result result;
    int error;
};

// Fills out with the join of the shards of the n keys of source. Throws std::bad_alloc.
spill_result spilled_build(const vesk_io_adapter_t& source, std::uint64_t n, const spill_settings& settings,
                           vesk_s& out, std::vector<unsigned char>* equal_key);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_SPILL_H
