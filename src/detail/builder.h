// builder.h: constructing a function from a source of keys.
#ifndef VESK_DETAIL_BUILDER_H
#define VESK_DETAIL_BUILDER_H

#include <cstdint>

#include "detail/function.h"
#include "detail/hash.h"

namespace vesk::detail {

// One pass over the keys of a source, in their order. The builder asks for a pass per
// construction attempt, plus one more when it must compare keys byte for byte.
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
    // Writes the hash of key i to out[i] for all n keys; malformed if the source does not
    // hold exactly n keys.
    virtual status hash_all(const hash_keys& keys, std::uint64_t* out) = 0;
    // The same hashes grouped by partition_of(h, parts). Without out, counts the keys of
    // partition p into cursor[p]; with out, writes each hash to out[cursor[p]++], and is
    // malformed if that would reach end[p] (the keys changed since they were counted).
    virtual status hash_partitioned(const hash_keys& keys, std::uint32_t parts, std::uint32_t* cursor,
                                    const std::uint32_t* end, std::uint64_t* out) = 0;
    // Hands every key with its hash to v; stopped if v ended the pass.
    virtual status visit_all(const hash_keys& keys, visitor& v) = 0;
};

// Tuning knobs; the defaults are what vesk_new() uses.
struct build_params {
    std::uint32_t partition_keys = 4096;  // keys per partition aimed at (each < 2 x this)
    std::uint32_t lambda_x100 = 350;      // average keys per bucket, times 100
    std::uint32_t slack_ppm = 5000;       // spare slots per partition, parts per million
    std::uint32_t max_attempts = 64;      // seeds tried before giving up
};

enum class build_result {
    ok,
    duplicate,  // two keys are equal
    malformed,  // the source does not hold the number of keys it claims
    too_large,  // more keys than the layout can address
    exhausted,  // every seed failed; does not happen for distinct keys in practice
};

// Fills out with a function over the n keys of reader. Throws std::bad_alloc when out of memory.
build_result build(key_reader& reader, std::uint32_t n, vesk_s& out, const build_params& params = {});

}  // namespace vesk::detail

#endif  // VESK_DETAIL_BUILDER_H
