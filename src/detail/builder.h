// SPDX-License-Identifier: MIT
// builder.h: constructing a function from a source of keys.
#ifndef VESK_DETAIL_BUILDER_H
#define VESK_DETAIL_BUILDER_H

#include <cstdint>
#include <vector>

#include "detail/function.h"
#include "detail/hash.h"
#include "detail/settings.h"

namespace vesk::detail {

// What the builder does with each hash when it groups them by partition (partition_of(h,
// parts)): without out, counts it into its partition's cursor; with out, writes it at that
// cursor. False when the partition's range is already full up to end, which means the keys
// changed since they were counted.
struct partition_sink {
    std::uint32_t parts;
    std::uint32_t* cursor;
    const std::uint32_t* end;
    std::uint64_t* out;

    bool put(std::uint64_t h) const {
        const std::uint32_t p = partition_of(h, parts);
        if (out == nullptr) {
            ++cursor[p];
        } else if (cursor[p] < end[p]) {
            out[cursor[p]++] = h;
        } else {
            return false;
        }
        return true;
    }
};

// The builder's view of a key source: walks over the keys first .. last-1, in their order (how
// many walks an attempt makes is in the DESIGN comment of builder.cpp). Every operation is
// malformed if the source does not hold exactly the keys it claims.
class key_reader {
  public:
    enum class status { ok, malformed, stopped };

    // Called for each key of a visiting pass; returning false ends the pass early.
    class visitor {
      public:
        virtual bool visit(const unsigned char* key, std::uint32_t len, std::uint64_t h) = 0;

      protected:
        ~visitor() = default;
    };

    virtual ~key_reader() = default;
    // Whether several threads may walk disjoint ranges at once. If not, every walk must cover
    // all keys, 0 .. n-1, and one walk runs at a time.
    virtual bool concurrent() const = 0;
    // Writes the hash of key first + i to out[i].
    virtual status hash_range(const hash_seeds& seeds, std::uint32_t first, std::uint32_t last, std::uint64_t* out) = 0;
    // Hands each hash to sink; malformed if the sink refuses one.
    virtual status hash_partitioned(const hash_seeds& seeds, std::uint32_t first, std::uint32_t last,
                                    const partition_sink& sink) = 0;
    // Hands all nkeys keys with their hashes to v; stopped if v ended the pass.
    virtual status visit_all(const hash_seeds& seeds, std::uint32_t nkeys, visitor& v) = 0;
};

// The seed of a build's attempt: a fixed sequence, so that every build of the same keys tries
// the same seeds.
inline std::uint64_t attempt_seed(std::uint32_t attempt) {
    return mix64(0x7665736b5eed0001ULL + attempt * 0x9e3779b97f4a7c15ULL);
}

// The parameters of a tradeoff setting (vesk_tradeoff_t, kTradeoffSettings), its thread count
// left as it is; false for an unknown setting.
bool params_for_tradeoff(int tradeoff, build_params& out);

enum class build_result {
    ok,
    duplicate,  // two keys are equal
    malformed,  // the source does not hold the number of keys it claims
    too_large,  // more keys than the layout can address
    exhausted,  // every seed failed; does not happen for distinct keys in practice
};

// Fills out with a function over the n keys of reader. On duplicate, copies one of the keys met
// more than once into *equal_key when it is given; which one does not depend on the thread
// count. Throws std::bad_alloc when out of memory.
build_result build(key_reader& reader, std::uint32_t n, vesk_s& out, const build_params& params = {},
                   std::vector<unsigned char>* equal_key = nullptr);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_BUILDER_H
