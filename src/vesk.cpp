// SPDX-License-Identifier: MIT
// vesk.cpp: the C interface. Validates arguments, turns build results and exceptions into
// errno values, and keeps every C++ exception on this side of the boundary.
#include "vesk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "detail/builder.h"
#include "detail/file_reader.h"
#include "detail/function.h"
#include "detail/join.h"
#include "detail/readers.h"
#include "detail/shard.h"
#include "detail/spill.h"

// What the caller asked of a build, held until vesk_new() reads it. The setters store values
// unchecked and return nothing, so a bad algorithm, tradeoff or shard shows up as EINVAL from
// vesk_new(). The source stays the caller's: destroying the configuration deletes this struct
// alone.
struct vesk_config_s {
    vesk_io_adapter_t* source;
    int algo;  // as given: an unknown value must survive until vesk_new() refuses it
    std::uint32_t threads;
    int tradeoff;  // likewise
    void (*duplicate_report)(void* ctx, const void* key, uint32_t keylen);
    void* duplicate_report_ctx;
    // A flag of its own, since shard and shards cannot say "not set": a configuration given shard
    // 0 of 0 must be refused by vesk_new() (0 >= 0), not built as a whole function.
    bool sharded = false;
    std::uint32_t shard = 0, shards = 0;
    // 0 means no limit, since needs_spill() is false for it.
    std::uint64_t memory_limit = 0;
    const char* scratch_dir = nullptr;  // the caller's, read by vesk_new()
};

extern "C" {

unsigned vesk_version(void) { return VESK_VERSION_NUMBER; }

vesk_io_adapter_t* vesk_io_struct_vector_adapter(const void* vector, uint32_t struct_size, uint32_t key_offset,
                                                 uint32_t key_len, uint32_t nkeys) {
    using namespace vesk::detail;
    // The sum is taken in 64 bits because it can wrap in 32: an offset of 4294967295 with a length
    // of 2 would wrap to 1 and pass, where here it is 4294967297 and refused. A null vector is
    // accepted only with no records.
    if ((vector == nullptr && nkeys > 0) || key_len == 0 || uint64_t{key_offset} + key_len > uint64_t{struct_size}) {
        errno = EINVAL;
        return nullptr;
    }
    vesk_io_adapter_t* a = owned_adapter<record_source>::make(
        record_source{static_cast<const unsigned char*>(vector), struct_size, key_offset, key_len, nkeys});
    if (a == nullptr) errno = ENOMEM;
    return a;
}

void vesk_io_struct_vector_adapter_destroy(vesk_io_adapter_t* source) {
    vesk::detail::owned_adapter<vesk::detail::record_source>::destroy(source);
}

vesk_io_adapter_t* vesk_io_file_adapter(const char* path, uint32_t record_size, uint32_t key_offset, uint32_t key_len) {
    return vesk::detail::make_file_adapter(path, record_size, key_offset, key_len);
}

void vesk_io_file_adapter_destroy(vesk_io_adapter_t* source) { vesk::detail::destroy_file_adapter(source); }

vesk_io_adapter_t* vesk_io_strings_adapter(const char* const* keys, const uint32_t* lens, uint32_t nkeys) {
    using namespace vesk::detail;
    bool valid = keys != nullptr || nkeys == 0;
    // Stops at the first bad key. With lengths given, a null key is allowed if its length is 0;
    // without them each key is measured by strlen(), so it must be a non-null, terminated string
    // whose length fits 32 bits.
    for (uint32_t i = 0; valid && i < nkeys; ++i) {
        valid = lens != nullptr ? keys[i] != nullptr || lens[i] == 0
                                : keys[i] != nullptr && std::strlen(keys[i]) <= UINT32_MAX;
    }
    if (!valid) {
        errno = EINVAL;
        return nullptr;
    }
    vesk_io_adapter_t* a = owned_adapter<strings_source>::make(strings_source{keys, lens, nkeys});
    if (a == nullptr) errno = ENOMEM;
    return a;
}

void vesk_io_strings_adapter_destroy(vesk_io_adapter_t* source) {
    vesk::detail::owned_adapter<vesk::detail::strings_source>::destroy(source);
}

vesk_config_t* vesk_config_new(vesk_io_adapter_t* source) {
    if (source == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The initializers cover the first six members in order; the rest take their defaults, so a
    // new configuration builds one whole function on one thread with no memory limit. A member
    // added among the first six must be added here too.
    auto* c = new (std::nothrow) vesk_config_s{source, VESK_CHD, 1, VESK_BALANCED, nullptr, nullptr};
    if (c == nullptr) errno = ENOMEM;
    return c;
}

void vesk_config_set_algo(vesk_config_t* config, vesk_algo_t algo) {
    if (config != nullptr) config->algo = static_cast<int>(algo);
}

void vesk_config_set_threads(vesk_config_t* config, uint32_t threads) {
    if (config != nullptr) config->threads = threads;
}

void vesk_config_set_tradeoff(vesk_config_t* config, vesk_tradeoff_t tradeoff) {
    if (config != nullptr) config->tradeoff = static_cast<int>(tradeoff);
}

void vesk_config_set_duplicate_report(vesk_config_t* config,
                                      void (*report)(void* ctx, const void* key, uint32_t keylen), void* ctx) {
    if (config == nullptr) return;
    config->duplicate_report = report;
    config->duplicate_report_ctx = ctx;
}

// Shards count from 0, so with 4 shards the valid numbers are 0 to 3; vesk_new() checks this. Once
// called, the configuration stays sharded, and its build runs in memory whatever the memory limit.
void vesk_config_set_shard(vesk_config_t* config, uint32_t shard, uint32_t shards) {
    if (config == nullptr) return;
    config->sharded = true;
    config->shard = shard;
    config->shards = shards;
}

// Compared with 10 bytes per key: a limit of 1000000 lets 100000 keys build in memory, and one key
// more makes vesk_new() spill to scratch files.
void vesk_config_set_memory_limit(vesk_config_t* config, uint64_t bytes) {
    if (config != nullptr) config->memory_limit = bytes;
}

// Keeps the pointer, not the text, so the string must stay valid until vesk_new() has run. Null is
// passed on as an empty name, which selects the default directory.
void vesk_config_set_scratch_dir(vesk_config_t* config, const char* dir) {
    if (config != nullptr) config->scratch_dir = dir;
}

void vesk_config_destroy(vesk_config_t* config) { delete config; }

}  // extern "C"

namespace {

// The build of a function in memory: the whole, or the shard the configuration names.
vesk::detail::build_result build_in_memory(const vesk_config_t& config, const vesk::detail::build_params& params,
                                           vesk_s& out, std::vector<unsigned char>& equal_key) {
    using namespace vesk::detail;
    if (key_count(*config.source) > VESK_MAX_KEYS) return build_result::too_large;
    const auto reader = make_reader(*config.source);
    if (!reader) return build_result::malformed;
    // A key routed to the wrong shard is caught here, before the build, rather than as a wrong
    // position after the join.
    if (config.sharded &&
        check_routing(*reader, config.source->nkeys, config.shard, config.shards) != key_reader::status::ok) {
        return build_result::malformed;
    }
    // A shard is built into this temporary first, then its image is wrapped in out as the single
    // part of a container that records which shard of how many it is. A whole function is built
    // straight into out.
    vesk_s whole;
    const build_result r = build(*reader, config.source->nkeys, config.sharded ? whole : out, params, &equal_key);
    if (r == build_result::ok && config.sharded) {
        const part_image image = inner_image(whole);
        make_container(&image, 1, config.shards, config.shard, out);
    }
    return r;
}

}  // namespace

extern "C" {

vesk_t* vesk_new(vesk_config_t* config) {
    using namespace vesk::detail;
    build_params params;
    // The null test must come first, as the others read through config. params_for_tradeoff() both
    // judges the tradeoff and fills params, so it has to succeed before params is used.
    if (config == nullptr || config->algo != VESK_CHD || config->source == nullptr ||
        !params_for_tradeoff(config->tradeoff, params) || (config->sharded && config->shard >= config->shards)) {
        errno = EINVAL;
        return nullptr;
    }
    params.threads = config->threads;
    file_state* const file = file_of(*config->source);
    // The source can serve several builds; an error left by an earlier one must not be reported as
    // this one's.
    if (file != nullptr) file->error.store(0);
    try {
        auto f = std::make_unique<vesk_s>();
        std::vector<unsigned char> equal_key;
        const std::uint64_t n = key_count(*config->source);
        spill_result r{build_result::ok, 0};
        // Only a whole function may spill; a configured shard takes the in-memory path.
        if (!config->sharded && needs_spill(n, config->memory_limit)) {
            r = spilled_build(*config->source, n,
                              {config->memory_limit, config->scratch_dir == nullptr ? "" : config->scratch_dir, params},
                              *f, &equal_key);
        } else {
            r.result = build_in_memory(*config, params, *f, equal_key);
        }
        // What the system said, of the scratch files or the key file, outranks what it caused.
        if (r.error == 0 && file != nullptr) r.error = file->error.load();
        // Success is tested before the recorded error, which serves only to explain a failure. On
        // every failing path f still owns the unfinished function and frees it.
        if (r.result == build_result::ok) return f.release();
        if (r.error != 0) {
            errno = r.error;
            return nullptr;
        }
        switch (r.result) {
            case build_result::ok: break;
            case build_result::duplicate:
                // The report may set errno itself; EEXIST is set after it. An empty key still
                // gets a pointer that may be read, as the caller's own keys would.
                if (config->duplicate_report != nullptr) {
                    // The key bytes live in equal_key, a local of this call, so the pointer is
                    // good only until the report returns; a report that wants the key later must
                    // copy it.
                    config->duplicate_report(config->duplicate_report_ctx,
                                             equal_key.empty() ? static_cast<const void*>("") : equal_key.data(),
                                             static_cast<uint32_t>(equal_key.size()));
                }
                errno = EEXIST;
                break;
            case build_result::too_large: errno = ENOMEM; break;
            case build_result::malformed:
            case build_result::exhausted: errno = EINVAL; break;
        }
        return nullptr;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (const std::length_error&) {
        // A container asked for more elements than it can ever hold throws this instead of
        // bad_alloc; both are reported as lack of memory.
        errno = ENOMEM;
    } catch (...) {
        errno = EINVAL;
    }
    return nullptr;
}

uint32_t vesk_search(const vesk_t* f, const void* key, uint32_t keylen) {
    if (f == nullptr) return 0;
    return f->search(key, keylen);
}

void vesk_search_many(const vesk_t* f, const void* keys, size_t stride, uint32_t keylen, size_t n,
                      uint32_t* positions) {
    if (f == nullptr) {
        // Every position is written even without a function, matching what vesk_search() returns
        // for null.
        std::fill_n(positions, n, 0u);
        return;
    }
    f->search_many(static_cast<const unsigned char*>(keys), stride, keylen, n, positions);
}

void vesk_search_strings(const vesk_t* f, const char* const* keys, const uint32_t* lens, size_t n,
                         uint32_t* positions) {
    if (f == nullptr) {
        std::fill_n(positions, n, 0u);
        return;
    }
    f->search_strings(keys, lens, n, positions);
}

uint32_t vesk_size(const vesk_t* f) { return f == nullptr ? 0 : f->n; }

uint32_t vesk_shard_of(const void* key, uint32_t keylen, uint32_t shards) {
    return vesk::detail::shard_of(key, keylen, shards);
}

// For a joined function the count is the total over its parts; otherwise it is n, widened.
uint64_t vesk_size64(const vesk_t* f) {
    if (f == nullptr) return 0;
    return f->joined != nullptr ? f->joined->total() : f->n;
}

uint64_t vesk_search64(const vesk_t* f, const void* key, uint32_t keylen) {
    if (f == nullptr) return 0;
    return f->joined != nullptr ? f->joined->search(key, keylen) : f->search(key, keylen);
}

void vesk_search_many64(const vesk_t* f, const void* keys, size_t stride, uint32_t keylen, size_t n,
                        uint64_t* positions) {
    if (f == nullptr) {
        std::fill_n(positions, n, uint64_t{0});
        return;
    }
    const auto* const first = static_cast<const unsigned char*>(keys);
    if (f->joined != nullptr) return f->joined->search_many(first, stride, keylen, n, positions);
    // Through the 32-bit batch, a chunk at a time, so that it keeps its overlapped reads.
    constexpr size_t kChunk = 256;
    uint32_t narrow[kChunk];
    // The last chunk may be short: 600 keys go as 256, 256 and 88. Each chunk's 32-bit positions
    // are widened as they are copied out.
    for (size_t start = 0; start < n; start += kChunk) {
        const size_t count = std::min(kChunk, n - start);
        // The stride is in bytes, so with a stride of 16 the second chunk starts 4096 bytes in.
        // Null keys are handed on as null, with no offset added to them.
        f->search_many(first == nullptr ? nullptr : first + start * stride, stride, keylen, count, narrow);
        std::copy_n(narrow, count, positions + start);
    }
}

vesk_t* vesk_join(const vesk_t* const* parts, uint32_t count) {
    using namespace vesk::detail;
    try {
        auto f = std::make_unique<vesk_s>();
        switch (join(parts, count, *f)) {
            case join_result::ok: return f.release();
            case join_result::invalid: errno = EINVAL; break;
            case join_result::too_large: errno = ENOMEM; break;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (const std::length_error&) {
        errno = ENOMEM;
    }
    return nullptr;
}

size_t vesk_serialized_size(const vesk_t* f) { return f == nullptr ? 0 : f->image_size; }

// Returns the bytes written, or 0 with errno set and buf untouched. A buffer larger than
// vesk_serialized_size() is fine; the bytes past the image are left alone.
size_t vesk_serialize(const vesk_t* f, void* buf, size_t size) {
    if (f == nullptr || buf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (size < f->image_size) {
        errno = ERANGE;
        return 0;
    }
    std::memcpy(buf, f->image, f->image_size);
    return f->image_size;
}

vesk_t* vesk_deserialize(const void* buf, size_t size, unsigned flags) {
    const bool borrow = (flags & VESK_BORROW) != 0;
    // Unknown flag bits are refused, not ignored. The 8-byte alignment is demanded only when
    // borrowing: a buffer at address 4100 is refused with VESK_BORROW and accepted without it.
    if (buf == nullptr || (flags & ~unsigned{VESK_BORROW}) != 0 ||
        (borrow && reinterpret_cast<std::uintptr_t>(buf) % 8 != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        auto f = std::make_unique<vesk_s>();
        const auto* const bytes = static_cast<const unsigned char*>(buf);
        // A container and a plain function image have different readers, so the bytes are told
        // apart before either opens them.
        if (!(vesk::detail::is_container(bytes, size) ? vesk::detail::open_container(*f, bytes, size, borrow)
                                                      : f->open(bytes, size, borrow))) {
            errno = EINVAL;
            return nullptr;
        }
        return f.release();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    return nullptr;
}

// Takes what vesk_new(), vesk_join() or vesk_deserialize() returned; null does nothing.
void vesk_destroy(vesk_t* f) { delete f; }

}  // extern "C"
