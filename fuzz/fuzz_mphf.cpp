// SPDX-License-Identifier: MIT
// Fuzz target for the C interface: builds a function under every setting over a key set decoded
// from the input, on a thread count the input picks, and checks what the header promises, its
// saved image included. Equal keys must make vesk_new() fail with EEXIST and
// nothing else may; a built function must be a bijection from the keys onto 0 .. n-1; any other byte string, of any
// length, must land below n.
//
// Input layout (missing bytes read as zero):
//   u16 key length (1 .. kMaxKeyLen), u8 bytes before the key, u8 bytes after it,
//   u8 flags, u64 seed for the probes, then key-making commands until the input ends.
// The commands grow the key set from earlier keys, so that near-duplicates, shared prefixes
// and exact duplicates, the cases a perfect-hash construction gets wrong, are easy to reach.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "detail/settings.h"
#include "fuzz_input.h"
#include "vesk.h"

namespace {

constexpr std::uint32_t kMaxKeyLen = 300;
// Large sets cost time per execution and find little that small ones miss; sizes in the
// millions are the scale runs' business.
constexpr std::size_t kMaxKeys = 2048;

enum flag : std::uint8_t {
    flag_determinism = 1u << 0,  // build a second time over records padded differently
    flag_big_endian = 1u << 1,   // counters in runs of keys are written most significant first
    flag_argument_errors = 1u << 2,
};

using key_bytes = std::string;

// Writes value's low bytes into key at pos, as far as the key reaches: a counter wider than the
// room left wraps around, which is how short keys come to repeat.
void put_counter(key_bytes& key, std::size_t pos, std::uint64_t value, bool big_endian) {
    const std::size_t width = std::min<std::size_t>(8, key.size() - pos);
    for (std::size_t i = 0; i < width; ++i) {
        const unsigned shift = 8 * static_cast<unsigned>(big_endian ? width - 1 - i : i);
        key[pos + i] = static_cast<char>(value >> shift);
    }
}

std::vector<key_bytes> decode_keys(byte_reader& in, std::uint32_t key_len, bool big_endian) {
    std::vector<key_bytes> keys;
    const key_bytes zeros(key_len, 0);
    auto pick = [&](std::uint16_t idx) -> const key_bytes& { return keys.empty() ? zeros : keys[idx % keys.size()]; };
    while (!in.empty() && keys.size() < kMaxKeys) {
        const std::uint8_t cmd = in.u8();
        switch (cmd % 4) {
            case 0:  // an exact copy of an earlier key
                keys.push_back(pick(in.u16()));
                break;
            case 1: {  // an earlier key with a few bytes overwritten, wrapping round the key
                key_bytes key = pick(in.u16());
                const std::size_t pos = in.u16() % key_len;
                const std::size_t count = (cmd >> 2) + 1u;
                for (std::size_t i = 0; i < count; ++i) key[(pos + i) % key_len] = static_cast<char>(in.u8());
                keys.push_back(std::move(key));
                break;
            }
            case 2: {  // a run of keys equal but for a counter: sequential or strided
                const key_bytes base = keys.empty() ? zeros : keys.back();
                const std::size_t pos = in.u16() % key_len;
                const std::uint64_t start = in.u32();
                const std::uint64_t stride = std::uint64_t{in.u16()} + 1;
                const std::size_t run = std::size_t{in.u8()} + 1;
                for (std::size_t i = 0; i < run && keys.size() < kMaxKeys; ++i) {
                    key_bytes key = base;
                    put_counter(key, pos, start + i * stride, big_endian);
                    keys.push_back(std::move(key));
                }
                break;
            }
            default: {  // keys of random bytes, from a seed in the input
                std::uint64_t state = in.u64();
                const std::size_t run = (cmd >> 2) + 1u;
                for (std::size_t i = 0; i < run && keys.size() < kMaxKeys; ++i) {
                    key_bytes key(key_len, 0);
                    for (std::size_t j = 0; j < key_len; j += 8) {
                        put_counter(key, j, splitmix64(state), false);
                    }
                    keys.push_back(std::move(key));
                }
                break;
            }
        }
    }
    return keys;
}

struct geometry {
    std::uint32_t key_len;
    std::uint32_t key_offset;
    std::uint32_t record_size;
};

// Lays the keys out as records; the bytes around each key differ from record to record, so a
// library that read outside the key would see equal keys as different ones.
std::vector<std::uint8_t> make_records(const std::vector<key_bytes>& keys, const geometry& g, std::uint8_t fill) {
    std::vector<std::uint8_t> recs(keys.size() * g.record_size);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::uint8_t* rec = recs.data() + i * g.record_size;
        for (std::uint32_t j = 0; j < g.record_size; ++j) {
            rec[j] = static_cast<std::uint8_t>(fill + 131 * i + 7 * j);
        }
        std::memcpy(rec + g.key_offset, keys[i].data(), g.key_len);
    }
    return recs;
}

// How one build is asked for.
struct build_request {
    vesk_tradeoff_t tradeoff;
    std::uint32_t threads;
};

// Builds over the records; returns the function (or null) and errno as vesk_new left it.
vesk_t* build(const std::vector<std::uint8_t>& recs, const geometry& g, std::size_t n, build_request r, int& err) {
    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(n == 0 ? nullptr : recs.data(), g.record_size, g.key_offset,
                                                           g.key_len, static_cast<std::uint32_t>(n));
    FUZZ_CHECK(src != nullptr);
    FUZZ_CHECK(src->nkeys == n);
    vesk_config_t* cfg = vesk_config_new(src);
    FUZZ_CHECK(cfg != nullptr);
    vesk_config_set_algo(cfg, VESK_CHD);
    vesk_config_set_tradeoff(cfg, r.tradeoff);
    vesk_config_set_threads(cfg, r.threads);
    errno = 0;
    vesk_t* f = vesk_new(cfg);
    err = errno;
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    return f;
}

// Searches from a buffer of exactly len bytes, so that AddressSanitizer sees any read beyond.
std::uint32_t search_exact(const vesk_t* f, const void* key, std::size_t len) {
    const auto* bytes = static_cast<const std::uint8_t*>(key);
    std::vector<std::uint8_t> copy(bytes, bytes + len);
    copy.shrink_to_fit();
    // A zero-length key still gets a real address: the interface never promises to accept null.
    static const std::uint8_t nothing = 0;
    return vesk_search(f, len == 0 ? &nothing : copy.data(), static_cast<std::uint32_t>(len));
}

// A built function's image opens, by copy and in place, to a function with the same positions
// (the copying open checks the image in full, so every fuzzed build's image is checked too).
void check_image_round_trip(const vesk_t* f, const std::vector<std::string>& keys, std::uint32_t key_len,
                            const std::vector<std::uint32_t>& position) {
    std::vector<std::uint64_t> image((vesk_serialized_size(f) + 7) / 8);
    const std::size_t size = vesk_serialize(f, image.data(), image.size() * 8);
    FUZZ_CHECK(size == vesk_serialized_size(f));
    for (const unsigned flags : {0u, unsigned{VESK_BORROW}}) {
        vesk_t* const opened = vesk_deserialize(image.data(), size, flags);
        FUZZ_CHECK(opened != nullptr);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            FUZZ_CHECK(search_exact(opened, keys[i].data(), key_len) == position[i]);
        }
        vesk_destroy(opened);
    }
}

// Every way of handing the library an impossible request must fail cleanly with EINVAL.
void check_argument_errors(std::uint32_t key_len, std::uint32_t key_offset, std::uint8_t variant) {
    const std::uint8_t rec[4] = {1, 2, 3, 4};
    struct bad {
        const void* vector;
        std::uint32_t struct_size, key_offset, key_len, nkeys;
    };
    const bad cases[] = {
        {rec, key_offset + key_len - 1, key_offset, key_len, 1},  // key overhangs its record
        {rec, 4, 0, 0, 1},                                        // empty key
        {nullptr, 4, 0, 4, 1u + variant},                         // no records but some keys
        // offset + len wraps round 32 bits to a small number that fits the record
        {rec, 4, UINT32_MAX - variant % 4u, 2u + variant % 4u, 1},
        {rec, 4, 1, UINT32_MAX, 1},
    };
    for (const bad& c : cases) {
        errno = 0;
        FUZZ_CHECK(vesk_io_struct_vector_adapter(c.vector, c.struct_size, c.key_offset, c.key_len, c.nkeys) == nullptr);
        FUZZ_CHECK(errno == EINVAL);
    }
    errno = 0;
    FUZZ_CHECK(vesk_config_new(nullptr) == nullptr && errno == EINVAL);
    errno = 0;
    FUZZ_CHECK(vesk_new(nullptr) == nullptr && errno == EINVAL);

    vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(rec, 4, 0, 4, 1);
    FUZZ_CHECK(src != nullptr);
    vesk_config_t* cfg = vesk_config_new(src);
    FUZZ_CHECK(cfg != nullptr);
    vesk_config_set_algo(cfg, static_cast<vesk_algo_t>(variant % 8));  // reserved values
    errno = 0;
    FUZZ_CHECK(vesk_new(cfg) == nullptr && errno == EINVAL);
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);

    FUZZ_CHECK(vesk_search(nullptr, rec, 4) == 0);
    FUZZ_CHECK(vesk_size(nullptr) == 0);
    vesk_destroy(nullptr);
    vesk_config_destroy(nullptr);
    vesk_config_set_algo(nullptr, VESK_CHD);
    vesk_io_struct_vector_adapter_destroy(nullptr);
}

// Builds under request over recs, which hold keys as g lays them out, and checks the function: equal
// keys refused with EEXIST, otherwise a bijection onto 0 .. n-1 whose image round-trips, other
// keys below n, and with flag_determinism the same positions from records padded differently.
void check_build(const std::vector<key_bytes>& keys, const geometry& g, const std::vector<std::uint8_t>& recs,
                 std::uint8_t flags, build_request request, bool has_duplicate, std::uint64_t probe_state) {
    const std::size_t n = keys.size();
    int err = 0;
    vesk_t* f = build(recs, g, n, request, err);
    if (has_duplicate) {
        FUZZ_CHECK(f == nullptr);
        FUZZ_CHECK(err == EEXIST);
        return;
    }
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(vesk_size(f) == n);

    std::vector<std::uint32_t> position(n);
    std::vector<bool> taken(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t pos = search_exact(f, keys[i].data(), g.key_len);
        FUZZ_CHECK(pos < n);
        FUZZ_CHECK(!taken[pos]);
        taken[pos] = true;
        position[i] = pos;
    }

    check_image_round_trip(f, keys, g.key_len, position);

    // Other keys: other lengths, and the build keys themselves shortened, lengthened and
    // altered in one byte. Only "below n" is promised (0 for an empty function).
    std::vector<std::uint8_t> probe(kMaxKeyLen + 40);
    const std::size_t probes = 8 + (flags >> 3);
    for (std::size_t i = 0; i < probes; ++i) {
        const std::uint64_t r = splitmix64(probe_state);
        std::size_t len;
        switch (i % 6) {
            case 0: len = 0; break;
            case 1: len = g.key_len - 1; break;
            case 2: len = g.key_len + 1; break;
            case 3: len = g.key_len; break;
            default: len = r % probe.size(); break;
        }
        for (std::size_t j = 0; j < probe.size(); j += 8) {
            const std::uint64_t w = splitmix64(probe_state);
            std::memcpy(probe.data() + j, &w, std::min<std::size_t>(8, probe.size() - j));
        }
        if (n != 0 && i % 2 == 1) {  // start from a build key so that prefixes are shared
            std::memcpy(probe.data(), keys[r % n].data(), g.key_len);
            if (len == g.key_len) probe[(r >> 32) % g.key_len] ^= 1 + (r >> 40) % 255;
        }
        const std::uint32_t pos = search_exact(f, probe.data(), len);
        FUZZ_CHECK(n == 0 ? pos == 0 : pos < n);
    }

    if (flags & flag_determinism) {
        // Same keys, same order, different bytes around them, another thread count: the same
        // function.
        const std::vector<std::uint8_t> other = make_records(keys, g, static_cast<std::uint8_t>(flags ^ 0x5a));
        vesk_t* again = build(other, g, n, {request.tradeoff, request.threads % 4 + 1}, err);
        FUZZ_CHECK(again != nullptr);
        for (std::size_t i = 0; i < n; ++i) {
            FUZZ_CHECK(search_exact(again, keys[i].data(), g.key_len) == position[i]);
        }
        vesk_destroy(again);
    }
    vesk_destroy(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    byte_reader in(data, size);
    geometry g{};
    g.key_len = 1 + in.u16() % kMaxKeyLen;
    g.key_offset = in.u8() % 16;
    g.record_size = g.key_offset + g.key_len + in.u8() % 16;
    const std::uint8_t flags = in.u8();
    const std::uint64_t probe_state = in.u64();

    if (flags & flag_argument_errors) {
        check_argument_errors(g.key_len, g.key_offset, static_cast<std::uint8_t>(probe_state));
    }

    const std::vector<key_bytes> keys = decode_keys(in, g.key_len, (flags & flag_big_endian) != 0);
    const std::size_t n = keys.size();
    const std::unordered_set<key_bytes> distinct(keys.begin(), keys.end());
    const bool has_duplicate = distinct.size() != n;

    const std::vector<std::uint8_t> recs = make_records(keys, g, static_cast<std::uint8_t>(flags));
    for (std::size_t i = 0; i < std::size(vesk::detail::kTradeoffSettings); ++i) {
        // 1 .. 4 threads, from bits of the probe seed that each setting reads apart.
        const build_request request{vesk::detail::kTradeoffSettings[i].tradeoff,
                                    1 + static_cast<std::uint32_t>(probe_state >> (8 * i + 4) & 3)};
        check_build(keys, g, recs, flags, request, has_duplicate, probe_state);
    }
    return 0;
}
