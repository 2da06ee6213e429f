// SPDX-License-Identifier: MIT
// kv_file_bench.cpp: a saved vesk_hash_map read from its file, beside read-only key-value
// stores of the same pairs: tinycdb, LMDB, and a marisa trie (keys to ids) with the values in
// a side array indexed by id in a second file. Every store is written once to a scratch
// directory under $TMPDIR (default /tmp), removed at exit, and read in the same process.
//
//   BM_KvSize/<set>/<store>/<n>   the bytes of the store's files: bytes_per_pair, vs_cdb (over
//                                 cdb's) and vs_raw_plus_10 (over the keys' and values' own
//                                 bytes plus 10 per pair); "raw" is those bytes alone.
//   BM_KvOpen/<set>/<store>/<n>   opening the store until it answers: an open, one lookup and
//                                 the close per iteration (vesk_load: the whole map read).
//   BM_KvHit/<set>/<store>/<n>    present keys in random order, one at a time, the value's
//                                 bytes read for each.
//   BM_KvMiss/<set>/<store>/<n>   absent keys of the same shape, one at a time.
// Stores: vesk_view, the saved map opened by path; vesk_fingerprinted_view, the same over the
// file a vesk_fingerprinted_hash_map saved; vesk_view_many, the plain view asked 256 keys at a
// time through find_many() (hits and misses only); vesk_load, the file read into a vesk_hash_map
// (its size row is "vesk", and "vesk_fingerprinted" the second file's); cdb, lmdb, marisa.
// Sets: "strings", identifier keys (mean length about 15) to strings of 4 to 36 characters
// (mean 20); "numbers", uint64_t keys to uint32_t values, 8 and 4 bytes in the peers.
#include <benchmark/benchmark.h>
#include <cdb.h>
#include <fcntl.h>
#include <lmdb.h>
#include <marisa.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "benchmark_helpers.h"
#include "identifier_generator.h"
#include "kv_store_files.h"
#include "vesk_hash_map_stream.h"
#include "vesk_hash_map_view.h"

namespace {

using vesk_bench::batch;
using vesk_bench::stream_length;

template <class T>
T load(const void* bytes) {
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}
template <class T>
std::string_view bytes_of(const T& v) {
    return std::string_view(reinterpret_cast<const char*>(&v), sizeof v);
}

// What a lookup hands back for a found value: its length plus its first four bytes read, so
// that every store must reach the value's bytes; 0 for a miss, which no value gives.
std::uint64_t digest(std::string_view value) { return value.size() + load<std::uint32_t>(value.data()); }
std::uint64_t digest(std::uint32_t value) { return sizeof value + std::uint64_t{value}; }

// Byte strings end to end in one buffer: n keys of a set cost their bytes and one offset each.
class byte_table {
  public:
    void push_back(std::string_view s) {
        bytes_.append(s);
        ends_.push_back(bytes_.size());
    }
    std::string_view operator[](std::size_t i) const {
        return std::string_view(bytes_).substr(ends_[i], ends_[i + 1] - ends_[i]);
    }
    std::size_t size() const { return ends_.size() - 1; }
    std::size_t bytes() const { return bytes_.size(); }

  private:
    std::string bytes_;
    std::vector<std::size_t> ends_{0};
};

// The pairs of one set, and the keys every store is asked for, in the same order for all.
struct pair_set {
    std::size_t n = 0;
    byte_table keys, values;
    // The lookups, stream_length of each, their bytes in the order they are asked for so that
    // reading them costs no store a cache miss: absent keys of the same shape, and present
    // keys in random order.
    byte_table absent, hits;
    std::uint64_t raw_bytes() const { return keys.bytes() + values.bytes(); }
};

struct strings {
    static constexpr const char* name = "strings";
    using key_type = std::string;
    using mapped_type = std::string;
    static constexpr unsigned lmdb_flags = 0;
    static std::string_view query(std::string_view bytes) { return bytes; }
    static std::string key_of(std::string_view bytes) { return std::string(bytes); }
    static std::string value_of(std::string_view bytes) { return std::string(bytes); }

    // Distinct identifiers for the keys, present and absent; values of 4 to 36 characters.
    static void generate(pair_set& s) {
        vesk_bench::identifier_generator gen(s.n);
        std::unordered_set<std::uint64_t> seen;
        seen.reserve(s.n + stream_length);
        static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/.";
        // A key whose hash was seen is changed too: the keys stay distinct, and only a hash is
        // kept. Each change takes a salt never used before, so that a name drawn many times
        // costs no more than one drawn twice; a short name grows instead, since 10^7 keys ask
        // for more short names than there are.
        std::uint64_t salt = 0;
        const auto distinct_key = [&] {
            std::string k = gen.next();
            while (!seen.insert(std::hash<std::string>()(k)).second) {
                if (k.size() < 8) {
                    k.push_back(letters[++salt % 62]);
                } else {
                    vesk_bench::identifier_generator::vary(k, ++salt);
                }
            }
            return k;
        };
        std::uint64_t state = s.n;
        std::string value;
        for (std::size_t i = 0; i < s.n; ++i) {
            s.keys.push_back(distinct_key());
            state = vesk_bench::mix64(state);
            value.resize(4 + (state >> 32) % 33);
            for (std::size_t c = 0; c < value.size(); ++c) value[c] = letters[(state >> (c % 10 * 6)) & 63];
            s.values.push_back(value);
        }
        for (std::size_t i = 0; i < stream_length; ++i) s.absent.push_back(distinct_key());
    }
};

struct numbers {
    static constexpr const char* name = "numbers";
    using key_type = std::uint64_t;
    using mapped_type = std::uint32_t;
    static constexpr unsigned lmdb_flags = MDB_INTEGERKEY;
    static std::uint64_t query(std::string_view bytes) { return load<std::uint64_t>(bytes.data()); }
    static std::uint64_t key_of(std::string_view bytes) { return query(bytes); }
    static std::uint32_t value_of(std::string_view bytes) { return load<std::uint32_t>(bytes.data()); }

    static void generate(pair_set& s) {
        for (std::size_t i = 0; i < s.n; ++i) {
            s.keys.push_back(bytes_of(vesk_bench::mix64(i)));
            s.values.push_back(bytes_of(static_cast<std::uint32_t>(i)));
        }
        // mix64 is a bijection: the words past n are none of the keys.
        for (std::size_t i = 0; i < stream_length; ++i) s.absent.push_back(bytes_of(vesk_bench::mix64(s.n + i)));
    }
};

struct store_files {
    std::string vesk, vesk_fingerprinted, cdb, lmdb, marisa, marisa_values;
    unsigned lmdb_flags = 0;
};

// --- Writing the stores.

// The map saved from a Map of the set's pairs: with or without fingerprints.
template <class Kind, template <class, class> class Map>
void write_vesk(const pair_set& s, const std::string& path) {
    Map<typename Kind::key_type, typename Kind::mapped_type> map;
    {
        std::vector<std::pair<typename Kind::key_type, typename Kind::mapped_type>> pairs;
        pairs.reserve(s.n);
        for (std::size_t i = 0; i < s.n; ++i) pairs.emplace_back(Kind::key_of(s.keys[i]), Kind::value_of(s.values[i]));
        map = decltype(map)(pairs.begin(), pairs.end());
    }
    vesk_bench::write_file(path, [&](std::ostream& out) { vesk_save(map, out); });
}

void write_cdb(const pair_set& s, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) vesk_bench::throw_errno("open " + path);
    struct cdb_make maker;
    if (cdb_make_start(&maker, fd) != 0) {
        ::close(fd);
        vesk_bench::throw_errno("cdb_make_start " + path);
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < s.n; ++i) {
        const std::string_view k = s.keys[i], v = s.values[i];
        ok = cdb_make_add(&maker, k.data(), static_cast<unsigned>(k.size()), v.data(),
                          static_cast<unsigned>(v.size())) == 0;
    }
    ok = cdb_make_finish(&maker) == 0 && ok;
    ::close(fd);
    if (!ok) vesk_bench::throw_errno("writing the cdb file " + path);
}

void check_mdb(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

// An environment and a transaction, each closed with its holder unless handed over.
struct lmdb_env {
    MDB_env* env = nullptr;
    lmdb_env() { check_mdb(mdb_env_create(&env), "mdb_env_create"); }
    ~lmdb_env() { mdb_env_close(env); }
    lmdb_env(const lmdb_env&) = delete;
    lmdb_env& operator=(const lmdb_env&) = delete;
};
struct lmdb_txn {
    MDB_txn* txn = nullptr;
    lmdb_txn(MDB_env* env, unsigned flags) { check_mdb(mdb_txn_begin(env, nullptr, flags, &txn), "mdb_txn_begin"); }
    ~lmdb_txn() {
        if (txn != nullptr) mdb_txn_abort(txn);
    }
    lmdb_txn(const lmdb_txn&) = delete;
    lmdb_txn& operator=(const lmdb_txn&) = delete;
};

MDB_val mdb_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }

// One write transaction that appends the pairs in LMDB's own key order, which packs the pages.
void write_lmdb(const pair_set& s, const std::string& path, unsigned flags) {
    lmdb_env e;
    // Room for the pages of every pair with plenty to spare; the file grows only to what is used.
    check_mdb(mdb_env_set_mapsize(e.env, 4 * (s.raw_bytes() + 64 * s.n) + (std::size_t{64} << 20)),
              "mdb_env_set_mapsize");
    check_mdb(mdb_env_open(e.env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644), "mdb_env_open");
    lmdb_txn t(e.env, 0);
    MDB_dbi dbi;
    check_mdb(mdb_dbi_open(t.txn, nullptr, flags | MDB_CREATE, &dbi), "mdb_dbi_open");
    std::vector<std::uint32_t> order(s.n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        MDB_val ka = mdb_val(s.keys[a]), kb = mdb_val(s.keys[b]);
        return mdb_cmp(t.txn, dbi, &ka, &kb) < 0;
    });
    for (const std::uint32_t i : order) {
        MDB_val k = mdb_val(s.keys[i]), v = mdb_val(s.values[i]);
        check_mdb(mdb_put(t.txn, dbi, &k, &v, MDB_APPEND), "mdb_put");
    }
    check_mdb(mdb_txn_commit(std::exchange(t.txn, nullptr)), "mdb_txn_commit");
}

// The side file of the marisa store: the pair count and the values' width (0 when their
// lengths differ) as two 64-bit words; then, for varying lengths, count + 1 32-bit offsets
// into the bytes that follow; then the values' bytes in id order.
void write_marisa(const pair_set& s, const std::string& trie_path, const std::string& values_path) {
    std::vector<std::uint32_t> pair_of_id(s.n);
    {
        marisa::Keyset keyset;
        for (std::size_t i = 0; i < s.n; ++i) keyset.push_back(s.keys[i].data(), s.keys[i].size());
        marisa::Trie trie;
        trie.build(keyset);
        for (std::size_t i = 0; i < s.n; ++i) pair_of_id[keyset[i].id()] = static_cast<std::uint32_t>(i);
        trie.save(trie_path.c_str());
    }
    std::uint64_t width = s.values[0].size();
    for (std::size_t i = 0; i < s.n && width != 0; ++i) width = s.values[i].size() == width ? width : 0;
    if (width == 0 && s.values.bytes() > UINT32_MAX) throw std::length_error("marisa side array: values past 4 GiB");
    vesk_bench::write_file(values_path, [&](std::ostream& out) {
        const std::uint64_t head[2] = {s.n, width};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        if (width == 0) {
            std::uint32_t offset = 0;
            out.write(reinterpret_cast<const char*>(&offset), sizeof offset);
            for (const std::uint32_t i : pair_of_id) {
                offset += static_cast<std::uint32_t>(s.values[i].size());
                out.write(reinterpret_cast<const char*>(&offset), sizeof offset);
            }
        }
        for (const std::uint32_t i : pair_of_id)
            out.write(s.values[i].data(), static_cast<std::streamsize>(s.values[i].size()));
    });
}

// --- Reading the stores: each opens from the files, answers probe(key bytes) with the
// value's digest or 0, and closes when destroyed.

class cdb_store {
  public:
    explicit cdb_store(const store_files& f) : fd_(::open(f.cdb.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) vesk_bench::throw_errno("open " + f.cdb);
        if (cdb_init(&db_, fd_) != 0) {
            ::close(fd_);
            vesk_bench::throw_errno("cdb_init " + f.cdb);
        }
    }
    ~cdb_store() {
        cdb_free(&db_);
        ::close(fd_);
    }
    cdb_store(const cdb_store&) = delete;
    cdb_store& operator=(const cdb_store&) = delete;

    std::uint64_t probe(std::string_view key) const {
        if (cdb_find(&db_, key.data(), static_cast<unsigned>(key.size())) <= 0) return 0;
        const auto* value = static_cast<const char*>(cdb_get(&db_, cdb_datalen(&db_), cdb_datapos(&db_)));
        return digest(std::string_view(value, cdb_datalen(&db_)));
    }

  private:
    int fd_;
    mutable struct cdb db_;  // cdb_find() keeps the position of what it found there
};

class lmdb_store {
  public:
    explicit lmdb_store(const store_files& f) : txn_(open_env(env_, f.lmdb), MDB_RDONLY) {
        check_mdb(mdb_dbi_open(txn_.txn, nullptr, f.lmdb_flags, &dbi_), "mdb_dbi_open");
    }

    std::uint64_t probe(std::string_view key) const {
        MDB_val k = mdb_val(key), v;
        if (mdb_get(txn_.txn, dbi_, &k, &v) != 0) return 0;
        return digest(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
    }

  private:
    static MDB_env* open_env(lmdb_env& e, const std::string& path) {
        check_mdb(mdb_env_open(e.env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644), "mdb_env_open");
        return e.env;
    }
    lmdb_env env_;
    lmdb_txn txn_;  // a read-only transaction held for every lookup, as a reader of a fixed file may
    MDB_dbi dbi_ = 0;
};

class marisa_store {
  public:
    explicit marisa_store(const store_files& f) : values_(f.marisa_values) {
        trie_.mmap(f.marisa.c_str());
        const auto head = load<std::uint64_t>(values_.data());
        width_ = static_cast<std::size_t>(load<std::uint64_t>(values_.data() + 8));
        const std::size_t offsets = width_ == 0 ? 4 * (head + 1) : 0;
        offsets_ = values_.data() + 16;
        bytes_ = offsets_ + offsets;
        if (head != trie_.num_keys() || values_.size() < 16 + offsets) {
            throw std::runtime_error("the marisa side array does not match its trie");
        }
    }

    std::uint64_t probe(std::string_view key) const {
        agent_.set_query(key.data(), key.size());
        if (!trie_.lookup(agent_)) return 0;
        const std::size_t id = agent_.key().id();
        if (width_ != 0) return digest(std::string_view(reinterpret_cast<const char*>(bytes_) + id * width_, width_));
        const auto begin = load<std::uint32_t>(offsets_ + 4 * id), end = load<std::uint32_t>(offsets_ + 4 * id + 4);
        return digest(std::string_view(reinterpret_cast<const char*>(bytes_) + begin, end - begin));
    }

  private:
    marisa::Trie trie_;
    mutable marisa::Agent agent_;  // the query and its answer
    vesk_bench::mapped_file values_;
    std::size_t width_ = 0;
    const unsigned char* offsets_ = nullptr;
    const unsigned char* bytes_ = nullptr;
};

template <class Map, class Query>
std::uint64_t probe_map(const Map& m, const Query& q) {
    const auto it = m.find(q);
    return it == m.end() ? 0 : digest(it->second);
}

// The saved map read in place from its file, which the view maps; the fingerprinted view
// reads the file saved with fingerprints.
template <class Kind, class Fingerprints>
class vesk_view_store {
    static constexpr bool fingerprinted = std::is_same_v<Fingerprints, vesk_pair_fingerprints>;

  public:
    using view_type = vesk_hash_map_view<typename Kind::key_type, typename Kind::mapped_type, Fingerprints>;

    explicit vesk_view_store(const store_files& f) : view_(fingerprinted ? f.vesk_fingerprinted : f.vesk) {}
    std::uint64_t probe(std::string_view key) const { return probe_map(view_, Kind::query(key)); }
    const view_type& view() const { return view_; }

  private:
    view_type view_;
};

// The plain view asked a batch at a time, through find_many().
template <class Kind>
class vesk_view_many_store : public vesk_view_store<Kind, vesk_no_fingerprints> {
    using base = vesk_view_store<Kind, vesk_no_fingerprints>;

  public:
    using base::base;

    // The digests of batch keys of stream from first on, wrapping at mask.
    std::uint64_t probe_batch(const byte_table& stream, std::size_t first, std::size_t mask) const {
        std::array<decltype(Kind::query(std::string_view())), batch> keys;
        std::array<typename base::view_type::const_iterator, batch> found;
        for (std::size_t b = 0; b < batch; ++b) keys[b] = Kind::query(stream[(first + b) & mask]);
        this->view().find_many(keys.begin(), keys.end(), found.begin());
        std::uint64_t acc = 0;
        for (const auto& it : found) acc += it == this->view().end() ? 0 : digest(it->second);
        return acc;
    }
};

// The saved map copied into a vesk_hash_map by vesk_load().
template <class Kind>
class vesk_loaded_store {
  public:
    explicit vesk_loaded_store(const store_files& f) {
        std::ifstream in(f.vesk, std::ios::binary);
        vesk_load(map_, in);
    }
    std::uint64_t probe(std::string_view key) const { return probe_map(map_, Kind::query(key)); }

  private:
    vesk_hash_map<typename Kind::key_type, typename Kind::mapped_type> map_;
};

template <class Store>
struct asks_in_batches : std::false_type {};
template <class Kind>
struct asks_in_batches<vesk_view_many_store<Kind>> : std::true_type {};

// --- One set's pairs and stores, made at the first benchmark that asks for its n.

struct prepared_set {
    pair_set data;
    store_files files;
    unsigned generation = 0;  // tells the stores opened over an earlier set to reopen
};

const vesk_bench::scratch_directory& scratch() {
    static const vesk_bench::scratch_directory dir("vesk_kv_file_bench");
    return dir;
}

template <class Kind>
const prepared_set& prepare(std::size_t n) {
    static std::unique_ptr<prepared_set> current;
    static unsigned generations = 0;
    if (current && current->data.n == n) return *current;
    current.reset();
    auto p = std::make_unique<prepared_set>();
    p->generation = ++generations;
    p->data.n = n;
    Kind::generate(p->data);
    for (const std::uint32_t i : vesk_bench::random_positions(n, stream_length))
        p->data.hits.push_back(p->data.keys[i]);
    const std::string stem = scratch().file(std::string(Kind::name) + "_" + std::to_string(n));
    store_files& f = p->files;
    f = {stem + ".vesk",   stem + ".fingerprinted.vesk", stem + ".cdb",   stem + ".lmdb",
         stem + ".marisa", stem + ".marisa_values",      Kind::lmdb_flags};
    write_vesk<Kind, vesk_hash_map>(p->data, f.vesk);
    write_vesk<Kind, vesk_fingerprinted_hash_map>(p->data, f.vesk_fingerprinted);
    write_cdb(p->data, f.cdb);
    write_lmdb(p->data, f.lmdb, f.lmdb_flags);
    write_marisa(p->data, f.marisa, f.marisa_values);
    current = std::move(p);
    return *current;
}

// The set for state's n, or null with the state skipped when it cannot be made.
template <class Kind>
const prepared_set* prepared(benchmark::State& state) {
    try {
        return &prepare<Kind>(static_cast<std::size_t>(state.range(0)));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// One open store per set and store type, kept across the lookup benchmarks of a set.
template <class Kind, class Store>
struct opened {
    static inline std::unique_ptr<Store> store;
    static inline unsigned generation = 0;
};

// Whether s answers a sample of the present keys with their values and of the absent with 0.
template <class Store>
bool answers_right(const Store& s, const pair_set& d) {
    for (std::size_t i = 0; i < d.n; i += 1 + d.n / 4096) {
        if (s.probe(d.keys[i]) != digest(d.values[i])) return false;
    }
    for (std::size_t i = 0; i < d.absent.size(); i += 1 + d.absent.size() / 4096) {
        if (s.probe(d.absent[i]) != 0) return false;
    }
    return true;
}

// Enough random lookups to reach nearly every page of a store of 10^7 pairs.
constexpr std::size_t warming_lookups = std::size_t{1} << 18;

// The open store of the set, or null with the state skipped when it fails or answers wrong.
template <class Kind, class Store>
const Store* open_checked(benchmark::State& state, const prepared_set& p) {
    using cache = opened<Kind, Store>;
    if (!cache::store || cache::generation != p.generation) {
        cache::store.reset();
        try {
            cache::store = std::make_unique<Store>(p.files);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return nullptr;
        }
        cache::generation = p.generation;
        // The first touch of a mapped page faults; a store just opened touches most of its
        // pages here, untimed, rather than in the first timed lookups.
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < warming_lookups; ++i) acc += cache::store->probe(p.data.hits[i]);
        for (std::size_t i = 0; i < warming_lookups; ++i) acc += cache::store->probe(p.data.absent[i]);
        benchmark::DoNotOptimize(acc);
    }
    if (!answers_right(*cache::store, p.data)) {
        state.SkipWithError("the store's answers differ from the pairs written");
        return nullptr;
    }
    return cache::store.get();
}

template <class Store>
void lookup_loop(benchmark::State& state, const Store& s, const byte_table& stream) {
    const std::size_t mask = stream.size() - 1;
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint64_t acc = 0;
        if constexpr (asks_in_batches<Store>::value) {
            acc = s.probe_batch(stream, i, mask);
        } else {
            for (std::size_t b = 0; b < batch; ++b) acc += s.probe(stream[(i + b) & mask]);
        }
        i += batch;
        benchmark::DoNotOptimize(acc);
    }
    vesk_bench::set_per_op(state, "ns_per_lookup", batch);
}

template <class Kind, class Store>
void BM_KvHit(benchmark::State& state) {
    const prepared_set* p = prepared<Kind>(state);
    const Store* s = p == nullptr ? nullptr : open_checked<Kind, Store>(state, *p);
    if (s != nullptr) lookup_loop(state, *s, p->data.hits);
}

template <class Kind, class Store>
void BM_KvMiss(benchmark::State& state) {
    const prepared_set* p = prepared<Kind>(state);
    const Store* s = p == nullptr ? nullptr : open_checked<Kind, Store>(state, *p);
    if (s != nullptr) lookup_loop(state, *s, p->data.absent);
}

template <class Kind, class Store>
void BM_KvOpen(benchmark::State& state) {
    const prepared_set* p = prepared<Kind>(state);
    if (p == nullptr) return;
    // LMDB asks that a process open an environment only once at a time, and a loaded map
    // kept beside the ones loaded here would slow their allocations; the mapped stores keep
    // the copy their lookups use, whose pages are warm.
    if constexpr (std::is_same_v<Store, lmdb_store> || std::is_same_v<Store, vesk_loaded_store<Kind>>) {
        opened<Kind, Store>::store.reset();
    }
    const std::size_t middle = p->data.n / 2;
    const std::uint64_t want = digest(p->data.values[middle]);
    try {
        for (auto _ : state) {
            const Store s(p->files);
            if (s.probe(p->data.keys[middle]) != want) {
                state.SkipWithError("the opened store lost a pair");
                break;
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

using size_of_store = std::uint64_t (*)(const prepared_set&);

template <class Kind>
void BM_KvSize(benchmark::State& state, size_of_store size_of) {
    const prepared_set* p = prepared<Kind>(state);
    if (p == nullptr) return;
    const auto bytes = static_cast<double>(size_of(*p));
    for (auto _ : state) benchmark::DoNotOptimize(bytes);
    const auto n = static_cast<double>(p->data.n);
    state.counters["bytes_per_pair"] = bytes / n;
    state.counters["vs_cdb"] = bytes / static_cast<double>(vesk_bench::file_bytes(p->files.cdb));
    state.counters["vs_raw_plus_10"] = bytes / (static_cast<double>(p->data.raw_bytes()) + 10 * n);
    state.counters["mean_key_length"] = static_cast<double>(p->data.keys.bytes()) / n;
    state.counters["mean_value_length"] = static_cast<double>(p->data.values.bytes()) / n;
}

const std::pair<const char*, size_of_store> store_sizes[] = {
    {"vesk", [](const prepared_set& p) { return vesk_bench::file_bytes(p.files.vesk); }},
    {"vesk_fingerprinted", [](const prepared_set& p) { return vesk_bench::file_bytes(p.files.vesk_fingerprinted); }},
    {"cdb", [](const prepared_set& p) { return vesk_bench::file_bytes(p.files.cdb); }},
    {"lmdb", [](const prepared_set& p) { return vesk_bench::file_bytes(p.files.lmdb); }},
    {"marisa",
     [](const prepared_set& p) {
         return vesk_bench::file_bytes(p.files.marisa) + vesk_bench::file_bytes(p.files.marisa_values);
     }},
    {"raw", [](const prepared_set& p) { return p.data.raw_bytes(); }},
};

template <class Kind, class Store>
void register_store(const char* store, std::int64_t n, benchmark::TimeUnit open_unit) {
    const std::string set = std::string("/") + Kind::name;
    vesk_bench::register_as(("BM_KvOpen" + set).c_str(), store, BM_KvOpen<Kind, Store>)->Arg(n)->Unit(open_unit);
    vesk_bench::register_as(("BM_KvHit" + set).c_str(), store, BM_KvHit<Kind, Store>)->Arg(n);
    vesk_bench::register_as(("BM_KvMiss" + set).c_str(), store, BM_KvMiss<Kind, Store>)->Arg(n);
}

template <class Kind>
void register_set(std::int64_t n) {
    for (const auto& [store, size_of] : store_sizes) {
        vesk_bench::register_as(("BM_KvSize/" + std::string(Kind::name)).c_str(), store,
                                [size_of = size_of](benchmark::State& state) { BM_KvSize<Kind>(state, size_of); })
            ->Arg(n);
    }
    register_store<Kind, vesk_view_store<Kind, vesk_no_fingerprints>>("vesk_view", n, benchmark::kMicrosecond);
    register_store<Kind, vesk_view_store<Kind, vesk_pair_fingerprints>>("vesk_fingerprinted_view", n,
                                                                        benchmark::kMicrosecond);
    register_store<Kind, vesk_loaded_store<Kind>>("vesk_load", n, benchmark::kMillisecond);
    // Opening it is the plain view's: its hits and misses only.
    const std::string set = std::string("/") + Kind::name;
    vesk_bench::register_as(("BM_KvHit" + set).c_str(), "vesk_view_many", BM_KvHit<Kind, vesk_view_many_store<Kind>>)
        ->Arg(n);
    vesk_bench::register_as(("BM_KvMiss" + set).c_str(), "vesk_view_many", BM_KvMiss<Kind, vesk_view_many_store<Kind>>)
        ->Arg(n);
    register_store<Kind, cdb_store>("cdb", n, benchmark::kMicrosecond);
    register_store<Kind, lmdb_store>("lmdb", n, benchmark::kMicrosecond);
    register_store<Kind, marisa_store>("marisa", n, benchmark::kMicrosecond);
}

// 10^4 for the smoke test; 10^6 and 10^7 are the runs (bench/run_kv_file_benchmarks.sh), one
// process per n, so that only one n's stores exist at a time.
const bool registered = [] {
    for (const std::int64_t n : {10000, 1000000, 10000000}) {
        register_set<strings>(n);
        register_set<numbers>(n);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
