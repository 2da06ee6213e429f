// SPDX-License-Identifier: MIT
// spill.cpp: routing hashes to scratch files, and building the shards from them.
//
// Scratch. At most kMaxGroups files in a private directory made inside the scratch folder
// (mkdtemp(), mode 0700), each created with O_EXCL and mode 0600 and unlinked at once, the
// directory removed as soon as they are open: nothing is left on disk by any way out of the
// build, an abort or a kill included, and closing the descriptors frees the space. A file holds
// the hashes of a group of consecutive shards, in blocks of one shard each: a word
// (shard << 32 | count), then count hashes. Each writing thread keeps a buffer per shard and
// appends a full one at an offset it reserves, so threads never wait on one another.
// Offsets past 2 GiB in 32-bit builds too.
#define _FILE_OFFSET_BITS 64
#include "detail/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "detail/file_reader.h"
#include "detail/join.h"
#include "detail/readers.h"
#include "detail/shard.h"
#include "detail/workers.h"

namespace vesk::detail {
namespace {

// Few enough descriptors for any process, enough that a group of shards is read back and built
// at a small part of the limit.
constexpr std::uint32_t kMaxGroups = 64;
// A writing thread starts for no fewer keys than this.
constexpr std::uint64_t kMinWriterKeys = std::uint64_t{1} << 20;

int write_all(int fd, const void* data, std::size_t bytes, std::uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        const ssize_t put = ::pwrite(fd, p + done, bytes - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return ENOSPC;
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

int read_all(int fd, void* data, std::size_t bytes, std::uint64_t offset) {
    auto* p = static_cast<unsigned char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        const ssize_t got = ::pread(fd, p + done, bytes - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return EIO;
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

class scratch {
  public:
    scratch() = default;
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    ~scratch() {
        for (const int fd : fds_) ::close(fd);
    }

    // Makes `files` unlinked files in a private directory inside dir; 0 or the errno.
    int open(const std::string& dir, std::uint32_t files) {
        std::string path = dir.empty() ? default_dir() : dir;
        path += "/vesk-spill-XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) return errno;
        int err = 0;
        for (std::uint32_t i = 0; i < files && err == 0; ++i) {
            const std::string name = path + "/" + std::to_string(i);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                err = errno;
                break;
            }
            fds_.push_back(fd);
            if (::unlink(name.c_str()) != 0) err = errno;
        }
        if (::rmdir(path.c_str()) != 0 && err == 0) err = errno;
        ends_.reset(new std::atomic<std::uint64_t>[files]());
        return err;
    }

    int fd(std::uint32_t file) const { return fds_[file]; }
    std::atomic<std::uint64_t>& end(std::uint32_t file) { return ends_[file]; }

  private:
    static std::string default_dir() {
        const char* const tmp = std::getenv("TMPDIR");
        return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }

    std::vector<int> fds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> ends_;
};

// Where the spilled hashes go, and how many each shard got.
struct spill_layout {
    std::uint32_t shards;
    std::uint32_t per_group;  // consecutive shards a file holds
    std::size_t buffer_keys;  // a writer's buffer per shard
    scratch& files;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts;
    std::atomic<int> error{0};  // the first write error

    void fail(int err) {
        int none = 0;
        error.compare_exchange_strong(none, err);
    }
};

// One thread's buffers, one per shard, each a block: its header word and then its hashes.
class spill_writer {
  public:
    explicit spill_writer(spill_layout& layout)
        : layout_(layout), blocks_(std::size_t{layout.shards} * (layout.buffer_keys + 1)), fill_(layout.shards, 0) {}

    // False once a write has failed, on any thread.
    bool put(std::uint32_t shard, std::uint64_t h) {
        blocks_[std::size_t{shard} * (layout_.buffer_keys + 1) + 1 + fill_[shard]] = h;
        if (++fill_[shard] == layout_.buffer_keys) flush(shard);
        return layout_.error.load(std::memory_order_relaxed) == 0;
    }

    bool flush_all() {
        for (std::uint32_t s = 0; s < layout_.shards; ++s) flush(s);
        return layout_.error.load() == 0;
    }

  private:
    void flush(std::uint32_t shard) {
        const std::size_t count = fill_[shard];
        if (count == 0) return;
        fill_[shard] = 0;
        std::uint64_t* const block = blocks_.data() + std::size_t{shard} * (layout_.buffer_keys + 1);
        block[0] = std::uint64_t{shard} << 32 | count;
        const std::size_t bytes = (count + 1) * sizeof(std::uint64_t);
        const std::uint32_t file = shard / layout_.per_group;
        const std::uint64_t at = layout_.files.end(file).fetch_add(bytes);
        layout_.counts[shard] += count;
        if (const int err = write_all(layout_.files.fd(file), block, bytes, at)) layout_.fail(err);
    }

    spill_layout& layout_;
    std::vector<std::uint64_t> blocks_;
    std::vector<std::size_t> fill_;
};

class routing_writer final : public key_reader::visitor {
  public:
    routing_writer(spill_writer& out, std::uint32_t shards) : out_(out), shards_(shards) {}
    bool visit(const unsigned char* key, std::uint32_t len, std::uint64_t h) override {
        return out_.put(shard_of(key, len, shards_), h);
    }

  private:
    spill_writer& out_;
    std::uint32_t shards_;
};

// One pass over the source, each key's hash under `seeds` to its shard's file. A file is walked
// in ranges on `writers` threads; any other source through its reader, on one.
key_reader::status route_hashes(const vesk_io_adapter_t& source, std::uint64_t n, const hash_seeds& seeds,
                                std::uint32_t writers, spill_layout& layout) {
    file_state* const file = file_of(source);
    if (file == nullptr) {
        const auto reader = make_reader(source);
        if (!reader) return key_reader::status::malformed;
        spill_writer out(layout);
        routing_writer v(out, layout.shards);
        const key_reader::status st = reader->visit_all(seeds, static_cast<std::uint32_t>(n), v);
        if (st != key_reader::status::ok) return st;
        return out.flush_all() ? st : key_reader::status::stopped;
    }
    std::vector<key_reader::status> statuses(writers, key_reader::status::ok);
    const std::uint32_t stopped = run_tasks(writers, writers, [&](std::uint32_t, std::uint32_t w) {
        spill_writer out(layout);
        const std::uint64_t first = n * w / writers, last = n * (w + 1) / writers;
        statuses[w] = file_walker(*file).walk(first, last, [&](const unsigned char* key, std::uint32_t len) {
            return out.put(shard_of(key, len, layout.shards), hash_key(key, len, seeds));
        });
        if (statuses[w] == key_reader::status::ok && !out.flush_all()) statuses[w] = key_reader::status::stopped;
        return statuses[w] == key_reader::status::ok;
    });
    return stopped == writers ? key_reader::status::ok : statuses[stopped];
}

// The keys of one shard, in the source's order, gathered by one more pass over the source.
class shard_keys final : public key_reader::visitor {
  public:
    explicit shard_keys(std::uint32_t shard, std::uint32_t shards) : shard_(shard), shards_(shards) {}

    bool visit(const unsigned char* key, std::uint32_t len, std::uint64_t) override {
        if (shard_of(key, len, shards_) == shard_) {
            bytes_.insert(bytes_.end(), key, key + len);
            lens_.push_back(len);
        }
        return true;
    }

    key_reader::status gather(const vesk_io_adapter_t& source, std::uint64_t n) {
        key_reader::status st;
        if (file_state* const file = file_of(source)) {
            st = file_walker(*file).walk(0, n,
                                         [&](const unsigned char* k, std::uint32_t len) { return visit(k, len, 0); });
        } else {
            const auto reader = make_reader(source);
            st = reader ? reader->visit_all(hash_seeds{}, static_cast<std::uint32_t>(n), *this)
                        : key_reader::status::malformed;
        }
        std::size_t at = 0;
        for (const std::uint32_t len : lens_) {
            starts_.push_back(reinterpret_cast<const char*>(bytes_.data()) + at);
            at += len;
        }
        return st;
    }

    strings_source source() const {
        return strings_source{starts_.data(), lens_.data(), static_cast<std::uint32_t>(lens_.size())};
    }

  private:
    std::uint32_t shard_, shards_;
    std::vector<unsigned char> bytes_;
    std::vector<std::uint32_t> lens_;
    std::vector<const char*> starts_;
};

bool same_seeds(const hash_seeds& a, const hash_seeds& b) {
    return a.k4 == b.k4 && a.k8 == b.k8 && a.a == b.a && a.b == b.b && a.c == b.c;
}

// A shard's keys as the builder sees them: the spilled hashes under the seed they were taken
// with, and otherwise the keys themselves, gathered from the source the first time they are
// asked for.
class spilled_shard final : public key_reader {
  public:
    spilled_shard(const std::vector<std::uint64_t>& hashes, const hash_seeds& spilled, const vesk_io_adapter_t& source,
                  std::uint64_t n, std::uint32_t shard, std::uint32_t shards)
        : hashes_(hashes), spilled_(spilled), source_(source), n_(n), shard_(shard), shards_(shards) {}

    bool concurrent() const override { return true; }

    status hash_range(const hash_seeds& seeds, std::uint32_t first, std::uint32_t last, std::uint64_t* out) override {
        if (!same_seeds(seeds, spilled_))
            return keys_or_malformed([&](key_reader& r) { return r.hash_range(seeds, first, last, out); });
        std::copy(hashes_.begin() + first, hashes_.begin() + last, out);
        return status::ok;
    }

    status hash_partitioned(const hash_seeds& seeds, std::uint32_t first, std::uint32_t last,
                            const partition_sink& sink) override {
        if (!same_seeds(seeds, spilled_)) {
            return keys_or_malformed([&](key_reader& r) { return r.hash_partitioned(seeds, first, last, sink); });
        }
        for (std::uint32_t i = first; i < last; ++i) {
            if (!sink.put(hashes_[i])) return status::malformed;
        }
        return status::ok;
    }

    status visit_all(const hash_seeds& seeds, std::uint32_t nkeys, visitor& v) override {
        return keys_or_malformed([&](key_reader& r) { return r.visit_all(seeds, nkeys, v); });
    }

  private:
    template <class Walk>
    status keys_or_malformed(Walk walk) {
        std::call_once(gathered_, [&] {
            auto keys = std::make_unique<shard_keys>(shard_, shards_);
            // The source changed since the hashes were routed if it now holds other keys.
            if (keys->gather(source_, n_) == status::ok && keys->source().nkeys == hashes_.size()) {
                reader_ = std::make_unique<source_reader<strings_source>>(keys->source());
                keys_ = std::move(keys);
            }
        });
        return reader_ ? walk(*reader_) : status::malformed;
    }

    const std::vector<std::uint64_t>& hashes_;
    const hash_seeds spilled_;
    const vesk_io_adapter_t& source_;
    const std::uint64_t n_;
    const std::uint32_t shard_, shards_;
    std::once_flag gathered_;
    std::unique_ptr<shard_keys> keys_;
    std::unique_ptr<key_reader> reader_;
};

// Reads back the blocks of one file into the hashes of its shards, first .. first + count - 1;
// 0 or the errno (EIO for a file that is not what was written).
int read_group(scratch& files, std::uint32_t file, std::uint32_t first, std::vector<std::vector<std::uint64_t>>& hashes,
               const std::atomic<std::uint64_t>* counts) {
    std::vector<std::size_t> fill(hashes.size(), 0);
    for (std::size_t s = 0; s < hashes.size(); ++s) hashes[s].resize(static_cast<std::size_t>(counts[first + s]));
    const std::uint64_t end = files.end(file).load();
    for (std::uint64_t at = 0; at < end;) {
        std::uint64_t header = 0;
        if (const int err = read_all(files.fd(file), &header, sizeof header, at)) return err;
        const std::uint64_t s = (header >> 32) - first;
        const std::size_t count = static_cast<std::uint32_t>(header);
        if (s >= hashes.size() || count > hashes[s].size() - fill[s]) return EIO;
        if (const int err = read_all(files.fd(file), hashes[s].data() + fill[s], count * sizeof(std::uint64_t),
                                     at + sizeof header)) {
            return err;
        }
        fill[s] += count;
        at += (count + 1) * sizeof(std::uint64_t);
    }
    return 0;
}

}  // namespace

spill_result spilled_build(const vesk_io_adapter_t& source, std::uint64_t n, const spill_settings& settings,
                           vesk_s& out, std::vector<unsigned char>* equal_key) {
    if (n > kMaxJoinedKeys) return {build_result::too_large, 0};
    const auto shards = static_cast<std::uint32_t>(spill_shards(n, settings.memory_limit));
    const std::uint32_t threads = resolve_threads(settings.params.threads);
    const std::uint32_t groups = std::min(shards, kMaxGroups);
    const std::uint32_t per_group = (shards + groups - 1) / groups;
    const std::uint32_t writers =
        file_of(source) != nullptr
            ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n / kMinWriterKeys, 1, threads))
            : 1;
    scratch files;
    if (const int err = files.open(settings.scratch_dir, (shards + per_group - 1) / per_group)) {
        return {build_result::malformed, err};
    }
    // An eighth of the limit for the write buffers, each between 4 and 256 KiB.
    const std::uint64_t buffer_keys = settings.memory_limit / 8 / (std::uint64_t{shards} * writers) / 8;
    spill_layout layout{shards, per_group, static_cast<std::size_t>(std::clamp<std::uint64_t>(buffer_keys, 511, 32767)),
                        files, std::unique_ptr<std::atomic<std::uint64_t>[]>(new std::atomic<std::uint64_t>[shards]())};
    const hash_seeds spilled = hash_seeds::from_seed(attempt_seed(0));
    const key_reader::status routed = route_hashes(source, n, spilled, writers, layout);
    if (layout.error.load() != 0) return {build_result::malformed, layout.error.load()};
    if (routed != key_reader::status::ok) return {build_result::malformed, 0};

    std::vector<vesk_s> functions(shards);
    for (std::uint32_t first = 0, file = 0; first < shards; first += per_group, ++file) {
        std::vector<std::vector<std::uint64_t>> hashes(std::min(per_group, shards - first));
        if (const int err = read_group(files, file, first, hashes, layout.counts.get())) {
            return {build_result::malformed, err};
        }
        for (std::uint32_t i = 0; i < hashes.size(); ++i) {
            const std::uint32_t s = first + i;
            spilled_shard reader(hashes[i], spilled, source, n, s, shards);
            const build_result r =
                build(reader, static_cast<std::uint32_t>(hashes[i].size()), functions[s], settings.params, equal_key);
            if (r != build_result::ok) return {r, 0};
            std::vector<std::uint64_t>().swap(hashes[i]);
        }
    }
    std::vector<part_image> parts;
    parts.reserve(shards);
    for (const vesk_s& f : functions) parts.push_back(inner_image(f));
    make_container(parts.data(), shards, shards, 0, out);
    return {build_result::ok, 0};
}

}  // namespace vesk::detail
