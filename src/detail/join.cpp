// SPDX-License-Identifier: MIT
// join.cpp: writing, checking and querying the images of shards and of joined functions.
#include "detail/join.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "detail/image.h"

namespace vesk::detail {
namespace {

// The same magic and byte-order mark as a single function's image: the version tells them apart.
constexpr unsigned char kMagic[8] = {'V', 'E', 'S', 'K', 'M', 'P', 'H', 'F'};
constexpr std::uint32_t kByteOrderMark = 0x01020304;

// The header as stored; every member sits at a multiple of its own size, as in image.cpp.
struct container_header {
    unsigned char magic[8];
    std::uint32_t version;
    std::uint32_t byte_order;
    std::uint64_t length;
    std::uint64_t checksum;  // where a single function's image keeps its own, computed alike
    std::uint64_t keys;
    std::uint32_t shards;
    std::uint32_t parts;        // 1, or shards
    std::uint32_t first_shard;  // the shard of the first part; 0 when all are held
    std::uint32_t reserved;     // 0
    std::uint64_t directory_bytes;
};
static_assert(sizeof(container_header) == kJoinedHeaderBytes && offsetof(container_header, checksum) == 24,
              "container_header must have the same layout on every compiler");

struct directory_entry {
    std::uint64_t base;    // the keys of the parts before this one
    std::uint64_t offset;  // of the part's image, from the start of the container
};
static_assert(sizeof(directory_entry) == kDirectoryEntryBytes, "directory entries are two words");

directory_entry entry(const unsigned char* image, std::uint64_t i) {
    directory_entry e;
    std::memcpy(&e, image + kJoinedHeaderBytes + i * kDirectoryEntryBytes, sizeof e);
    return e;
}

std::uint32_t version_of(const unsigned char* image) {
    std::uint32_t v;
    std::memcpy(&v, image + offsetof(container_header, version), sizeof v);
    return v;
}

bool known_version(std::uint32_t version) {
    return version == kJoinedImageVersion || version == kPackedJoinedImageVersion;
}

// A single-function image keeps its length where a container does, in the word after the
// version and byte order; a part's header reaches at least that far into the bytes.
constexpr std::size_t kLengthAt = offsetof(container_header, length);
constexpr std::size_t kLengthEnd = kLengthAt + sizeof(std::uint64_t);

std::uint64_t padded(std::uint64_t bytes) {
    return (bytes + kImageAlignment - 1) & ~std::uint64_t{kImageAlignment - 1};
}

// Where a part starts, given the end of the one before (or of the directory): in version 8 right
// there, in version 9 at the next multiple of 64 bytes.
std::uint64_t part_start(const container_header& h, std::uint64_t previous_end) {
    return h.version == kPackedJoinedImageVersion ? previous_end : padded(previous_end);
}

// The bytes of part i, which starts at start, kLengthEnd or more bytes before size: in version 8
// the distance to the next part's offset (or to the end), in version 9 its own image's length.
// Unchecked: a damaged directory gives a length past the end, or one that wrapped.
std::uint64_t part_size(const unsigned char* image, std::size_t size, const container_header& h, std::uint32_t i,
                        std::uint64_t start) {
    if (h.version == kPackedJoinedImageVersion) return (i + 1 < h.parts ? entry(image, i + 1).offset : size) - start;
    std::uint64_t length;
    std::memcpy(&length, image + start + kLengthAt, sizeof length);
    return length;
}

// The header fields every open checks: what lets the directory be read, and the shape of the set.
bool header_ok(const unsigned char* image, std::size_t size, container_header& h) {
    if (size < kJoinedHeaderBytes || size % 8 != 0) return false;
    std::memcpy(&h, image, sizeof h);
    const bool shape = h.parts == 1 ? h.first_shard < h.shards : h.parts == h.shards && h.first_shard == 0;
    // The directory is checked against the size before its length is added to anything, so no
    // sum below can wrap.
    return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && known_version(h.version) &&
           h.byte_order == kByteOrderMark && h.length == size && h.shards != 0 && h.parts != 0 && shape &&
           h.reserved == 0 && h.keys <= kMaxJoinedKeys &&
           h.directory_bytes == std::uint64_t{h.parts} * kDirectoryEntryBytes &&
           h.directory_bytes < size - kJoinedHeaderBytes;
}

// Checks the directory and each part to depth: parts tile the bytes after the directory in
// order, with only zero bytes up to each 64-byte boundary in version 9, each a single-function
// image of this library, the parts with keys of one format version, and each base the sum of
// the keys before it, the last sum the header's count.
bool parts_ok(const unsigned char* image, std::size_t size, const container_header& h, image_check depth) {
    std::uint64_t end = kJoinedHeaderBytes + h.directory_bytes, keys = 0;
    std::uint32_t version = 0;
    for (std::uint32_t i = 0; i < h.parts; ++i) {
        const directory_entry e = entry(image, i);
        const std::uint64_t start = part_start(h, end);
        if (e.offset != start || e.base != keys || start > size - kLengthEnd) return false;
        if (std::any_of(image + end, image + start, [](unsigned char b) { return b != 0; })) return false;
        const std::uint64_t bytes = part_size(image, size, h, i, start);
        if (bytes == 0 || bytes > size - start || bytes % 8 != 0) return false;
        function_parts f;
        if (!decode_image(image + start, static_cast<std::size_t>(bytes), depth, f)) return false;
        if (f.n != 0) {
            const std::uint32_t v = version_of(image + start);
            if (version != 0 && v != version) return false;
            version = v;
        }
        keys += f.n;
        end = start + bytes;
    }
    return keys == h.keys && end == size;
}

template <std::uint32_t Len>
void joined_batch(const vesk_s& f, const unsigned char* keys, std::size_t stride, std::size_t n,
                  std::uint32_t* positions) {
    f.joined->search_many(keys, stride, Len, n, positions);
}

// Makes f the function of the container at bytes, which owned holds unless it is borrowed.
bool adopt(vesk_s& f, std::unique_ptr<unsigned char[]> owned, const unsigned char* bytes, std::size_t size,
           image_check depth) {
    container_header h;
    if (!header_ok(bytes, size, h)) return false;
    if (depth == image_check::full && image_checksum(bytes, size) != h.checksum) return false;
    if (!parts_ok(bytes, size, h, depth)) return false;
    const auto part_bytes = [&](std::uint32_t i) {
        return static_cast<std::size_t>(part_size(bytes, size, h, i, entry(bytes, i).offset));
    };
    if (h.parts == 1) {
        // One shard is queried as the function it holds; only its image says where it belongs.
        f.open(bytes + entry(bytes, 0).offset, part_bytes(0), true);
        f.shard = h.first_shard;
    } else {
        auto functions = std::make_unique<vesk_s[]>(h.parts);
        auto bases = std::make_unique<std::uint64_t[]>(h.parts);
        for (std::uint32_t i = 0; i < h.parts; ++i) {
            const directory_entry e = entry(bytes, i);
            bases[i] = e.base;
            functions[i].open(bytes + e.offset, part_bytes(i), true);
        }
        auto joined = std::make_shared<const joined_function>(h.shards, std::move(functions), std::move(bases), h.keys);
        f.n = narrow_size(h.keys);
        // Every key leaves search()'s inline path for the call that hands it to the shards.
        f.short_key_floor = UINTPTR_MAX;
        f.batch4 = &joined_batch<4>;
        f.batch8 = &joined_batch<8>;
        f.other_length = &vesk_s::joined_search;
        f.joined = joined.get();
        f.joined_owner = std::move(joined);
        f.shard = 0;
    }
    f.shards = h.shards;
    f.image = bytes;
    f.image_size = size;
    f.owned_image = std::move(owned);
    return true;
}

// Keys per block of the batch query, as in search_many.cpp.
constexpr std::size_t kBlock = 32;

}  // namespace

bool is_container(const unsigned char* bytes, std::size_t size) {
    return size >= kJoinedHeaderBytes && std::memcmp(bytes, kMagic, sizeof kMagic) == 0 &&
           known_version(version_of(bytes));
}

part_image inner_image(const vesk_s& f) {
    if (f.shards == 0) return {f.image, f.image_size, f.n};
    container_header h;
    std::memcpy(&h, f.image, sizeof h);
    const std::uint64_t offset = entry(f.image, 0).offset;
    return {f.image + offset, static_cast<std::size_t>(part_size(f.image, f.image_size, h, 0, offset)), f.n};
}

void make_container(const part_image* parts, std::uint32_t count, std::uint32_t shards, std::uint32_t first_shard,
                    vesk_s& f) {
    std::uint64_t size = kJoinedHeaderBytes + std::uint64_t{count} * kDirectoryEntryBytes;
    for (std::uint32_t i = 0; i < count; ++i) size = padded(size) + parts[i].size;
    std::unique_ptr<unsigned char[]> owner;
    unsigned char* const bytes = image_room(static_cast<std::size_t>(size), owner);
    container_header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kJoinedImageVersion;
    h.byte_order = kByteOrderMark;
    h.length = size;
    h.shards = shards;
    h.parts = count;
    h.first_shard = first_shard;
    h.directory_bytes = std::uint64_t{count} * kDirectoryEntryBytes;
    std::uint64_t end = kJoinedHeaderBytes + h.directory_bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = padded(end);
        const directory_entry e{h.keys, at};
        std::memcpy(bytes + kJoinedHeaderBytes + std::size_t{i} * kDirectoryEntryBytes, &e, sizeof e);
        std::memset(bytes + end, 0, static_cast<std::size_t>(at - end));
        std::memcpy(bytes + at, parts[i].bytes, parts[i].size);
        h.keys += parts[i].n;
        end = at + parts[i].size;
    }
    std::memcpy(bytes, &h, sizeof h);
    h.checksum = image_checksum(bytes, static_cast<std::size_t>(size));
    std::memcpy(bytes + offsetof(container_header, checksum), &h.checksum, sizeof h.checksum);
#ifdef NDEBUG
    const image_check depth = image_check::header;
#else
    const image_check depth = image_check::full;
#endif
    const bool valid = adopt(f, std::move(owner), bytes, static_cast<std::size_t>(size), depth);
    assert(valid && "a container of valid parts breaks the invariants of detail/join.h");
    (void)valid;
}

bool open_container(vesk_s& f, const unsigned char* bytes, std::size_t size, bool borrow) {
    if (borrow) return adopt(f, nullptr, bytes, size, image_check::header);
    // Checked after the copy, so that a caller's buffer changing meanwhile cannot slip
    // unchecked bytes in.
    std::unique_ptr<unsigned char[]> copy;
    unsigned char* const image = image_room(size, copy);
    std::memcpy(image, bytes, size);
    return adopt(f, std::move(copy), image, size, image_check::full);
}

join_result join(const vesk_s* const* parts, std::uint32_t count, vesk_s& out) {
    if (parts == nullptr || count == 0) return join_result::invalid;
    std::vector<part_image> ordered(count, part_image{nullptr, 0, 0});
    std::uint32_t version = 0;
    std::uint64_t keys = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const vesk_s* const p = parts[i];
        // A function over all its keys, a joined one, one of another set of shards, or one given
        // twice.
        if (p == nullptr || p->joined != nullptr || p->shards != count || ordered[p->shard].bytes != nullptr) {
            return join_result::invalid;
        }
        const part_image part = inner_image(*p);
        if (part.n != 0) {
            const std::uint32_t v = version_of(part.bytes);
            if (version != 0 && v != version) return join_result::invalid;
            version = v;
        }
        ordered[p->shard] = part;
        keys += part.n;
    }
    if (keys > kMaxJoinedKeys) return join_result::too_large;
    make_container(ordered.data(), count, count, 0, out);
    return join_result::ok;
}

template <class Position>
void joined_function::search_many(const unsigned char* keys, std::size_t stride, std::uint32_t len, std::size_t n,
                                  Position* positions) const {
    if (sizeof(Position) < sizeof(std::uint64_t) && total_ > UINT32_MAX) {
        std::fill_n(positions, n, static_cast<Position>(UINT32_MAX));
        return;
    }
    if (keys != nullptr && (len == 4 || len == 8)) {
        switch (storage_) {
            case pilot_storage::deposited_lines:
                return search_many_of<line_pilots<depositing_bits>>(keys, stride, len, n, positions);
            case pilot_storage::lines:
                return search_many_of<line_pilots<portable_bits>>(keys, stride, len, n, positions);
            case pilot_storage::coded: return search_many_of<coded_pilots>(keys, stride, len, n, positions);
            case pilot_storage::wide: return search_many_of<wide_pilots>(keys, stride, len, n, positions);
            case pilot_storage::bytes: break;
        }
        return search_many_of<byte_pilots>(keys, stride, len, n, positions);
    }
    for (std::size_t i = 0; i < n; ++i) {
        positions[i] = static_cast<Position>(search(keys == nullptr ? nullptr : keys + i * stride, len));
    }
}

// Hash a block, each key with its own shard's keys, prefetch each key's pilot, then finish each
// key in its shard: the block's pilot reads overlap as they do in one function's batch.
template <std::uint32_t Len, class Pilots, class Position>
void joined_function::search_many_short(const unsigned char* keys, std::size_t stride, std::size_t n,
                                        Position* positions) const {
    struct located {
        std::uint64_t hash;
        std::uint32_t shard, partition, bucket;
    };
    located block[kBlock];
    std::uint32_t rare[kBlock];
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t count = std::min(kBlock, n - start);
        const unsigned char* key = keys + start * stride;
        for (located* k = block; k != block + count; ++k, key += stride) {
            const std::uint64_t shared_hash = hash_key(key, Len, shared_seeds_);
            const std::uint32_t s = route<Len>(key);
            const vesk_s& f = functions_[s];
            const std::uint64_t h = hash_in<Len>(f, key, shared_hash);
            const vesk_s::locus at = f.locate(h);
            *k = {h, s, static_cast<std::uint32_t>(at.partition), static_cast<std::uint32_t>(at.bucket)};
            f.template prefetch_pilot<Pilots>(h, at);
        }
        std::uint32_t rare_count = 0;
        Position* const out = positions + start;
        for (std::size_t i = 0; i < count; ++i) {
            const located& k = block[i];
            const vesk_s& f = functions_[k.shard];
            const vesk_s::locus at{k.partition, k.bucket};
            const std::uint32_t pos = f.common_position<Pilots>(k.hash, at);
            out[i] = static_cast<Position>(bases_[k.shard] + pos);
            if (__builtin_expect(pos == vesk_s::kRare, 0)) rare[rare_count++] = static_cast<std::uint32_t>(i);
        }
        for (std::uint32_t r = 0; r < rare_count; ++r) {
            const located& k = block[rare[r]];
            out[rare[r]] = static_cast<Position>(
                bases_[k.shard] + functions_[k.shard].template rare_position<Pilots>(k.hash, {k.partition, k.bucket}));
        }
    }
}

template void joined_function::search_many<std::uint32_t>(const unsigned char*, std::size_t, std::uint32_t, std::size_t,
                                                          std::uint32_t*) const;
template void joined_function::search_many<std::uint64_t>(const unsigned char*, std::size_t, std::uint32_t, std::size_t,
                                                          std::uint64_t*) const;

}  // namespace vesk::detail

std::uint32_t vesk_s::joined_search(const vesk_s& f, const void* key, std::uint32_t len) {
    return f.joined->search32(key, len);
}
