// SPDX-License-Identifier: MIT
// join.h: functions made of shards, and the image that holds them (docs/image.md, "Joined
// images").
//
//   header     64 bytes: magic, version 9, byte order, length, checksum, keys, shards, the
//              number of parts held, the first part's shard, and the directory's bytes
//   directory  16 bytes a part: the keys of the parts before it, and its image's offset
//   parts      each a whole single-function image, in shard order, each at the first multiple
//              of 64 bytes after the one before (or after the directory), zero bytes between
//
// A part on a 64-byte boundary of a container on one (as every owned image is) has its lines of
// line-coded pilots on cache lines, so a query reads its pilot from one. Version 8 held the
// parts back to back, 8-byte aligned; it still opens.
//
// The container holds either one shard of a set (what vesk_new() builds with a shard set, so
// that its image carries its place) or all of them (what vesk_join() makes). A key of shard i
// of a joined function has position (keys of shards 0 .. i-1) + its position in shard i.
#ifndef VESK_DETAIL_JOIN_H
#define VESK_DETAIL_JOIN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "detail/function.h"
#include "detail/shard.h"

namespace vesk::detail {

constexpr std::uint32_t kJoinedImageVersion = 9;
constexpr std::uint32_t kPackedJoinedImageVersion = 8;
constexpr std::size_t kJoinedHeaderBytes = 64;
constexpr std::size_t kDirectoryEntryBytes = 16;
// The most keys a joined function holds: positions stay far from the top of 64 bits, and a
// directory of 2^32 - 1 shards still addresses them.
constexpr std::uint64_t kMaxJoinedKeys = std::uint64_t{1} << 40;

// The size the 32-bit calls report for total keys: total, or UINT32_MAX when it does not fit,
// so that no 32-bit answer of such a function looks like a position.
inline std::uint32_t narrow_size(std::uint64_t total) {
    return total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
}

// The query of a joined function: the key's shard by shard_of(), then that shard's own query,
// whose function is bound in place to its image inside the joined image. The bases, the keys
// of the shards before each, sit in an array of their own, 8 shards to a cache line, rather than
// each on a line beside its function.
class joined_function {
  public:
    joined_function(std::uint32_t shards, std::unique_ptr<vesk_s[]> functions, std::unique_ptr<std::uint64_t[]> bases,
                    std::uint64_t total)
        : shards_(shards),
          total_(total),
          functions_(std::move(functions)),
          bases_(std::move(bases)),
          shared_seeds_(functions_[0].seeds),
          storage_(storage_of(functions_.get(), shards)) {}

    std::uint32_t shards() const { return shards_; }
    std::uint64_t total() const { return total_; }
    // Shard s's function, bound in place to its part of the joined image.
    const vesk_s& shard_function(std::uint32_t s) const { return functions_[s]; }
    // The bases, so that a test can hand-set them and the total past 2^32 where no test can
    // build that many keys; set_total() keeps the owner's 32-bit size in step.
    std::uint64_t* bases() { return bases_.get(); }
    void set_total(std::uint64_t total, vesk_s& owner) {
        total_ = total;
        owner.n = narrow_size(total);
    }

    // The position of a key: O(1), the routing hash and one shard's query.
    std::uint64_t search(const void* key, std::uint32_t len) const {
        if (key != nullptr && len == 8) return search_short<8>(key);
        if (key != nullptr && len == 4) return search_short<4>(key);
        const std::uint32_t s = shard_of(key, len, shards_);
        return bases_[s] + functions_[s].search(key, len);
    }

    // The 32-bit answer: search(), or UINT32_MAX for every key when the positions do not fit.
    std::uint32_t search32(const void* key, std::uint32_t len) const {
        return total_ > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(search(key, len));
    }

    // positions[i] = search(keys + i * stride, len) for i < n, the reads of 4- and 8-byte keys
    // overlapped as in vesk_s::search_many(). Position is std::uint64_t, or std::uint32_t for
    // the 32-bit call, which answers UINT32_MAX for every key when the positions do not fit.
    template <class Position>
    void search_many(const unsigned char* keys, std::size_t stride, std::uint32_t len, std::size_t n,
                     Position* positions) const;

  private:
    // How the shards store their pilots: the parts with keys share one image version, and a shard
    // of none answers alike under any (vesk_s::bind()).
    enum class pilot_storage { bytes, wide, coded, lines, deposited_lines };
    static pilot_storage storage_of(const vesk_s* functions, std::uint32_t shards) {
        pilot_storage storage = pilot_storage::bytes;
        for (std::uint32_t s = 0; s < shards; ++s) {
            if (functions[s].n == 0) continue;
            if (functions[s].pilots_lined) {
                return processor_deposits_bits() ? pilot_storage::deposited_lines : pilot_storage::lines;
            }
            if (functions[s].pilots_coded) return pilot_storage::coded;
            if (functions[s].pilot_bits != kBytePilotBits) storage = pilot_storage::wide;
        }
        return storage;
    }

    // shard_of() of a key of Len bytes, for the two or more shards a joined function has.
    template <std::uint32_t Len>
    std::uint32_t route(const void* key) const {
        return static_cast<std::uint32_t>(mul_hi(shard_hash(static_cast<const unsigned char*>(key), Len), shards_));
    }

    // The hash of a 4- or 8-byte key under its shard's seed. The builder keeps its first seed in
    // nearly every build, so the shards nearly always share one: the hash under shard 0's seed,
    // computed beside the routing hash instead of after it, is then the one, and the compare
    // that confirms it is a branch predicted taken, on which nothing waits. A shard of another
    // seed hashes the key again.
    template <std::uint32_t Len>
    std::uint64_t hash_in(const vesk_s& f, const void* key, std::uint64_t shared_hash) const {
        const std::uint64_t own = Len == 8 ? f.seeds.k8 : f.seeds.k4;
        const std::uint64_t shared = Len == 8 ? shared_seeds_.k8 : shared_seeds_.k4;
        if (__builtin_expect(own != shared, 0)) return hash_key(key, Len, f.seeds);
        return shared_hash;
    }

    template <std::uint32_t Len>
    std::uint64_t search_short(const void* key) const {
        const std::uint64_t shared_hash = hash_key(key, Len, shared_seeds_);
        const std::uint32_t s = route<Len>(key);
        const vesk_s& f = functions_[s];
        const std::uint64_t h = hash_in<Len>(f, key, shared_hash);
        switch (storage_) {
            case pilot_storage::deposited_lines: return bases_[s] + f.position<line_pilots<depositing_bits>>(h);
            case pilot_storage::lines: return bases_[s] + f.position<line_pilots<portable_bits>>(h);
            case pilot_storage::coded: return bases_[s] + f.position<coded_pilots>(h);
            case pilot_storage::wide: return bases_[s] + f.position<wide_pilots>(h);
            case pilot_storage::bytes: break;
        }
        return bases_[s] + f.position(h);
    }

    // search_many() of 4- or 8-byte keys.
    template <class Pilots, class Position>
    void search_many_of(const unsigned char* keys, std::size_t stride, std::uint32_t len, std::size_t n,
                        Position* positions) const {
        if (len == 4) return search_many_short<4, Pilots>(keys, stride, n, positions);
        search_many_short<8, Pilots>(keys, stride, n, positions);
    }

    // The shards' pilots are stored as Pilots.
    template <std::uint32_t Len, class Pilots, class Position>
    void search_many_short(const unsigned char* keys, std::size_t stride, std::size_t n, Position* positions) const;

    std::uint32_t shards_;
    std::uint64_t total_;
    std::unique_ptr<vesk_s[]> functions_;
    std::unique_ptr<std::uint64_t[]> bases_;
    hash_seeds shared_seeds_;  // shard 0's
    pilot_storage storage_;
};

// A single-function image to place in a container: its bytes and its keys.
struct part_image {
    const unsigned char* bytes;
    std::size_t size;
    std::uint32_t n;
};

// The single-function image inside f, which is a shard function or an ordinary one.
part_image inner_image(const vesk_s& f);

// Makes f the function of the container of count part images, which are shards first_shard ..
// first_shard + count - 1 of shards (count is 1 or shards), in an image of its own at a multiple
// of 64 bytes: O(their size). Checks the result in full in debug builds. Throws std::bad_alloc.
void make_container(const part_image* parts, std::uint32_t count, std::uint32_t shards, std::uint32_t first_shard,
                    vesk_s& f);

// Whether the size bytes at bytes claim to be a container: its magic and a version of one,
// whatever the rest.
bool is_container(const unsigned char* bytes, std::size_t size);

// Makes f the function of the container of size bytes at bytes: a copy checked in full, or with
// borrow the bytes themselves, checked in O(parts) (the headers, the directory, each part as a
// borrowed single-function image). False if refused; f is then unchanged. Throws std::bad_alloc.
bool open_container(vesk_s& f, const unsigned char* bytes, std::size_t size, bool borrow);

// Why vesk_join() refuses its parts.
enum class join_result { ok, invalid, too_large };

// Makes out the join of count parts (any order), in an image of its own. Throws std::bad_alloc.
join_result join(const vesk_s* const* parts, std::uint32_t count, vesk_s& out);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_JOIN_H
