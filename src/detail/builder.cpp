// SPDX-License-Identifier: MIT
// builder.cpp: hash, displace and compress.
//
// DESIGN
// ======
// Hashing. Every key gets one 64-bit hash h under a per-attempt seed (detail/hash.h): two
// folded multiplies of the key word for 4- and 8-byte keys, a two-lane folded-multiply hash
// for other lengths. All later choices are derived from h. The keys are read once per attempt
// when there is one partition. Otherwise an array source hashed as one range of keys (on one
// thread, or below 2^17 keys) is read once too, each hash going straight into a room of its
// partition that holds the expected count plus five standard deviations (8 % more scratch at
// 4096 keys a partition); a partition that outgrows its room, about one in 3 x 10^6, and every
// other case read the keys twice: count the partitions, then hash each key straight into its
// partition's range. Either costs less than moving 8-byte hashes around, and the second keeps
// the scratch at 8 bytes per key. One more pass follows when two keys share a hash.
//
// Partitions. The high bits of h pick one of about n / 4096 partitions (multiply-high range
// reduction). Each partition is an independent table, so its slot-owner table and its
// buckets stay in the first-level cache while it is built, and the build is linear in n.
//
// Buckets. The low 32 bits of h pick one of the partition's buckets, lambda keys each on
// average (3.5 by default, the table below), through a skewed map of 16 linear segments
// (bucket_of() in detail/function.h, kBucketShape below; VESK_FAST_BUILD's kSteepBucketShape
// crowds the first buckets more): the first buckets get several times the average, the last
// about one key, so that the buckets placed into a nearly full table are the ones of one key.
// One table read and one multiply at query time.
//
// Displacement. Buckets are placed largest first (ties by index), into a table of
// n_p + spare slots, spare = 0.5 % of the partition by default. A bucket's pilot is the first
// value of 0 .. 2^w - 1 (w = 8 but for wide pilots, below) for which slot_of(h, pilot) gives
// every key of the bucket its own free slot; a try is an xor and three multiplies (slot_of()
// in detail/function.h), with no table read. When none does, the bucket takes the pilot whose
// slots are held by the lightest set of other buckets (weight: size squared, or cubed for
// wide pilots; the scan stops at a weight of one, the least there can be), evicts them and
// they are placed again, starting their pilots at a pseudo-random point; the last 8 buckets
// placed this way are never evicted, which breaks short cycles. So every pilot fits in w
// bits, with no escape table.
//
// Wide and coded pilots. Pilots of w = 9 .. 16 bits (image version 4, detail/image.h) let the
// buckets hold more keys than one-byte pilots, which fail on every seed from about lambda 3.9.
// VESK_COMPACT searches pilots of 16 bits at lambda 6.5 and stores them coded in lines (image
// version 6, detail/line_pilots.h): in each line of 64 bytes a fixed number of buckets per
// segment, each pilot a low part of a width per line and a unary high part, about the pilots'
// entropy plus one bit and what the lines leave unfilled, where a fixed width pays for the
// largest; a query reads one line, as it reads one byte of one-byte pilots. Larger
// buckets make a larger victim cost more to place again into a nearly full table, hence the
// cubed weight: 0.4 of the build time of the squared one with 10-bit pilots at lambda 4.9.
//
// Compression. One byte, w bits or a coded pilot per bucket; the spare slots >= n_p that ended up occupied
// are sent onto the free slots < n_p by a 16-bit remap table, spare entries per partition, so
// the function is minimal. Per partition a 32-bit offset: 0.008 bit per key.
//
// Failure and duplicates. Equal keys have equal hashes under every seed, so they meet in one
// bucket, where they share a slot under every pilot and the partition cannot be placed; only
// then are its buckets' hashes sorted, and adjacent equal ones make the attempt stop. One
// more pass over the keys then compares, byte for byte, the keys whose hash is one of those:
// equal keys are reported; otherwise it was a full-hash collision of distinct keys and the
// build starts over with the next seed. A partition that runs out of evictions (8 n_p + 256,
// 2 n_p + 256 for wide pilots) is placed again with other pseudo-random restarting points, up
// to 4 rounds, which the image need not record; an empty or oversized partition, or one that
// fails every round, moves the build to the next seed. Seeds follow a fixed sequence, at most
// 64 are tried: the build is deterministic and always ends.
//
// Threads. Each partition is built by partition_builder (detail/partition.h) from its own
// hashes and index with scratch of its own, so the partitions run on a pool of std::threads in
// any order and write disjoint ranges of the pilots and the remap: the function is the same
// whatever the thread count. Record sources are also hashed in parallel, one contiguous range
// of keys per thread, each range counting and then placing its hashes into a slice of every
// partition that follows the slices of the ranges before it, so each partition's hashes stay in
// key order. Callback sources are read by the calling thread alone. A failure is the one of the
// lowest range or partition that fails, as on one thread (run_tasks() in detail/workers.h).
//
// Choosing lambda and the spare slots. Size is w / lambda bits per key for the pilots plus
// 16 x spare for the remap; queries do not depend on either (wide pilots take a path of their
// own, detail/function.h). Build time grows as the pilots get scarcer, slowly up to lambda 3.5
// with one-byte pilots and 4.9 with 10-bit ones and steeply past them, where the pilot search
// of the nearly full phase and the evictions take over; one-byte pilots fail on every seed at
// lambda 3.9. The settings (detail/settings.h) sit at those knees. `bench/vesk-bench sweep`
// measures each lambda, spare fraction and pilot width (bench/param_sweep.cpp);
// docs/library.md ("Lambda and the spare slots") holds its figures.
// docs/library.md has the benchmark figures.
//
#include "detail/builder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "detail/partition.h"
#include "detail/workers.h"
#include "vesk_huge_pages.h"
#include "vesk_types.h"

namespace vesk::detail {
namespace {

constexpr std::uint32_t kPartitionKeys = 4096;  // keys per partition aimed at (each < 2 x this)
constexpr std::uint32_t kMaxAttempts = 64;      // seeds tried before giving up
// A thread hashing fewer keys than this costs more to start than it saves.
constexpr std::uint32_t kMinRangeKeys = 1u << 16;

// bucket_shape::gradual: the fraction of buckets, in 1/65536, that come before each of the 16
// segments of keys (bucket_of() in detail/function.h). For a table filled to a fraction f, a
// bucket of k keys needs about (1 - f)^-k tries, so the bucket size aimed at falls as the table
// fills: the curve is 0.85 of the one that keeps (1 - f)^-k constant for a 99 % load, plus 0.15
// of a flat map, which keeps the first buckets to a few times lambda. Integers, so every host
// builds the same segments.
constexpr std::uint32_t kBucketShape[kSegments + 1] = {0,     730,   1701,  2929,  4436,  6243,  8378,  10872, 13766,
                                                       17109, 20963, 25412, 30573, 36621, 43843, 52820, 65536};
// bucket_shape::steep, VESK_FAST_BUILD's: 0.95 of the curve that keeps (1 - f)^-k constant for
// a 70 % load, plus 0.05 of a flat map. Its first buckets hold about 10.7 times lambda, its last
// 0.44 times. At lambda 2.8 it leaves the buckets of two and three keys, which cost the most
// tries, a little less full a table, so the pilot search tries fewer pilots and takes less time
// (BM_BuildTradeoff in bench/library_bench.cpp; docs/library.md).
constexpr std::uint32_t kSteepBucketShape[kSegments + 1] = {
    0, 383, 1135, 2271, 3813, 5782, 8200, 11097, 14500, 18445, 22970, 28122, 33952, 40524, 47913, 56212, 65536};

bool make_geometry(std::uint32_t n, const build_params& bp, geometry& g) {
    const std::uint64_t parts = std::max<std::uint64_t>(1, n / kPartitionKeys);
    const std::uint64_t per = (n + parts - 1) / parts;
    const std::uint64_t lambda = std::max<std::uint32_t>(bp.lambda_x100, 1);
    const std::uint64_t buckets = std::max<std::uint64_t>(1, (per * 100 + lambda - 1) / lambda);
    const std::uint64_t spare = std::max<std::uint64_t>(1, (per * bp.spare_ppm + 999999) / 1000000);
    const bool width_ok = bp.coded ? bp.pilot_bits == kCodedPilotBits
                                   : bp.pilot_bits == kBytePilotBits ||
                                         (bp.pilot_bits >= kMinWidePilotBits && bp.pilot_bits <= kMaxWidePilotBits);
    if (parts * buckets >= UINT32_MAX || spare > kMaxPartitionKeys || buckets > 0xffff || !width_ok) return false;
    const std::uint32_t* const shape = bp.shape == bucket_shape::steep ? kSteepBucketShape : kBucketShape;
    std::uint32_t prev = 0;
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        const auto next = static_cast<std::uint32_t>((std::uint64_t{shape[i + 1]} * buckets) >> 16);
        g.seg[i] = (prev << 16) | (next - prev);
        prev = next;
    }
    g.partitions = static_cast<std::uint32_t>(parts);
    g.buckets = static_cast<std::uint32_t>(buckets);
    g.spare = static_cast<std::uint32_t>(spare);
    g.pilot_bits = bp.pilot_bits;
    g.coded = bp.coded;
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
            found = &first_[i];
            return false;
        }
        return true;
    }

    const std::vector<unsigned char>* found = nullptr;  // a key met twice, once there is one

  private:
    const std::vector<std::uint64_t>& suspects_;
    std::vector<std::vector<unsigned char>> first_;
    std::vector<bool> seen_;
};

// One build: the state of the whole function, and one partition_builder per worker thread.
class builder {
  public:
    builder(key_reader& reader, std::uint32_t n, const geometry& g, std::uint32_t threads)
        : reader_(reader),
          n_(n),
          g_(g),
          threads_(threads),
          ranges_(reader.concurrent() ? std::clamp(n / kMinRangeKeys, 1u, threads) : 1),
          room_(room_per_partition()) {}

    build_result run(vesk_s& out, std::vector<unsigned char>* equal_key) {
        // Left uninitialised, so that its pages are first touched by the threads that hash.
        const std::size_t capacity = std::max<std::size_t>(n_, std::size_t{g_.partitions} * room_);
        hashes_.reset(new std::uint64_t[capacity]);
        vesk::detail::advise_huge_pages(hashes_.get(), capacity * sizeof(std::uint64_t));
        const std::size_t buckets = static_cast<std::size_t>(g_.partitions) * g_.buckets;
        if (g_.pilot_bits == kBytePilotBits) {
            pilots_.resize(buckets);
        } else {
            wide_pilots_.resize(buckets);
        }
        remap_.resize(static_cast<std::size_t>(g_.partitions) * g_.spare);
        for (std::uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
            const std::uint64_t seed = attempt_seed(attempt);
            const hash_seeds seeds = hash_seeds::from_seed(seed);
            if (hash_by_partition(seeds) != key_reader::status::ok) return build_result::malformed;
            const bool built = build_partitions();
            if (!suspects_.empty()) {
                duplicate_finder finder(suspects_);
                if (reader_.visit_all(seeds, n_, finder) == key_reader::status::malformed) {
                    return build_result::malformed;
                }
                if (finder.found != nullptr) {
                    if (equal_key != nullptr) *equal_key = *finder.found;
                    return build_result::duplicate;
                }
                continue;
            }
            if (!built) continue;
            // High parts past 2^32 bits take more keys than 32-bit positions count.
            if (g_.coded &&
                !encode_line_pilots(wide_pilots_.data(), g_.partitions, g_.buckets, g_.seg, threads_, lines_)) {
                return build_result::too_large;
            }
            assemble(seed, out);
            return build_result::ok;
        }
        return build_result::exhausted;
    }

  private:
    // Walks the keys over contiguous ranges, one per thread when the source allows it. Returns
    // the status of the first range that did not end ok, or ok.
    template <class Walk>
    key_reader::status over_ranges(std::uint32_t ranges, Walk walk) {
        statuses_.assign(ranges, key_reader::status::ok);
        const std::uint32_t stopped = run_tasks(threads_, ranges, [&](std::uint32_t, std::uint32_t r) {
            const auto first = static_cast<std::uint32_t>(std::uint64_t{n_} * r / ranges);
            const auto last = static_cast<std::uint32_t>(std::uint64_t{n_} * (r + 1) / ranges);
            statuses_[r] = walk(r, first, last);
            return statuses_[r] == key_reader::status::ok;
        });
        return stopped == ranges ? key_reader::status::ok : statuses_[stopped];
    }

    // Makes each partition's hashes contiguous in hashes_, in key order within a partition: in
    // one walk when hash_in_one_walk() places them; otherwise one walk counts each range's keys
    // per partition, a second hashes the keys again straight into place. Hashing twice costs
    // less than moving the hashes around afterwards, and needs no second array.
    key_reader::status hash_by_partition(const hash_seeds& seeds) {
        const std::uint32_t parts = g_.partitions;
        const std::uint32_t ranges = ranges_;
        if (parts == 1) {
            offsets_.assign({0, n_});
            starts_.assign({0});
            return over_ranges(ranges, [&](std::uint32_t, std::uint32_t first, std::uint32_t last) {
                return reader_.hash_range(seeds, first, last, hashes_.get() + first);
            });
        }
        if (room_ != 0 && hash_in_one_walk(seeds)) return key_reader::status::ok;
        // cursor_[r * parts + p]: where range r's next hash of partition p goes; end_ likewise.
        cursor_.assign(std::size_t{ranges} * parts, 0);
        auto st = over_ranges(ranges, [&](std::uint32_t r, std::uint32_t first, std::uint32_t last) {
            return reader_.hash_partitioned(seeds, first, last,
                                            {parts, cursor_.data() + std::size_t{r} * parts, nullptr, nullptr});
        });
        if (st != key_reader::status::ok) return st;
        offsets_.resize(parts + 1);
        end_.resize(cursor_.size());
        std::uint32_t at = 0;
        for (std::uint32_t p = 0; p < parts; ++p) {
            offsets_[p] = at;
            for (std::size_t i = p; i < cursor_.size(); i += parts) {
                const std::uint32_t count = cursor_[i];
                cursor_[i] = at;
                at += count;
                end_[i] = at;
            }
        }
        offsets_[parts] = at;
        starts_.assign(offsets_.begin(), offsets_.end() - 1);
        return over_ranges(ranges, [&](std::uint32_t r, std::uint32_t first, std::uint32_t last) {
            const std::size_t row = std::size_t{r} * parts;
            return reader_.hash_partitioned(seeds, first, last,
                                            {parts, cursor_.data() + row, end_.data() + row, hashes_.get()});
        });
    }

    // The room a partition's hashes get when one walk places them (hash_in_one_walk()): the
    // partition's expected key count, whose spread is about its square root, plus five times
    // that, which one partition in about 3 x 10^6 outgrows. 0 when the keys are walked over
    // several ranges, which need the counts first, when the rooms could not be addressed, and
    // for a caller's adapter, whose two walks also catch most keys that change between walks.
    std::uint32_t room_per_partition() const {
        if (!reader_.concurrent() || ranges_ != 1 || g_.partitions == 1) return 0;
        const std::uint64_t per = (std::uint64_t{n_} + g_.partitions - 1) / g_.partitions;
        const auto room = per + static_cast<std::uint64_t>(5 * std::sqrt(static_cast<double>(per))) + 1;
        return room * g_.partitions <= UINT32_MAX ? static_cast<std::uint32_t>(room) : 0;
    }

    // Places each hash, in one walk, in the room of its partition at p * room_. Saves the
    // counting walk of the exact layout at the cost of the extra room (about 8 % of the hashes'
    // memory at 4096 keys a partition). False if a partition outgrew its room or the walk
    // failed: the exact layout then walks again, and reports what the source holds.
    bool hash_in_one_walk(const hash_seeds& seeds) {
        const std::uint32_t parts = g_.partitions;
        cursor_.resize(parts);
        end_.resize(parts);
        for (std::uint32_t p = 0; p < parts; ++p) {
            cursor_[p] = p * room_;
            end_[p] = cursor_[p] + room_;
        }
        if (reader_.hash_partitioned(seeds, 0, n_, {parts, cursor_.data(), end_.data(), hashes_.get()}) !=
            key_reader::status::ok) {
            return false;
        }
        offsets_.resize(parts + 1);
        starts_.resize(parts);
        std::uint32_t at = 0;
        for (std::uint32_t p = 0; p < parts; ++p) {
            offsets_[p] = at;
            starts_[p] = p * room_;
            at += cursor_[p] - starts_[p];
        }
        offsets_[parts] = at;
        return true;
    }

    // Builds every partition, in any order on any thread. Once one partition has failed or
    // found equal hashes the attempt is lost, and the rest only look for equal hashes, so that
    // the suspects, and with them the outcome, are the same whatever the order. Leaves the
    // sorted suspects in suspects_; false if the attempt is lost.
    bool build_partitions() {
        workers_.resize(std::min(threads_, g_.partitions));
        worker_suspects_.resize(workers_.size());
        for (auto& s : worker_suspects_) s.clear();
        std::atomic<bool> lost{false};
        run_tasks(threads_, g_.partitions, [&](std::uint32_t w, std::uint32_t p) {
            const auto o = workers_[w].build(g_, p, hashes_.get() + starts_[p], offsets_[p + 1] - offsets_[p],
                                             !lost.load(std::memory_order_relaxed), pilots_of(p),
                                             remap_.data() + std::size_t{p} * g_.spare, worker_suspects_[w]);
            if (o != partition_builder::outcome::placed) lost.store(true, std::memory_order_relaxed);
            return true;
        });
        suspects_.clear();
        for (const auto& s : worker_suspects_) suspects_.insert(suspects_.end(), s.begin(), s.end());
        std::sort(suspects_.begin(), suspects_.end());
        suspects_.erase(std::unique(suspects_.begin(), suspects_.end()), suspects_.end());
        return !lost.load();
    }

    // Where partition p's pilots go.
    pilot_destination pilots_of(std::uint32_t p) {
        const std::size_t first = std::size_t{p} * g_.buckets;
        pilot_destination d;
        if (g_.pilot_bits == kBytePilotBits) {
            d.bytes = pilots_.data() + first;
        } else {
            d.words = wide_pilots_.data() + first;
        }
        return d;
    }

    void assemble(std::uint64_t seed, vesk_s& out) {
        if (g_.pilot_bits != kBytePilotBits && !g_.coded) {
            pilots_.resize(static_cast<std::size_t>(pilot_section_bytes(wide_pilots_.size(), g_.pilot_bits)));
            pack_pilots(wide_pilots_.data(), wide_pilots_.size(), g_.pilot_bits, pilots_.data());
        }
        function_parts parts;
        parts.seed = seed;
        parts.n = n_;
        parts.partitions = g_.partitions;
        parts.buckets_per_partition = g_.buckets;
        parts.spare = g_.spare;
        parts.pilot_bits = g_.pilot_bits;
        parts.seg = g_.seg;
        parts.offsets = offsets_.data();
        parts.pilots = pilots_.data();
        parts.remap = remap_.data();
        if (g_.coded) {
            parts.lines = true;
            std::copy(std::begin(lines_.buckets_per_line), std::end(lines_.buckets_per_line), parts.buckets_per_line);
            parts.pilots = reinterpret_cast<const std::uint8_t*>(lines_.lines.data());
            parts.coded_lines = lines_.lines.size() / kLineWords;
            parts.overflow = lines_.overflow.data();
            parts.overflow_pilots = lines_.overflow.size();
        }
        out.assign(parts);
    }

    key_reader& reader_;
    const std::uint32_t n_;
    const geometry g_;
    const std::uint32_t threads_;
    const std::uint32_t ranges_;  // contiguous ranges of keys hashed at once
    const std::uint32_t room_;    // see room_per_partition()

    // Partition p's hashes are hashes_[starts_[p] .. starts_[p] + offsets_[p + 1] - offsets_[p]),
    // in key order; starts_ is offsets_ unless one walk placed them (hash_in_one_walk()).
    std::unique_ptr<std::uint64_t[]> hashes_;
    std::vector<std::uint32_t> offsets_;  // the function's: where each partition's positions begin
    std::vector<std::uint32_t> starts_;
    std::vector<std::uint32_t> cursor_, end_;
    std::vector<key_reader::status> statuses_;
    std::vector<std::uint8_t> pilots_;        // the pilot section as stored
    std::vector<std::uint16_t> wide_pilots_;  // wide pilots by bucket, before they are packed or coded
    line_pilot_arrays lines_;
    std::vector<std::uint16_t> remap_;
    std::vector<partition_builder> workers_;
    std::vector<std::vector<std::uint64_t>> worker_suspects_;
    std::vector<std::uint64_t> suspects_;  // sorted, each once
};

}  // namespace

bool params_for_tradeoff(int tradeoff, build_params& out) {
    const tradeoff_setting* const setting = find_tradeoff(tradeoff);
    if (setting == nullptr) return false;
    const std::uint32_t threads = out.threads;
    out = setting->params;
    out.threads = threads;
    return true;
}

build_result build(key_reader& reader, std::uint32_t n, vesk_s& out, const build_params& params,
                   std::vector<unsigned char>* equal_key) {
    if (n == 0) {
        // Still read the source: it must indeed be empty.
        if (reader.hash_range(hash_seeds::from_seed(attempt_seed(0)), 0, 0, nullptr) != key_reader::status::ok) {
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
    builder b(reader, n, g, resolve_threads(params.threads));
    return b.run(out, equal_key);
}

}  // namespace vesk::detail
