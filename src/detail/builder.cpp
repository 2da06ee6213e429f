// builder.cpp: hash, displace and compress.
//
// DESIGN
// ======
// Hashing. Every key gets one 64-bit hash h under a per-attempt seed (detail/hash.h): a
// bijective mix of the key word for 4- and 8-byte keys, a two-lane folded-multiply hash for
// other lengths. All later choices are derived from h, so the keys are read once per attempt.
//
// Partitions. The high bits of h pick one of about n / 4096 partitions (multiply-high range
// reduction). Each partition is an independent table, so its bitmap of taken slots and its
// buckets stay in the first-level cache while it is built, and the build is linear in n.
//
// Buckets. The low 32 bits of h pick one of the partition's buckets, lambda = 5 keys each on
// average, through a skewed map: the first buckets get about three times the average, the
// last about 0.6 of it (bucket_of() in detail/function.h).
//
// Displacement. Buckets are placed largest first (ties by index), into a table of
// n_p + slack slots, slack = 1 % of the partition. A bucket's pilot is the smallest value
// 0, 1, 2, ... for which slot_of(h, pilot) gives every key of the bucket its own free slot.
// Large buckets are placed while the table is nearly empty; the last ones, placed into a
// nearly full table, hold one or two keys.
//
// Compression. Pilots below 255 take one byte per bucket; the rare larger pilot is stored as
// byte 255 plus an entry in a small open-addressed escape table keyed by bucket. The slack
// slots >= n_p that ended up occupied are sent onto the free slots < n_p by a 16-bit remap
// table, slack entries per partition, so the function is minimal.
//
// Failure and duplicates. Equal keys have equal hashes under every seed, so they meet in one
// bucket; each bucket's hashes are sorted and adjacent equal ones make the attempt stop. One
// more pass over the keys then compares, byte for byte, the keys whose hash is one of those:
// equal keys are reported; otherwise it was a full-hash collision of distinct keys and the
// build starts over with the next seed. An empty or oversized partition, or a bucket that
// finds no pilot below max_pilot, also moves to the next seed. Seeds follow a fixed sequence,
// and at most max_attempts are tried: the build is deterministic and always ends.
//
// Parameters and their measured effect: see docs/library.md.
#include "detail/builder.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vesk::detail {
namespace {

// Partitions larger than this cannot be addressed by the 16-bit remap table.
constexpr std::uint32_t kMaxPartitionKeys = 65536;

std::uint64_t attempt_seed(std::uint32_t attempt) {
    return mix64(0x7665736b5eed0001ULL + attempt * 0x9e3779b97f4a7c15ULL);
}

struct geometry {
    std::uint32_t partitions = 0;
    std::uint32_t buckets = 0;  // per partition
    std::uint32_t slack = 0;    // per partition
};

bool make_geometry(std::uint32_t n, const build_params& bp, geometry& g) {
    const std::uint64_t target = std::clamp<std::uint32_t>(bp.partition_keys, 1, kMaxPartitionKeys / 4);
    const std::uint64_t parts = std::max<std::uint64_t>(1, n / target);
    const std::uint64_t per = (n + parts - 1) / parts;
    const std::uint64_t lambda = std::max<std::uint32_t>(bp.lambda_x100, 1);
    const std::uint64_t buckets = std::max<std::uint64_t>(1, (per * 100 + lambda - 1) / lambda);
    const std::uint64_t slack = std::max<std::uint64_t>(1, (per * bp.slack_ppm + 999999) / 1000000);
    if (parts * buckets >= kNoBucket || slack > kMaxPartitionKeys) return false;
    g.partitions = static_cast<std::uint32_t>(parts);
    g.buckets = static_cast<std::uint32_t>(buckets);
    g.slack = static_cast<std::uint32_t>(slack);
    return true;
}

// Finds, among the keys whose hash is a suspect, two that are equal byte for byte. The first
// key seen with each suspect hash is kept and later ones are compared with it; a pair of
// equal keys hidden behind a distinct first key is found by a later seed, which separates
// the distinct one.
class duplicate_finder final : public key_reader::visitor {
public:
    explicit duplicate_finder(const std::vector<std::uint64_t>& suspects)
        : suspects_(suspects), first_(suspects.size()), seen_(suspects.size(), false) {}

    bool visit(const unsigned char* key, std::uint32_t len, std::uint64_t h) override {
        const auto it = std::lower_bound(suspects_.begin(), suspects_.end(), h);
        if (it == suspects_.end() || *it != h) return true;
        const auto i = static_cast<std::size_t>(it - suspects_.begin());
        if (!seen_[i]) {
            seen_[i] = true;
            first_[i].assign(key, key + len);
            return true;
        }
        if (first_[i].size() == len && (len == 0 || std::memcmp(first_[i].data(), key, len) == 0)) {
            found = true;
            return false;
        }
        return true;
    }

    bool found = false;

private:
    const std::vector<std::uint64_t>& suspects_;
    std::vector<std::vector<unsigned char>> first_;
    std::vector<bool> seen_;
};

class builder {
public:
    builder(key_reader& reader, std::uint32_t n, const build_params& bp, const geometry& g)
        : reader_(reader), n_(n), bp_(bp), g_(g) {}

    build_result run(vesk_s& out) {
        hashes_.resize(n_);
        for (std::uint32_t attempt = 0; attempt < bp_.max_attempts; ++attempt) {
            const std::uint64_t seed = attempt_seed(attempt);
            const hash_keys keys = hash_keys::from_seed(seed);
            if (reader_.hash_all(keys, hashes_.data()) != key_reader::status::ok) return build_result::malformed;
            split_into_partitions();
            suspects_.clear();
            pilots_.assign(static_cast<std::size_t>(g_.partitions) * g_.buckets, 0);
            remap_.assign(static_cast<std::size_t>(g_.partitions) * g_.slack, 0);
            escaped_.clear();
            bool failed = false;
            for (std::uint32_t p = 0; p < g_.partitions && suspects_.empty(); ++p) {
                if (!build_partition(p, failed)) failed = true;
            }
            if (!suspects_.empty()) {
                std::sort(suspects_.begin(), suspects_.end());
                suspects_.erase(std::unique(suspects_.begin(), suspects_.end()), suspects_.end());
                duplicate_finder finder(suspects_);
                const auto st = reader_.visit_all(keys, finder);
                if (st == key_reader::status::malformed) return build_result::malformed;
                if (finder.found) return build_result::duplicate;
                continue;
            }
            if (failed) continue;
            assemble(seed, keys, out);
            return build_result::ok;
        }
        return build_result::exhausted;
    }

private:
    // Counts the keys of each partition and reorders hashes_ in place so that each
    // partition's hashes are contiguous.
    void split_into_partitions() {
        const std::uint32_t parts = g_.partitions;
        offsets_.assign(parts + 1, 0);
        for (const std::uint64_t h : hashes_) ++offsets_[partition_of(h, parts) + 1];
        for (std::uint32_t p = 0; p < parts; ++p) offsets_[p + 1] += offsets_[p];
        if (parts == 1) return;
        next_.assign(offsets_.begin(), offsets_.end() - 1);
        for (std::uint32_t p = 0; p < parts; ++p) {
            while (next_[p] < offsets_[p + 1]) {
                std::uint64_t v = hashes_[next_[p]];
                std::uint32_t q = partition_of(v, parts);
                while (q != p) {
                    std::swap(v, hashes_[next_[q]++]);
                    q = partition_of(v, parts);
                }
                hashes_[next_[p]++] = v;
            }
        }
    }

    // Sorts the partition's hashes by bucket and looks for equal hashes; then, unless an
    // earlier partition already failed, places its buckets. Returns false if this partition
    // cannot be built under the current seed.
    bool build_partition(std::uint32_t p, bool check_only) {
        const std::uint64_t* const hs = hashes_.data() + offsets_[p];
        const std::uint32_t np = offsets_[p + 1] - offsets_[p];
        const std::uint32_t nb = g_.buckets;

        start_.assign(nb + 1, 0);
        bucket_.resize(np);
        for (std::uint32_t i = 0; i < np; ++i) {
            bucket_[i] = bucket_of(hs[i], nb);
            ++start_[bucket_[i] + 1];
        }
        std::uint32_t largest = 0;
        for (std::uint32_t b = 0; b < nb; ++b) {
            largest = std::max(largest, start_[b + 1]);
            start_[b + 1] += start_[b];
        }
        sorted_.resize(np);
        cursor_.assign(start_.begin(), start_.end() - 1);
        for (std::uint32_t i = 0; i < np; ++i) sorted_[cursor_[bucket_[i]]++] = hs[i];
        // Sorted buckets make equal hashes adjacent, and make the placement independent of
        // the order in which the keys were read.
        for (std::uint32_t b = 0; b < nb; ++b) {
            std::uint64_t* const first = sorted_.data() + start_[b];
            std::uint64_t* const last = sorted_.data() + start_[b + 1];
            if (last - first < 2) continue;
            std::sort(first, last);
            for (const std::uint64_t* q = first + 1; q < last; ++q) {
                if (*q == q[-1] && (q == first + 1 || q[-2] != *q)) suspects_.push_back(*q);
            }
        }
        if (!suspects_.empty() || np == 0 || np > kMaxPartitionKeys) return false;
        if (check_only) return true;
        return place(p, np, largest);
    }

    bool place(std::uint32_t p, std::uint32_t np, std::uint32_t largest) {
        const std::uint32_t nb = g_.buckets;
        // Buckets by size, largest first; equal sizes by index, for determinism.
        by_size_.assign(largest + 2, 0);
        for (std::uint32_t b = 0; b < nb; ++b) ++by_size_[largest - (start_[b + 1] - start_[b])];
        std::uint32_t sum = 0;
        for (std::uint32_t& c : by_size_) {
            const std::uint32_t k = c;
            c = sum;
            sum += k;
        }
        order_.resize(nb);
        for (std::uint32_t b = 0; b < nb; ++b) order_[by_size_[largest - (start_[b + 1] - start_[b])]++] = b;

        const std::uint32_t m = np + g_.slack;
        taken_.assign((m + 63) / 64, 0);
        slots_.resize(largest);
        std::uint8_t* const pilots = pilots_.data() + static_cast<std::size_t>(p) * nb;
        for (const std::uint32_t b : order_) {
            const std::uint32_t size = start_[b + 1] - start_[b];
            if (size == 0) break;
            const std::uint64_t* const keys = sorted_.data() + start_[b];
            std::uint64_t pilot = 0;
            for (;; ++pilot) {
                if (pilot == bp_.max_pilot) return false;
                const std::uint64_t w = pilot_word(pilot);
                std::uint32_t k = 0;
                for (; k < size; ++k) {
                    const std::uint32_t s = slot_of(keys[k], w, m);
                    std::uint64_t& word = taken_[s >> 6];
                    const std::uint64_t bit = std::uint64_t{1} << (s & 63);
                    if (word & bit) break;
                    word |= bit;
                    slots_[k] = s;
                }
                if (k == size) break;
                while (k-- > 0) taken_[slots_[k] >> 6] &= ~(std::uint64_t{1} << (slots_[k] & 63));
            }
            if (pilot < kEscape) {
                pilots[b] = static_cast<std::uint8_t>(pilot);
            } else {
                pilots[b] = kEscape;
                escaped_.push_back({p * nb + b, static_cast<std::uint32_t>(pilot)});
            }
        }

        std::uint16_t* const remap = remap_.data() + static_cast<std::size_t>(p) * g_.slack;
        std::uint32_t hole = 0;
        for (std::uint32_t s = np; s < m; ++s) {
            if (!is_taken(s)) continue;
            while (is_taken(hole)) ++hole;
            remap[s - np] = static_cast<std::uint16_t>(hole++);
        }
        return true;
    }

    bool is_taken(std::uint32_t s) const { return (taken_[s >> 6] >> (s & 63)) & 1; }

    void assemble(std::uint64_t seed, const hash_keys& keys, vesk_s& out) {
        out.n = n_;
        out.partitions = g_.partitions;
        out.buckets_per_partition = g_.buckets;
        out.slack = g_.slack;
        out.seed = seed;
        out.keys = keys;
        out.offsets = offsets_;
        out.pilots = pilots_;
        out.remap = remap_;
        std::uint32_t size = 1;
        while (size < 2 * escaped_.size()) size *= 2;
        out.escapes.clear();
        if (!escaped_.empty()) {
            out.escapes.assign(size, escape_entry{kNoBucket, 0});
            out.escape_mask = size - 1;
            for (const escape_entry& e : escaped_) {
                std::uint32_t i = escape_slot(e.bucket, out.escape_mask);
                while (out.escapes[i].bucket != kNoBucket) i = (i + 1) & out.escape_mask;
                out.escapes[i] = e;
            }
        }
    }

    key_reader& reader_;
    const std::uint32_t n_;
    const build_params& bp_;
    const geometry g_;

    std::vector<std::uint64_t> hashes_;
    std::vector<std::uint32_t> offsets_, next_;
    std::vector<std::uint64_t> suspects_;
    std::vector<std::uint8_t> pilots_;
    std::vector<std::uint16_t> remap_;
    std::vector<escape_entry> escaped_;

    // Scratch for one partition at a time.
    std::vector<std::uint32_t> start_, cursor_, bucket_, by_size_, order_, slots_;
    std::vector<std::uint64_t> sorted_, taken_;
};

}  // namespace

build_result build(key_reader& reader, std::uint32_t n, vesk_s& out, const build_params& params) {
    if (n == 0) {
        // Still read the source: it must indeed be empty.
        if (reader.hash_all(hash_keys::from_seed(attempt_seed(0)), nullptr) != key_reader::status::ok) {
            return build_result::malformed;
        }
        out = vesk_s{};
        return build_result::ok;
    }
    geometry g;
    if (!make_geometry(n, params, g)) return build_result::too_large;
    builder b(reader, n, params, g);
    return b.run(out);
}

}  // namespace vesk::detail
