// builder.cpp: hash, displace and compress.
//
// DESIGN
// ======
// Hashing. Every key gets one 64-bit hash h under a per-attempt seed (detail/hash.h): two
// folded multiplies of the key word for 4- and 8-byte keys, a two-lane folded-multiply hash
// for other lengths. All later choices are derived from h; the keys are read twice per attempt
// (count the partitions, then hash each key straight into its partition's range), which
// costs less than moving 8-byte hashes around and keeps the scratch at 8 bytes per key.
//
// Partitions. The high bits of h pick one of about n / 4096 partitions (multiply-high range
// reduction). Each partition is an independent table, so its slot-owner table and its
// buckets stay in the first-level cache while it is built, and the build is linear in n.
//
// Buckets. The low 32 bits of h pick one of the partition's buckets, lambda = 3.5 keys each
// on average, through a skewed map of 16 linear segments (bucket_of() in detail/function.h,
// kBucketShape below): the first buckets get several times the average, the last about
// one key, so that the buckets placed into a nearly full table are the ones of one key. One
// table read and one multiply at query time.
//
// Displacement. Buckets are placed largest first (ties by index), into a table of
// n_p + slack slots, slack = 0.5 % of the partition. A bucket's pilot is the first value of
// 0 .. 255 for which slot_of(h, pilot) gives every key of the bucket its own free slot;
// a try is an xor and three multiplies (slot_of() in detail/function.h), with no table read.
// When none does, the bucket takes the pilot whose slots are held by the lightest set of
// other buckets (weight: size squared; the scan stops at a weight of one, the least there can
// be), evicts them and they are placed again, starting their pilots at a pseudo-random
// point; the last 8 buckets placed this way are never evicted, which breaks short cycles. So
// every pilot fits in one byte, with no escape table.
//
// Compression. One byte per bucket; the slack slots >= n_p that ended up occupied are sent
// onto the free slots < n_p by a 16-bit remap table, slack entries per partition, so the
// function is minimal. Per partition a 32-bit offset: 0.008 bit per key.
//
// Failure and duplicates. Equal keys have equal hashes under every seed, so they meet in one
// bucket; each bucket's hashes are sorted and adjacent equal ones make the attempt stop. One
// more pass over the keys then compares, byte for byte, the keys whose hash is one of those:
// equal keys are reported; otherwise it was a full-hash collision of distinct keys and the
// build starts over with the next seed. An empty or oversized partition, or a partition
// needing more than n_p + 256 evictions, also moves to the next seed. Seeds follow a fixed
// sequence, at most max_attempts are tried: the build is deterministic and always ends.
//
// Choosing lambda and slack. Size is 8 / lambda bits per key for the pilots plus
// 16 x slack for the remap; queries do not depend on either. Build time grows as the pilots
// get scarcer. Measured over random 8-byte keys (internal builder, best of 3, one core of a
// shared 15-core AMD EPYC, g++ 12 -O3):
//                               bits/key        build ns/key
//   lambda 3.0, slack 1 %     2.84 (10^5-10^7)   93-115
//   lambda 3.5, slack 0.5 %   2.38 (10^5-10^7)  180-215     (the default)
// The default buys a function 16 % smaller with builds about twice as long. Past 3.5 the
// one-byte pilot search of the nearly full phase grows beyond reason. Sequential,
// times-2^16 and high-bits keys build within 15 % of random ones and give the same size.
// docs/library.md has the wider table and the benchmark figures.
//
#include "detail/builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace vesk::detail {
namespace {

// Partitions larger than this cannot be addressed by the 16-bit remap table.
constexpr std::uint32_t kMaxPartitionKeys = 65536;
constexpr std::uint32_t kFree = UINT32_MAX;

std::uint64_t attempt_seed(std::uint32_t attempt) {
    return mix64(0x7665736b5eed0001ULL + attempt * 0x9e3779b97f4a7c15ULL);
}

struct geometry {
    std::uint32_t partitions = 0;
    std::uint32_t buckets = 0;  // per partition
    std::uint32_t slack = 0;    // per partition
    std::uint32_t seg[kSegments] = {};
};

// The fraction of buckets, in 1/65536, that come before each of the 16 segments of keys
// (bucket_of() in detail/function.h). For a table filled to a fraction f, a bucket of k keys
// needs about (1 - f)^-k tries, so the bucket size aimed at falls as the table fills: the
// curve is 0.85 of the one that keeps (1 - f)^-k constant for a 99 % load, plus 0.15 of a
// flat map, which keeps the first buckets to a few times lambda. Integers, so every host
// builds the same segments.
constexpr std::uint32_t kBucketShape[kSegments + 1] = {0,     730,   1701,  2929,  4436,  6243,  8378,  10872, 13766,
                                                       17109, 20963, 25412, 30573, 36621, 43843, 52820, 65536};

bool make_geometry(std::uint32_t n, const build_params& bp, geometry& g) {
    const std::uint64_t target = std::clamp<std::uint32_t>(bp.partition_keys, 1, kMaxPartitionKeys / 4);
    const std::uint64_t parts = std::max<std::uint64_t>(1, n / target);
    const std::uint64_t per = (n + parts - 1) / parts;
    const std::uint64_t lambda = std::max<std::uint32_t>(bp.lambda_x100, 1);
    const std::uint64_t buckets = std::max<std::uint64_t>(1, (per * 100 + lambda - 1) / lambda);
    const std::uint64_t slack = std::max<std::uint64_t>(1, (per * bp.slack_ppm + 999999) / 1000000);
    if (parts * buckets >= kFree || slack > kMaxPartitionKeys || buckets > 0xffff) return false;
    std::uint32_t prev = 0;
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        const auto next = static_cast<std::uint32_t>((std::uint64_t{kBucketShape[i + 1]} * buckets) >> 16);
        g.seg[i] = (prev << 16) | (next - prev);
        prev = next;
    }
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
            if (hash_by_partition(keys) != key_reader::status::ok) return build_result::malformed;
            suspects_.clear();
            pilots_.assign(static_cast<std::size_t>(g_.partitions) * g_.buckets, 0);
            remap_.assign(static_cast<std::size_t>(g_.partitions) * g_.slack, 0);
            bool failed = false;
            for (std::uint32_t p = 0; p < g_.partitions && suspects_.empty(); ++p) {
                if (!build_partition(p, failed)) failed = true;
            }
            if (!suspects_.empty()) {
                std::sort(suspects_.begin(), suspects_.end());
                suspects_.erase(std::unique(suspects_.begin(), suspects_.end()), suspects_.end());
                duplicate_finder finder(suspects_);
                const auto st = reader_.visit_all(keys, n_, finder);
                if (st == key_reader::status::malformed) return build_result::malformed;
                if (finder.found) return build_result::duplicate;
                continue;
            }
            if (failed) continue;
            assemble(seed, out);
            return build_result::ok;
        }
        return build_result::exhausted;
    }

  private:
    // Makes each partition's hashes contiguous in hashes_: one pass counts the partitions,
    // a second hashes the keys again straight into place. Hashing twice costs less than
    // moving the hashes around afterwards, and needs no second array.
    key_reader::status hash_by_partition(const hash_keys& keys) {
        const std::uint32_t parts = g_.partitions;
        if (parts == 1) {
            offsets_.assign({0, n_});
            return reader_.hash_range(keys, 0, n_, hashes_.data());
        }
        offsets_.assign(parts + 1, 0);
        const auto st = reader_.hash_partitioned(keys, 0, n_, {parts, offsets_.data() + 1, nullptr, nullptr});
        if (st != key_reader::status::ok) return st;
        for (std::uint32_t p = 0; p < parts; ++p) offsets_[p + 1] += offsets_[p];
        next_.assign(offsets_.begin(), offsets_.end() - 1);
        return reader_.hash_partitioned(keys, 0, n_, {parts, next_.data(), offsets_.data() + 1, hashes_.data()});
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
            bucket_[i] = bucket_of(hs[i], g_.seg);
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
            if (last - first <= 16) {
                for (std::uint64_t* q = first + 1; q < last; ++q) {
                    const std::uint64_t v = *q;
                    std::uint64_t* r = q;
                    for (; r > first && r[-1] > v; --r) *r = r[-1];
                    *r = v;
                }
            } else {
                std::sort(first, last);
            }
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

        m_ = np + g_.slack;
        owner_.assign(m_, kFree);
        slots_.resize(largest);
        pilots_here_ = pilots_.data() + static_cast<std::size_t>(p) * nb;
        pending_.clear();
        recent_.fill(kFree);
        recent_count_.assign(nb, 0);
        rng_ = mix64(p + 1) | 1;
        // Each eviction undoes one placement; past this budget the seed is given up on.
        std::uint64_t budget = std::uint64_t{np} + 256;
        std::size_t next = 0;
        while (true) {
            std::uint32_t b;
            std::uint32_t first_pilot = 0;
            if (!pending_.empty()) {
                b = pending_.back();
                pending_.pop_back();
                // A bucket placed again starts its pilots somewhere new, so that it does not
                // keep taking back the slots it was just evicted from.
                rng_ ^= rng_ << 13;
                rng_ ^= rng_ >> 7;
                rng_ ^= rng_ << 17;
                first_pilot = static_cast<std::uint32_t>(rng_ >> 56);
            } else if (next < order_.size() && size_of(order_[next]) > 0) {
                b = order_[next++];
            } else {
                break;
            }
            if (place_free(b, first_pilot)) continue;
            if (budget == 0 || !place_evicting(b, first_pilot)) return false;
            --budget;
        }

        std::uint16_t* const remap = remap_.data() + static_cast<std::size_t>(p) * g_.slack;
        std::uint32_t hole = 0;
        for (std::uint32_t s = np; s < m_; ++s) {
            if (owner_[s] == kFree) continue;
            while (owner_[hole] != kFree) ++hole;
            remap[s - np] = static_cast<std::uint16_t>(hole++);
        }
        return true;
    }

    std::uint32_t size_of(std::uint32_t b) const { return start_[b + 1] - start_[b]; }

    // Places bucket b with the first pilot, from first_pilot on, that gives each of its keys
    // a free slot of its own.
    bool place_free(std::uint32_t b, std::uint32_t first_pilot) {
        const std::uint32_t size = size_of(b);
        const std::uint64_t* const keys = sorted_.data() + start_[b];
        // Most pilots already fail on the first key. Testing it for a block of pilots at
        // once, into a mask, keeps the random outcome of each test off the branch predictor.
        constexpr std::uint32_t kBlock = 16;
        for (std::uint32_t block = 0; block < kPilots; block += kBlock) {
            std::uint32_t mask = 0;
            for (std::uint32_t j = 0; j < kBlock; ++j) {
                const std::uint32_t s = slot_of(keys[0], (first_pilot + block + j) % kPilots, m_);
                mask |= std::uint32_t{owner_[s] == kFree} << j;
            }
            for (; mask != 0; mask &= mask - 1) {
                const std::uint32_t pilot =
                    (first_pilot + block + static_cast<std::uint32_t>(__builtin_ctz(mask))) % kPilots;
                std::uint32_t k = 0;
                for (; k < size; ++k) {
                    const std::uint32_t s = slot_of(keys[k], pilot, m_);
                    if (owner_[s] != kFree) break;
                    owner_[s] = b;
                    slots_[k] = s;
                }
                if (k == size) {
                    pilots_here_[b] = static_cast<std::uint8_t>(pilot);
                    return true;
                }
                while (k-- > 0) owner_[slots_[k]] = kFree;
            }
        }
        return false;
    }

    // No pilot fits: takes the pilot whose slots are held by the least weight of other
    // buckets (weight: size squared, so small buckets are preferred victims), evicts those
    // buckets and queues them to be placed again. Buckets placed a moment ago are never
    // victims, which breaks two-bucket cycles. False if every pilot is blocked.
    bool place_evicting(std::uint32_t b, std::uint32_t first_pilot) {
        const std::uint32_t size = size_of(b);
        const std::uint64_t* const keys = sorted_.data() + start_[b];
        std::uint64_t best_cost = UINT64_MAX;
        std::uint32_t best = 0;
        for (std::uint32_t i = 0; i < kPilots; ++i) {
            const std::uint32_t pilot = (first_pilot + i) % kPilots;
            std::uint64_t cost = 0;
            std::uint32_t k = 0;
            for (; k < size && cost < best_cost; ++k) {
                const std::uint32_t s = slot_of(keys[k], pilot, m_);
                slots_[k] = s;
                if (std::find(slots_.begin(), slots_.begin() + k, s) != slots_.begin() + k) break;
                const std::uint32_t o = owner_[s];
                if (o == kFree) continue;
                if (recent_count_[o] != 0) break;
                cost += std::uint64_t{size_of(o)} * size_of(o);
            }
            if (k == size && cost < best_cost) {
                best_cost = cost;
                best = pilot;
                // place_free() found no pilot with every slot free, so no cost is below one
                // bucket of one key: the rest of the scan cannot do better.
                if (best_cost == 1) break;
            }
        }
        if (best_cost == UINT64_MAX) return false;
        for (std::uint32_t k = 0; k < size; ++k) {
            const std::uint32_t s = slot_of(keys[k], best, m_);
            const std::uint32_t o = owner_[s];
            if (o != kFree) unplace(o);
            owner_[s] = b;
        }
        pilots_here_[b] = static_cast<std::uint8_t>(best);
        std::uint32_t& slot = recent_[recent_next_++ % recent_.size()];
        if (slot != kFree) --recent_count_[slot];
        slot = b;
        ++recent_count_[b];
        return true;
    }

    void unplace(std::uint32_t b) {
        const std::uint64_t* const keys = sorted_.data() + start_[b];
        for (std::uint32_t k = 0; k < size_of(b); ++k) owner_[slot_of(keys[k], pilots_here_[b], m_)] = kFree;
        pilots_here_[b] = 0;
        pending_.push_back(b);
    }

    void assemble(std::uint64_t seed, vesk_s& out) {
        function_parts parts;
        parts.seed = seed;
        parts.n = n_;
        parts.partitions = g_.partitions;
        parts.buckets_per_partition = g_.buckets;
        parts.slack = g_.slack;
        parts.seg = g_.seg;
        parts.offsets = offsets_.data();
        parts.pilots = pilots_.data();
        parts.remap = remap_.data();
        out.assign(parts);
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

    // Scratch for one partition at a time.
    std::vector<std::uint32_t> start_, cursor_, bucket_, by_size_, order_, slots_;
    std::vector<std::uint64_t> sorted_;
    std::vector<std::uint32_t> owner_;        // the bucket holding each slot, or kFree
    std::vector<std::uint32_t> pending_;      // evicted buckets waiting to be placed again
    std::array<std::uint32_t, 8> recent_{};   // the buckets placed last by eviction, or kFree
    std::vector<std::uint8_t> recent_count_;  // how often each bucket appears in recent_
    std::uint32_t recent_next_ = 0;
    std::uint32_t m_ = 0;
    std::uint8_t* pilots_here_ = nullptr;
    std::uint64_t rng_ = 0x9e3779b97f4a7c15ULL;
};

}  // namespace

build_result build(key_reader& reader, std::uint32_t n, vesk_s& out, const build_params& params) {
    if (n == 0) {
        // Still read the source: it must indeed be empty.
        if (reader.hash_range(hash_keys::from_seed(attempt_seed(0)), 0, 0, nullptr) != key_reader::status::ok) {
            return build_result::malformed;
        }
        const std::uint32_t no_offsets[1] = {0};
        const std::uint32_t no_segments[kSegments] = {};
        function_parts empty;
        empty.seed = attempt_seed(0);
        empty.seg = no_segments;
        empty.offsets = no_offsets;
        out.assign(empty);
        return build_result::ok;
    }
    geometry g;
    if (!make_geometry(n, params, g)) return build_result::too_large;
    builder b(reader, n, params, g);
    return b.run(out);
}

}  // namespace vesk::detail
