// SPDX-License-Identifier: MIT
// function.h: the query over a function's image.
#ifndef VESK_DETAIL_FUNCTION_H
#define VESK_DETAIL_FUNCTION_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "detail/hash.h"
#include "detail/image.h"

namespace vesk::detail {

class joined_function;

// Where a key of hash h lands inside its partition, for a given pilot. A try costs one xor
// and three multiplies, with no table read: the pilot times an odd constant is xored into h,
// the multiply by a second odd constant carries every bit of the result into the top bits,
// and the range reduction keeps those. The pilot's constant has 31 bits, so that it is an
// immediate of the multiply rather than a register load: its products reach bits 0 .. 38 of
// h, and the only keys of one bucket that no pilot can separate are those whose hashes agree
// on all of those bits, a chance of 2^-39 per pair; such a bucket costs the build one seed.
// Pilots are below 2^8 (one byte each) or, for the wide pilots of detail/image.h, below 2^w.
constexpr std::uint32_t kPilots = 1u << kBytePilotBits;
constexpr std::uint64_t kPilotMul = 0x7f4a7c15ULL;
constexpr std::uint64_t kSlotMul = 0xd6e8feb86659fd93ULL;

inline std::uint32_t slot_of(std::uint64_t h, std::uint32_t pilot, std::uint32_t table) {
    return static_cast<std::uint32_t>(mul_hi((h ^ (pilot * kPilotMul)) * kSlotMul, table));
}

// The bucket of a key inside its partition, from the low 32 bits x of its hash (the partition
// took the high ones). The top four bits of x pick one of 16 segments, each a linear map onto
// a run of buckets: the image stores seg[i] = the run's first bucket (high half) and its
// length (low half), and the bucket is first + ((x & 0x0fffffff) * length >> 28). The runs
// follow the curve of kBucketShape in the builder: crowded buckets first, placed while the
// table is still empty, and buckets of about one key last, placed when it is nearly full.
//
// bucket_map holds the same map in the form the query evaluates, derived from seg when a
// function is bound: the segment's own four bits are folded into the additive constant,
// (x * length + ((first - i * length) << 28)) >> 28, which is the same bucket (the sum never
// exceeds 2^45) for one table read, a multiply and an add, with no mask and no split.

// Two arrays rather than one of pairs: a word index scales within an address, a pair's does not.
struct bucket_map {
    std::uint64_t mul[kSegments] = {};
    std::uint64_t add[kSegments] = {};

    bucket_map() = default;
    explicit bucket_map(const std::uint32_t* runs) {
        for (std::uint32_t i = 0; i < kSegments; ++i) {
            const std::uint64_t first = runs[i] >> 16, length = runs[i] & 0xffffu;
            mul[i] = length;
            add[i] = (first - i * length) << 28;
        }
    }
};

inline std::size_t bucket_of(std::uint64_t h, const bucket_map& map) {
    const auto x = static_cast<std::uint32_t>(h);
    const std::uint32_t i = x >> 28;
    return static_cast<std::size_t>((x * map.mul[i] + map.add[i]) >> 28);
}

inline std::uint32_t partition_of(std::uint64_t h, std::uint32_t partitions) {
    return static_cast<std::uint32_t>(mul_hi(h, partitions));
}

// Where an owned image starts: on a line of line-coded pilots, so that each line, in a single
// image or in a part of a joined one, is one cache line.
constexpr std::size_t kImageAlignment = kLineBits / 8;

// Room for an image of size bytes, allocated into owner, and where in it the image starts: at a
// multiple of kImageAlignment, or of 2 MiB for an image large enough to be advised onto huge
// pages, so that the advice covers all of it (vesk_huge_pages.h). Throws std::bad_alloc.
unsigned char* image_room(std::size_t size, std::unique_ptr<unsigned char[]>& owner);

}  // namespace vesk::detail

// The function. Keys are split by hash into `partitions` partitions of about the same size,
// each an independent hash-and-displace table:
//
//   h          = hash_key(key, keys)
//   p          = partition_of(h, partitions)           base = offsets[p],
//                                                      n_p  = offsets[p + 1] - base
//   b          = p * buckets_per_partition + bucket_of(h, buckets)
//   s          = slot_of(h, pilot b, n_p + spare)
//   position   = base + s                              when s <  n_p
//              = base + remap[p * spare + s - n_p]     when s >= n_p
//
// With one partition, p = 0, base = 0 and n_p = n. The query takes the same steps for one
// partition as for many: a branch on the count would cost more than the steps it saves.
//
// The memory one query reads, counted here and nowhere else (vesk.h gives the total): five
// reads, six for the about 0.5 % of keys whose slot is in the spare slots. Three are lines of this
// object, which stay cached between queries: the first line (the counts, the array pointers,
// the 4/8-byte hash seeds), then buckets.mul[i] and buckets.add[i]. Two are in the image:
// offsets[p] with offsets[p + 1] (one line, two when they straddle one), and pilots[b], which
// waits for the bucket map and is the read most likely to miss the cache at large n (one byte
// per 3.5 keys). The keys in spare slots add remap[...], which waits for the pilot.
//
// A wide-pilot function (w-bit pilots, detail/image.h) takes the same steps in a call of its
// own (other_length, the query of its pilot type chosen when it is bound), which search() enters
// on the compare of the key's pointer (short_key_floor), and reads the w bits of its pilot at
// byte b w / 8 of the pilot array, with pilot_bits and pilot_mask from the second line of this
// object, which stays cached as the others do: in the image, the same memory as a one-byte
// pilot. A function of coded pilots (detail/coded_pilots.h) takes that call too, and reads two
// places of the image for its pilot rather than one: the low part, and the sample of its bucket,
// which the word of the high parts it then reads waits for. A function of line-coded pilots
// (detail/line_pilots.h), what VESK_COMPACT builds, takes that call too and reads one line of the
// image for its pilot, which the bucket alone locates, as it does a one-byte pilot: a call of its
// own then decodes the pilot inside the line (the 1.5 % or so of pilots that overflow their line
// read one more place). `bench/vesk-bench instructions` counts a query of the compact setting as
// vesk_search_compact beside vesk_search.
//
// The arrays live in one image (detail/image.h), owned when the function was built or copied,
// borrowed when a caller opened its own mapped bytes in place. The query cannot tell which. An
// owned image of 4 MiB or more (from about 1.4 x 10^7 keys) is advised to use huge pages, so that
// the pilot reads of large functions miss the TLB less.
//
// Invariants, established by the builder, checked in full by decode_image() for a built or a
// copied function and relied on by the query:
//  - offsets has partitions + 1 entries, offsets[0] = 0, offsets[partitions] = n, and every
//    partition holds at least one key and at most 65536, so remap entries fit in 16 bits and
//    base + remap[...] < n always.
//  - seg describes runs that tile 0 .. buckets_per_partition - 1, so b stays in its partition.
//  - Over the keys of partition p the slots s are distinct and cover n_p of the n_p + spare
//    slots; remap sends the occupied slots >= n_p one-to-one onto the free slots < n_p, and
//    every other remap entry is 0. Hence the keys fill base .. base + n_p - 1 exactly.
//  - Buckets with no keys have pilot 0; a wide-pilot section's bits past its last pilot are 0.
//  - Nothing here depends on addresses, on the build flags or on the order of the keys: the
//    same key set gives the same image on every run and on every host of one byte order.
// A borrowed image is checked only as far as its header and segment table (O(1)); the query
// is written so that any bytes in the rest still give a position below n, read only inside
// the image (see position()).
struct alignas(64) vesk_s {
    // What the query reads, in the first 64 bytes: the counts, the array pointers and the
    // 4- and 8-byte hash seeds (seeds.k4 and seeds.k8); the seeds of other lengths follow, then
    // the bucket map, derived from the image's segment table (two of its four lines are read).
    std::uint32_t n = 0;
    std::uint32_t partitions = 0;
    std::uint32_t buckets_per_partition = 0;
    std::uint32_t spare = 0;
    // The address a key must lie above to take the inline path of search(): 0 for one-byte
    // pilots, so that only a null key leaves it, and the highest address for wide pilots, so
    // that every key does, on the compare that tests the pointer anyway.
    std::uintptr_t short_key_floor = 0;
    const std::uint32_t* offsets = nullptr;
    const std::uint8_t* pilots = nullptr;
    const std::uint16_t* remap = nullptr;
    vesk::detail::hash_seeds seeds{};
    std::uint32_t pilot_bits = vesk::detail::kBytePilotBits;  // 8 for one-byte pilots
    std::uint32_t pilot_mask = 0;                             // 2^pilot_bits - 1
    // The search_many_short() of 4- and 8-byte keys and the query of keys that leave search()'s
    // inline path, for this function's pilots, chosen when it is bound (use_pilots()), so that
    // no query tests the pilot width.
    using batch_query = void (*)(const vesk_s&, const unsigned char*, std::size_t, std::size_t, std::uint32_t*);
    batch_query batch4 = nullptr, batch8 = nullptr;
    using single_query = std::uint32_t (*)(const vesk_s&, const void*, std::uint32_t);
    single_query other_length = nullptr;
    // The search_strings_of() of this function's pilots, chosen beside the three above.
    using string_query = void (*)(const vesk_s&, const char* const*, const std::uint32_t*, std::size_t, std::uint32_t*);
    string_query batch_strings = nullptr;
    // The shards of a joined function (detail/join.h), which every query is handed to; null for
    // any other. Read only on the call that wide pilots and other lengths take anyway.
    const vesk::detail::joined_function* joined = nullptr;
    alignas(64) vesk::detail::bucket_map buckets{};
    // Where coded pilots lie and how each segment's are split (detail/coded_pilots.h); unused
    // by the other pilots.
    vesk::detail::coded_pilot_view coded{};
    bool pilots_coded = false;
    // Where line-coded pilots lie (detail/line_pilots.h); unused by the other pilots.
    vesk::detail::line_pilot_view lined{};
    bool pilots_lined = false;

    // The image the pointers above refer to: image_size bytes at image, which lies in owned_image
    // holds unless the function is borrowed.
    const unsigned char* image = nullptr;
    std::size_t image_size = 0;
    std::unique_ptr<unsigned char[]> owned_image;
    // What the image records of a shard function's place among its shards: shard `shard` of
    // `shards`, or shards = 0 for a function built over all its keys.
    std::uint32_t shard = 0, shards = 0;
    // What `joined` points to, which a joined function owns.
    std::shared_ptr<const vesk::detail::joined_function> joined_owner;

    // Makes this the function of parts, copied into an image of its own: O(size of the
    // image). In debug builds, checks the image in full, so every construction is checked.
    // Throws std::bad_alloc; this function is then unchanged.
    void assign(const vesk::detail::function_parts& parts);

    // Makes this the function of the image of size bytes at bytes: a copy of them, checked
    // in full, or with borrow the bytes themselves (8-byte aligned, kept unchanged until the
    // function is destroyed), checked in O(1). False if the image is refused; this function is
    // then unchanged. Throws std::bad_alloc.
    bool open(const unsigned char* bytes, std::size_t size, bool borrow);

  private:
    // Points the query at the arrays of parts, which lie in image.
    void bind(const vesk::detail::function_parts& parts) {
        n = parts.n;
        partitions = parts.partitions;
        buckets_per_partition = parts.buckets_per_partition;
        spare = parts.spare;
        pilot_bits = parts.pilot_bits;
        pilot_mask = (std::uint32_t{1} << pilot_bits) - 1;
        pilots_coded = parts.coded;
        pilots_lined = parts.lines;
        if (parts.lines && vesk::detail::processor_deposits_bits()) {
            use_pilots<vesk::detail::line_pilots<vesk::detail::depositing_bits>>();
        } else if (parts.lines) {
            use_pilots<vesk::detail::line_pilots<vesk::detail::portable_bits>>();
        } else if (parts.coded) {
            use_pilots<vesk::detail::coded_pilots>();
        } else if (pilot_bits == vesk::detail::kBytePilotBits) {
            use_pilots<vesk::detail::byte_pilots>();
        } else {
            use_pilots<vesk::detail::wide_pilots>();
        }
        buckets = vesk::detail::bucket_map(parts.seg);
        offsets = parts.offsets;
        pilots = parts.pilots;
        remap = parts.remap;
        coded.bind(parts.pilots, parts.high, static_cast<std::size_t>(parts.high_words), parts.samples, parts.seg,
                   parts.low_widths, parts.buckets_per_partition);
        lined.bind(reinterpret_cast<const std::uint64_t*>(parts.pilots), parts.overflow,
                   static_cast<std::size_t>(parts.overflow_pilots), parts.seg, parts.buckets_per_line,
                   parts.partitions);
        seeds = vesk::detail::hash_seeds::from_seed(parts.seed);
        if (partitions == 0) {
            // An empty function has no arrays. These stand in for them, so that the query
            // needs no test of its own for it: p = b = s = 0 lands in the spare slots of a
            // partition of no keys, whose remap gives position 0, which below_n() refuses
            // for n = 0 and answers 0. A line of pilot bytes, one high word and one sample, so
            // that the queries of wide, coded and line-coded pilots, which a joined function's
            // empty shards take beside shards of those, read inside them.
            static constexpr std::uint32_t no_offsets[2] = {0, 0};
            alignas(8) static constexpr std::uint8_t no_pilots[vesk::detail::kLineBits / 8 + 8] = {};
            static constexpr std::uint16_t no_remap[1] = {0};
            static constexpr std::uint64_t no_high[1] = {1};
            static constexpr std::uint32_t no_samples[1] = {0};
            offsets = no_offsets;
            pilots = no_pilots;
            remap = no_remap;
            coded.bind(no_pilots, no_high, 1, no_samples, parts.seg, parts.low_widths, 0);
            lined.bind(reinterpret_cast<const std::uint64_t*>(no_pilots), nullptr, 0, parts.seg, parts.buckets_per_line,
                       0);
        }
    }

    // From this many partitions on (256 KiB of offsets, about 2.7 x 10^8 keys), the batch asks
    // for each key's offsets line beside its pilot: the pilot lines streaming through the
    // second-level cache then push the offsets out, and reading them waits for the next level.
    // Below, the line is nearly always at hand and asking costs an instruction for nothing.
    static constexpr std::uint32_t kFarOffsetsPartitions = std::uint32_t{1} << 16;

    // Chooses the queries of Pilots. A key must lie above short_key_floor to take the inline
    // path of search(), which reads one-byte pilots. Needs partitions set.
    template <class Pilots>
    void use_pilots() {
        short_key_floor = Pilots::kWide ? UINTPTR_MAX : 0;
        const bool far = partitions >= kFarOffsetsPartitions;
        batch4 = short_batch<4, Pilots>(far);
        batch8 = short_batch<8, Pilots>(far);
        other_length = &search_other_length<Pilots>;
        batch_strings = &search_strings_of<Pilots>;
    }

  public:
    // The position of a key of any length; a null key is the empty key. The 4- and 8-byte
    // hash is a few instructions and stays inline; other lengths, and a null key, go through
    // a call of their own, so that they cost the short keys no registers and no test beyond
    // the length's and the pointer's. Every key of a wide-pilot function takes that call too
    // (see short_key_floor), which reads its w-bit pilot on the way: no instruction of the
    // one-byte path is spent on the width.
    std::uint32_t search(const void* key, std::uint32_t len) const {
        if (__builtin_expect(reinterpret_cast<std::uintptr_t>(key) > short_key_floor, 1)) {
            // Constant lengths, so that each hash_key() here is its short path alone.
            if (len == 4) return position(vesk::detail::hash_key(key, 4, seeds));
            if (len == 8) return position(vesk::detail::hash_key(key, 8, seeds));
        }
        return other_length(*this, key, len);
    }

    // The position of a key that leaves the inline path of search(), in a function f whose
    // pilots are stored as Pilots: the other_length of every function that is not joined.
    template <class Pilots>
    static std::uint32_t search_other_length(const vesk_s& f, const void* key, std::uint32_t len) {
        return f.position<Pilots>(vesk::detail::hash_key(key, key == nullptr ? 0 : len, f.seeds));
    }

    // The 32-bit answer of a joined function f (detail/join.cpp): the other_length of every
    // joined function, which every key takes.
    static std::uint32_t joined_search(const vesk_s& f, const void* key, std::uint32_t len);

    // positions[i] = search(keys + i * stride, len) for i < n. Keys of 4 and 8 bytes go in
    // blocks: hash a block and prefetch each key's pilot, then finish the block before it, so
    // that the reads of the pilot array overlap instead of following one another and never
    // wait for a block to drain (search_many.cpp measures how far ahead). A wide-pilot
    // function's batch reads its w-bit pilots there, rather than taking the rare path of
    // search() for every key.
    void search_many(const unsigned char* first_key, std::size_t stride, std::uint32_t len, std::size_t n,
                     std::uint32_t* positions) const;

    // positions[i] = search(keys[i], lens[i]) for i < n, in the blocks of search_many(): the keys
    // of a block are hashed, whatever their lengths, while the pilots of the block before are
    // read. A null lens measures each key up to its NUL; a null keys is n empty keys. A joined
    // function answers each key through search().
    void search_strings(const char* const* keys, const std::uint32_t* lens, std::size_t n,
                        std::uint32_t* positions) const;

    // search_strings() with the 64-bit positions of a joined function of any size, which answers
    // each key through its own query.
    void search_strings64(const char* const* keys, const std::uint32_t* lens, std::size_t n,
                          std::uint64_t* positions) const;

    // The position of a key of hash h.
    //
    // Every index read here stays inside the image whatever its body holds: p < partitions
    // and offsets has partitions + 1 entries (p = 0 and the stand-ins of bind() when there
    // are no partitions, which only images of one-byte pilots have); the checked segment
    // table keeps b below partitions * buckets_per_partition, whose pilot section has at
    // least b + 1 bytes, and for w-bit pilots 3 bytes past the one of bit b w (coded pilots clamp
    // their own reads, coded_pilot_view::read()); s < n_p + spare,
    // and when that sum wraps, s is below n_p, so the remap entry read is one of partition p's.
    // Only the stored offsets and remap entries can then push the position past n, and one
    // predictable compare at the end stops that: it is the only cost of opening an image in
    // place, and built functions pay it too, so that one query serves both. Pilots is how the
    // function stores its pilots (detail/image.h).
    //
    // The indices are words, so that no step spends an instruction widening a 32-bit one.
    template <class Pilots = vesk::detail::byte_pilots>
    std::uint32_t position(std::uint64_t h) const {
        return position<Pilots>(h, locate(h));
    }

  private:
    friend class vesk::detail::joined_function;

    // Where the query of a hash reads its pilot: its partition, and its bucket among those of
    // all partitions.
    struct locus {
        std::size_t partition, bucket;
    };

    locus locate(std::uint64_t h) const {
        using namespace vesk::detail;
        const std::size_t p = partition_of(h, partitions);
        return {p, std::size_t{static_cast<std::uint32_t>(p) * buckets_per_partition} + bucket_of(h, buckets)};
    }

    // Where h lands in its partition: the partition's first position, its key count, and h's
    // slot under its bucket's pilot.
    struct landing {
        std::uint32_t base, np, s;
    };

    landing land(std::uint64_t h, locus at, std::uint32_t pilot) const {
        using namespace vesk::detail;
        const std::uint32_t base = offsets[at.partition];
        const std::uint32_t np = offsets[at.partition + 1] - base;
        return {base, np, slot_of(h, pilot, np + spare)};
    }

    // Never a position, since n <= UINT32_MAX.
    static constexpr std::uint32_t kRare = UINT32_MAX;

    // The position of h when it takes the common path, its slot below n_p and the position
    // below n; otherwise kRare. About 0.5 % of the keys land in the spare slots, and only a borrowed
    // image's bad offsets give a position past n.
    template <class Pilots = vesk::detail::byte_pilots>
    std::uint32_t common_position(std::uint64_t h, locus at) const {
        const landing l = land(h, at, pilot<Pilots>(h, at));
        const std::uint32_t pos = l.base + l.s;
        return l.s < l.np && pos < n ? pos : kRare;
    }

    // Keeping the common path straight, with its registers free of what only the remap needs,
    // matters most at large n, where more queries then overlap.
    template <class Pilots = vesk::detail::byte_pilots>
    std::uint32_t position(std::uint64_t h, locus at) const {
        const std::uint32_t pos = common_position<Pilots>(h, at);
        if (__builtin_expect(pos != kRare, 1)) return pos;
        return rare_position<Pilots>(h, at);
    }

    template <class Pilots>
    std::uint32_t pilot(std::uint64_t h, locus at) const {
        if constexpr (Pilots::kLines) {
            return lined.read<typename Pilots::bits>(h, at.partition);
        } else if constexpr (Pilots::kCoded) {
            return coded.read(h, at.partition, at.bucket);
        } else {
            return Pilots::read(pilots, at.bucket, pilot_bits, pilot_mask);
        }
    }

    // Asks for the memory that the pilot of h, at `at`, is read from, ahead of the read.
    template <class Pilots>
    void prefetch_pilot(std::uint64_t h, locus at) const {
        if constexpr (Pilots::kLines) {
            __builtin_prefetch(lined.address(h, at.partition));
        } else if constexpr (Pilots::kCoded) {
            __builtin_prefetch(coded.sample_address(at.bucket));
            __builtin_prefetch(coded.low_address(h, at.partition, at.bucket));
        } else {
            const std::uint8_t* const first = Pilots::first_byte(pilots, at.bucket, pilot_bits);
            __builtin_prefetch(first);
            // wide_pilot() reads the four bytes from first, which end in the next line for 3 of
            // every 64 buckets: unasked, that line is a miss the batch waits for, and at large n
            // those few misses cost more than all the others together.
            if constexpr (Pilots::kWide) __builtin_prefetch(first + 3);
        }
    }

    // The position of a key that common_position() leaves: through the remap when its slot
    // is in the spare slots, and 0 for a position past n.
    template <class Pilots>
    [[gnu::noinline]] std::uint32_t rare_position(std::uint64_t h, locus at) const {
        const landing l = land(h, at, pilot<Pilots>(h, at));
        const std::uint32_t pos = l.s < l.np ? l.base + l.s : l.base + remap[at.partition * spare + (l.s - l.np)];
        return pos < n ? pos : 0;
    }

    // search_many() over keys of other lengths, and a null key array: one search() each.
    [[gnu::noinline]] void search_many_other_length(const unsigned char* first_key, std::size_t stride,
                                                    std::uint32_t len, std::size_t n, std::uint32_t* positions) const;

    // The search_many_short() of Len-byte keys and Pilots, which asks for the offsets lines
    // ahead when far_offsets holds. O(1).
    template <std::uint32_t Len, class Pilots>
    static batch_query short_batch(bool far_offsets);

    // f.search_many() over keys of a length the short hash serves, for a function whose pilots
    // are stored as Pilots; FarOffsets asks for each key's offsets line ahead too.
    template <std::uint32_t Len, class Pilots, bool FarOffsets>
    static void search_many_short(const vesk_s& f, const unsigned char* first_key, std::size_t stride, std::size_t n,
                                  std::uint32_t* positions);

    // f.search_strings() with every key and length given, for a function of Pilots.
    template <class Pilots>
    static void search_strings_of(const vesk_s& f, const char* const* keys, const std::uint32_t* lens, std::size_t n,
                                  std::uint32_t* positions);

    // The block loop of both batches: the positions of n keys, where keys_from(i) gives a cursor
    // whose calls hand out the bytes of key i, i + 1, ... in turn.
    template <class Pilots, bool FarOffsets, class KeysFrom>
    static void search_blocks(const vesk_s& f, std::size_t n, KeysFrom keys_from, std::uint32_t* positions);
};

// The query's fields must share one cache line; the seeds of other lengths may spill.
static_assert(offsetof(vesk_s, seeds) + 2 * sizeof(std::uint64_t) <= 64,
              "vesk_s: the query's fields and the 4/8-byte hash seeds must fit in the first cache line");

#endif  // VESK_DETAIL_FUNCTION_H
