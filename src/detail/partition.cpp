// SPDX-License-Identifier: MIT
// partition.cpp: ordering a partition's buckets, placing them with evictions, filling its remap.
// The method is described at the top of builder.cpp.
#include "detail/partition.h"

#include <algorithm>

namespace vesk::detail {
namespace {

constexpr std::uint32_t kFree = UINT32_MAX;
// Times a partition is placed, each with its own pseudo-random restarting points, before the
// seed is given up on.
constexpr std::uint32_t kPlacementRounds = 4;
// The weight of a bucket that may not be evicted. No set of victims weighs as much: a bucket of
// k keys in a partition of at most 2^16 meets victims of at most 2^16 - k keys, so its cost, at
// most k (2^16 - k)^3 (eviction_weight()), stays below 2^61. place_evicting() stops adding once
// a sum reaches the best so far, at most this, so a sum is at most five times this, below 2^64.
constexpr std::uint64_t kUnplaceable = std::uint64_t{1} << 61;

}  // namespace

partition_builder::outcome partition_builder::build(const geometry& g, std::uint32_t p, const std::uint64_t* hs,
                                                    std::uint32_t np, bool place, pilot_destination pilots,
                                                    std::uint16_t* remap, std::vector<std::uint64_t>& suspects) {
    buckets_ = g.buckets;
    np_ = np;
    const std::uint32_t largest = group_by_bucket(hs, np, g.seg);
    const bool addressable = np != 0 && np <= kMaxPartitionKeys;
    if (place && addressable) {
        m_ = np + g.spare;
        pilot_bits_ = g.pilot_bits;
        order_by_size(largest);
        // A partition that runs out of evictions starts over with other restarting points, which
        // the image does not record: cheaper than a new seed, which starts every partition over.
        std::uint32_t round = 0;
        while (!place_all(p, round, largest)) {
            // Equal hashes fail every round.
            if (round == 0 && report_equal_hashes(suspects)) return outcome::equal_hashes;
            if (++round == kPlacementRounds) return outcome::failed;
        }
        fill_remap(remap);
        store_pilots(pilots);
        return outcome::placed;
    }
    if (report_equal_hashes(suspects)) return outcome::equal_hashes;
    return place || !addressable ? outcome::failed : outcome::checked;
}

// Groups the hashes by bucket with a counting sort, each bucket's in key order. Returns the size
// of the largest bucket.
std::uint32_t partition_builder::group_by_bucket(const std::uint64_t* hs, std::uint32_t np, const std::uint32_t* seg) {
    const std::uint32_t nb = buckets_;
    start_.assign(nb + 1, 0);
    bucket_.resize(np);
    const bucket_map map(seg);
    for (std::uint32_t i = 0; i < np; ++i) {
        bucket_[i] = static_cast<std::uint32_t>(bucket_of(hs[i], map));
        ++start_[bucket_[i] + 1];
    }
    std::uint32_t largest = 0;
    for (std::uint32_t b = 0; b < nb; ++b) {
        largest = std::max(largest, start_[b + 1]);
        start_[b + 1] += start_[b];
    }
    hashes_.resize(np);
    cursor_.assign(start_.begin(), start_.end() - 1);
    for (std::uint32_t i = 0; i < np; ++i) hashes_[cursor_[bucket_[i]]++] = hs[i];
    return largest;
}

// Sorts every bucket's hashes and adds each hash that two keys share to suspects, once. Two keys
// of one hash share a bucket and a slot under every pilot, so no placement succeeds with them,
// and only a partition that did not place needs this. Returns whether there were any.
bool partition_builder::report_equal_hashes(std::vector<std::uint64_t>& suspects) {
    const std::size_t before = suspects.size();
    for (std::uint32_t b = 0; b < buckets_; ++b) {
        std::uint64_t* const first = hashes_.data() + start_[b];
        std::uint64_t* const last = hashes_.data() + start_[b + 1];
        std::sort(first, last);
        for (const std::uint64_t* q = first + 1; q < last; ++q) {
            if (*q == q[-1] && (q == first + 1 || q[-2] != *q)) suspects.push_back(*q);
        }
    }
    return suspects.size() != before;
}

// Buckets by size, largest first; equal sizes by index, for determinism.
void partition_builder::order_by_size(std::uint32_t largest) {
    const std::uint32_t nb = buckets_;
    by_size_.assign(largest + 2, 0);
    for (std::uint32_t b = 0; b < nb; ++b) ++by_size_[largest - size_of(b)];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : by_size_) {
        const std::uint32_t k = c;
        c = sum;
        sum += k;
    }
    order_.resize(nb);
    for (std::uint32_t b = 0; b < nb; ++b) order_[by_size_[largest - size_of(b)]++] = b;
}

// Places every bucket, evicting where no pilot fits. False when the eviction budget runs out or
// a bucket has no pilot at all under this seed.
bool partition_builder::place_all(std::uint32_t p, std::uint32_t round, std::uint32_t largest) {
    pilots_.assign(buckets_, 0);
    owner_.assign(m_, kFree);
    slots_.resize(largest);
    pending_.clear();
    recent_.fill(kFree);
    recent_next_ = 0;
    recent_count_.assign(buckets_, 0);
    weight_.resize(std::size_t{buckets_} + 1);
    weight_[0] = 0;
    for (std::uint32_t b = 0; b < buckets_; ++b) weight_[b + 1] = eviction_weight(size_of(b));
    rng_ = mix64((std::uint64_t{round} << 32 | p) + 1) | 1;
    // Each eviction undoes one placement; past this budget the round is given up on. A budget of
    // a few evictions per key is rarely reached below lambda = 3.7. Wide pilots at lambda 4.9
    // rarely evict at all (docs/library.md counts how rarely), but the rare partition that
    // cycles would spend 8 per key on a round that fails: 2 per key fails such a round sooner
    // and leaves another round to place it.
    const std::uint64_t per_key = pilot_bits_ == kBytePilotBits ? 8 : 2;
    std::uint64_t budget = per_key * np_ + 256;
    std::size_t next = 0;
    while (true) {
        std::uint32_t b;
        std::uint32_t first_pilot = 0;
        if (!pending_.empty()) {
            b = pending_.back();
            pending_.pop_back();
            // A bucket placed again starts its pilots somewhere new, so that it does not keep
            // taking back the slots it was just evicted from.
            rng_ ^= rng_ << 13;
            rng_ ^= rng_ >> 7;
            rng_ ^= rng_ << 17;
            first_pilot = static_cast<std::uint32_t>(rng_ >> (64 - pilot_bits_));
        } else if (next < order_.size() && size_of(order_[next]) > 0) {
            b = order_[next++];
        } else {
            return true;
        }
        if (place_free(b, first_pilot)) continue;
        if (budget == 0 || !place_evicting(b, first_pilot)) return false;
        --budget;
    }
}

void partition_builder::store_pilots(pilot_destination out) const {
    if (out.words != nullptr) {
        std::copy(pilots_.begin(), pilots_.end(), out.words);
    } else {
        std::transform(pilots_.begin(), pilots_.end(), out.bytes,
                       [](std::uint16_t pilot) { return static_cast<std::uint8_t>(pilot); });
    }
}

// Sends the occupied spare slots, in order, onto the free slots below np, in order.
void partition_builder::fill_remap(std::uint16_t* remap) const {
    std::uint32_t hole = 0;
    for (std::uint32_t s = np_; s < m_; ++s) {
        if (owner_[s] == kFree) {
            remap[s - np_] = 0;
            continue;
        }
        while (owner_[hole] != kFree) ++hole;
        remap[s - np_] = static_cast<std::uint16_t>(hole++);
    }
}

// Places bucket b with the first pilot, from first_pilot on, that gives each of its keys a free
// slot of its own.
bool partition_builder::place_free(std::uint32_t b, std::uint32_t first_pilot) {
    const std::uint32_t size = size_of(b);
    const std::uint64_t* const hashes = hashes_.data() + start_[b];
    const std::uint32_t* const owner = owner_.data();
    const std::uint32_t m = m_;
    // 1 when key k's slot under pilot is free, else 0: a number, so that two tests combine
    // without a branch between them.
    const auto free_under = [&](std::uint32_t pilot, std::uint32_t k) {
        return std::uint32_t{owner[slot_of(hashes[k], pilot, m)] == kFree};
    };
    // Most pilots already fail on the first key. Testing it for a block of pilots at once, into
    // a mask, keeps the random outcome of each test off the branch predictor; the pilots left
    // are tested on the other keys two at a time (the last one twice when they are odd), with
    // one branch for two outcomes, and only a pilot they all pass takes its slots.
    constexpr std::uint32_t kBlock = 16;
    const std::uint32_t last_pilot = pilot_count() - 1;
    for (std::uint32_t block = 0; block <= last_pilot; block += kBlock) {
        std::uint32_t mask = 0;
        for (std::uint32_t j = 0; j < kBlock; ++j) {
            mask |= free_under((first_pilot + block + j) & last_pilot, 0) << j;
        }
        for (; mask != 0; mask &= mask - 1) {
            const std::uint32_t pilot =
                (first_pilot + block + static_cast<std::uint32_t>(__builtin_ctz(mask))) & last_pilot;
            bool fits = true;
            for (std::uint32_t k = 1; k < size && fits; k += 2) {
                fits = (free_under(pilot, k) & free_under(pilot, std::min(k + 1, size - 1))) != 0;
            }
            if (fits && take(b, pilot)) return true;
        }
    }
    return false;
}

// Gives bucket b the pilot, under which each of its keys finds its slot free, unless two of them
// find the same one.
bool partition_builder::take(std::uint32_t b, std::uint32_t pilot) {
    const std::uint32_t size = size_of(b);
    const std::uint64_t* const hashes = hashes_.data() + start_[b];
    std::uint32_t* const slots = slots_.data();
    std::uint32_t k = 0;
    for (; k < size; ++k) {
        slots[k] = slot_of(hashes[k], pilot, m_);
        if (owner_[slots[k]] != kFree) break;
        owner_[slots[k]] = b;
    }
    if (k == size) {
        pilots_[b] = static_cast<std::uint16_t>(pilot);
        return true;
    }
    while (k-- > 0) owner_[slots[k]] = kFree;
    return false;
}

// No pilot fits: takes the pilot whose slots are held by the least weight of other buckets
// (eviction_weight(), so small buckets are preferred victims), evicts those buckets and
// queues them to be placed again. Buckets placed a moment ago are never victims, which breaks
// two-bucket cycles. False if every pilot is blocked.
bool partition_builder::place_evicting(std::uint32_t b, std::uint32_t first_pilot) {
    const std::uint32_t size = size_of(b);
    const std::uint64_t* const hashes = hashes_.data() + start_[b];
    std::uint32_t* const slots = slots_.data();
    // A pilot costs the weights of its slots' owners, summed without a branch per key (weight_
    // makes a recent bucket cost more than any set of victims can); only a pilot that beats the
    // best so far is checked for two keys on one slot, which disqualifies it.
    std::uint64_t best_cost = kUnplaceable;
    std::uint32_t best = 0;
    const std::uint32_t last_pilot = pilot_count() - 1;
    for (std::uint32_t i = 0; i <= last_pilot; ++i) {
        const std::uint32_t pilot = (first_pilot + i) & last_pilot;
        std::uint64_t cost = 0;
        for (std::uint32_t k = 0; k < size && cost < best_cost; k += 4) {
            const std::uint32_t end = std::min(k + 4, size);
            for (std::uint32_t j = k; j < end; ++j) {
                slots[j] = slot_of(hashes[j], pilot, m_);
                cost += weight_of(owner_[slots[j]]);
            }
        }
        if (cost >= best_cost || has_repeat(slots, size)) continue;
        best_cost = cost;
        best = pilot;
        // place_free() found no pilot with every slot free, so no cost is below one bucket of
        // one key: the rest of the scan cannot do better.
        if (best_cost == 1) break;
    }
    if (best_cost == kUnplaceable) return false;
    // The victims are queued in the order of b's keys, which must not depend on the order the
    // keys were read in: ascending.
    std::sort(hashes_.data() + start_[b], hashes_.data() + start_[b + 1]);
    for (std::uint32_t k = 0; k < size; ++k) {
        const std::uint32_t s = slot_of(hashes[k], best, m_);
        const std::uint32_t o = owner_[s];
        if (o != kFree) unplace(o);
        owner_[s] = b;
    }
    pilots_[b] = static_cast<std::uint16_t>(best);
    std::uint32_t& slot = recent_[recent_next_++ % recent_.size()];
    if (slot != kFree) set_recent(slot, -1);
    slot = b;
    set_recent(b, +1);
    return true;
}

// Whether two of the slots are the same.
bool partition_builder::has_repeat(const std::uint32_t* slots, std::uint32_t size) {
    for (std::uint32_t k = 1; k < size; ++k) {
        if (std::find(slots, slots + k, slots[k]) != slots + k) return true;
    }
    return false;
}

// Counts b into recent_ (change +1) or out of it (-1), and makes it unevictable while it is there.
void partition_builder::set_recent(std::uint32_t b, int change) {
    recent_count_[b] = static_cast<std::uint8_t>(recent_count_[b] + change);
    const std::uint32_t size = size_of(b);
    weight_[b + 1] = recent_count_[b] != 0 ? kUnplaceable : eviction_weight(size);
}

// A bucket of k keys placed again into a table filled to f needs about (1 - f)^-k tries, so
// victims are weighed by a power of their size. Wide pilots fill the table with larger buckets,
// and evicting those costs more: size cubed builds a wide-pilot function at lambda 4.9 in 0.4
// of the time size squared takes, which one-byte pilots keep.
std::uint64_t partition_builder::eviction_weight(std::uint32_t size) const {
    const std::uint64_t square = std::uint64_t{size} * size;
    return pilot_bits_ == kBytePilotBits ? square : square * size;
}

void partition_builder::unplace(std::uint32_t b) {
    const std::uint64_t* const hashes = hashes_.data() + start_[b];
    for (std::uint32_t k = 0; k < size_of(b); ++k) owner_[slot_of(hashes[k], pilots_[b], m_)] = kFree;
    pilots_[b] = 0;
    pending_.push_back(b);
}

}  // namespace vesk::detail
