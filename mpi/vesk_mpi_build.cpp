// SPDX-License-Identifier: MIT
// vesk_mpi_build: one joined function over the keys of files of fixed-size records, built by the
// ranks of an MPI job (docs/scale.md).
//
//   mpirun -np N vesk_mpi_build --record-size R --key-offset O --key-length L
//                               [--shards S] [--threads T] --output OUT FILE...
//
// Each rank reads its own range of the records, routes every key to the rank that owns its shard
// (shard s belongs to rank s mod N) in rounds of MPI_Alltoallv of bounded size, builds its shards
// with vesk_new() on T threads, and sends their images to rank 0, which joins them in shard order
// and writes the joined image to OUT through a temporary name. Every failure is reported by the
// rank that meets it, and every rank then exits non-zero: each phase ends in a collective vote,
// so no rank waits for one that gave up.
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesk.h"

namespace {

constexpr std::uint64_t kKeysPerShard = 10000000;  // the default shard size
// Input bytes each rank reads per routing round; the environment variable VESK_MPI_ROUND_BYTES
// sets another (small values exercise many rounds).
constexpr std::uint64_t kRoundBytes = std::uint64_t{64} << 20;

const char kUsage[] =
    "usage: mpirun -np N vesk_mpi_build --record-size R --key-offset O --key-length L\n"
    "                                   [--shards S] [--threads T] --output OUT FILE...\n"
    "Builds one minimal perfect hash function over the keys of FILEs of R-byte records, the key\n"
    "of each record being its L bytes from byte O, and writes its joined image to OUT.\n"
    "  --record-size R   bytes per record; must divide every file's length\n"
    "  --key-offset O    where the key starts in its record\n"
    "  --key-length L    bytes per key (O + L <= R)\n"
    "  --shards S        shards to split the keys into (default: about 10^7 keys each)\n"
    "  --threads T       build threads per rank (default: the rank's share of its host's cores)\n"
    "  --output OUT      the image; written as OUT.partial, then renamed\n"
    "  --help            this text\n"
    "Environment: VESK_MPI_ROUND_BYTES, input bytes per rank per routing round (default 64 MiB).\n";

struct options {
    std::uint64_t record_size = 0, key_offset = 0, key_length = 0, shards = 0, threads = 0;
    bool have_record_size = false, have_key_offset = false, have_key_length = false;
    std::string output;
    std::vector<std::string> files;
    bool help = false;
};

bool parse_count(const char* text, std::uint64_t& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// The options, or an error message.
std::string parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            o.help = true;
            return {};
        }
        if (arg.rfind("--", 0) != 0) {
            o.files.push_back(arg);
            continue;
        }
        const char* const value = i + 1 < argc ? argv[++i] : nullptr;
        if (value == nullptr) return arg + " needs a value";
        std::uint64_t* count = nullptr;
        if (arg == "--record-size") {
            count = &o.record_size;
            o.have_record_size = true;
        } else if (arg == "--key-offset") {
            count = &o.key_offset;
            o.have_key_offset = true;
        } else if (arg == "--key-length") {
            count = &o.key_length;
            o.have_key_length = true;
        } else if (arg == "--shards") {
            count = &o.shards;
        } else if (arg == "--threads") {
            count = &o.threads;
        } else if (arg == "--output") {
            o.output = value;
            continue;
        } else {
            return "unknown option " + arg;
        }
        if (!parse_count(value, *count)) return arg + " takes a count, not '" + value + "'";
    }
    if (!o.have_record_size || !o.have_key_offset || !o.have_key_length || o.output.empty()) {
        return "--record-size, --key-offset, --key-length and --output are required";
    }
    if (o.files.empty()) return "no input file";
    if (o.record_size == 0 || o.key_length == 0 || o.key_length > UINT32_MAX || o.key_offset > o.record_size ||
        o.key_length > o.record_size - o.key_offset) {
        return "the key (--key-offset, --key-length) must be non-empty and lie inside the record (--record-size)";
    }
    if (o.shards > UINT32_MAX) return "--shards must be at most 4294967295";
    if (o.threads > 256) return "--threads must be at most 256";
    return {};
}

// The job's vote after a phase: true if any rank failed.
bool any_failed(bool failed) {
    int mine = failed ? 1 : 0, any = 0;
    MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return any != 0;
}

void report(int rank, const std::string& message) {
    std::fprintf(stderr, "vesk_mpi_build: rank %d: %s\n", rank, message.c_str());
}

// The input: the files in order, as one sequence of records.
struct input {
    std::vector<std::string> names;
    std::vector<std::uint64_t> records;  // per file
    std::uint64_t total = 0;
};

// Rank 0 measures the files and every rank receives the counts, so that all agree on the ranges.
std::string measure(int rank, const options& o, input& in) {
    std::string error;
    in.names = o.files;
    in.records.assign(o.files.size(), 0);
    if (rank == 0) {
        for (std::size_t i = 0; i < o.files.size() && error.empty(); ++i) {
            struct stat st;
            if (stat(o.files[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(o.files[i].c_str(), R_OK) != 0) {
                error = "cannot read " + o.files[i] + ": " + std::strerror(errno != 0 ? errno : EINVAL);
            } else if (static_cast<std::uint64_t>(st.st_size) % o.record_size != 0) {
                error = o.files[i] + ": its length, " + std::to_string(st.st_size) +
                        " bytes, is not a multiple of the record size " + std::to_string(o.record_size);
            } else {
                in.records[i] = static_cast<std::uint64_t>(st.st_size) / o.record_size;
            }
        }
    }
    MPI_Bcast(in.records.data(), static_cast<int>(in.records.size()), MPI_UINT64_T, 0, MPI_COMM_WORLD);
    for (const std::uint64_t r : in.records) in.total += r;
    return error;
}

// Reads the keys of records [first, last) of the input into out, back to back.
std::string read_keys(const options& o, const input& in, std::uint64_t first, std::uint64_t last,
                      std::vector<unsigned char>& out) {
    out.resize(static_cast<std::size_t>((last - first) * o.key_length));
    unsigned char* key = out.data();
    std::vector<unsigned char> block;
    std::uint64_t start = 0;  // of the current file, in records
    for (std::size_t f = 0; f < in.names.size() && first < last; start += in.records[f], ++f) {
        const std::uint64_t end = start + in.records[f];
        if (first >= end) continue;
        const std::uint64_t upto = std::min(last, end);
        std::FILE* file = std::fopen(in.names[f].c_str(), "rb");
        if (file == nullptr) return "cannot open " + in.names[f] + ": " + std::strerror(errno);
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
        block.resize(static_cast<std::size_t>((upto - first) * o.record_size));
        if (fseeko(file, static_cast<off_t>((first - start) * o.record_size), SEEK_SET) != 0 ||
            std::fread(block.data(), 1, block.size(), file) != block.size()) {
            return "cannot read " + in.names[f] + " (it changed or failed while being read)";
        }
        for (std::size_t r = 0; r < block.size(); r += o.record_size, key += o.key_length) {
            std::memcpy(key, block.data() + r + o.key_offset, static_cast<std::size_t>(o.key_length));
        }
        first = upto;
    }
    return {};
}

struct job {
    int rank = 0, ranks = 1;
    std::uint32_t shards = 1;
    // The keys of the shards this rank owns, shard rank + i * ranks at index i.
    std::vector<std::vector<unsigned char>> keys;
};

int owner(const job& j, std::uint32_t shard) { return static_cast<int>(shard % static_cast<std::uint32_t>(j.ranks)); }

// Routes this rank's range of records to the owners of their shards, round by round: every rank
// takes part in the same number of rounds, so each Alltoallv is matched.
std::string route(const options& o, const input& in, job& j) {
    const std::uint64_t share = (in.total + j.ranks - 1) / j.ranks;
    const std::uint64_t lo = std::min(in.total, share * j.rank), hi = std::min(in.total, lo + share);
    std::uint64_t round_bytes = kRoundBytes;
    if (const char* env = std::getenv("VESK_MPI_ROUND_BYTES")) parse_count(env, round_bytes);
    const std::uint64_t per_round = std::max<std::uint64_t>(1, round_bytes / o.record_size);
    const std::uint64_t rounds = (share + per_round - 1) / per_round;
    const std::size_t len = static_cast<std::size_t>(o.key_length);
    std::string error;
    std::vector<unsigned char> read, send, receive;
    std::vector<int> send_counts(j.ranks), send_at(j.ranks), receive_counts(j.ranks), receive_at(j.ranks);
    std::vector<std::uint32_t> shard_of;
    // Each shard's keys reserved at about their expected count, so that growth does not double
    // a rank's memory.
    const std::uint64_t expected = in.total / j.shards;
    for (std::vector<unsigned char>& mine : j.keys) {
        mine.reserve(static_cast<std::size_t>((expected + expected / 50 + 64) * len));
    }
    for (std::uint64_t round = 0; round < rounds; ++round) {
        const std::uint64_t first = std::min(hi, lo + round * per_round), last = std::min(hi, first + per_round);
        if (error.empty()) error = read_keys(o, in, first, last, read);
        if (!error.empty()) read.clear();  // a failed rank still takes part, sending nothing
        const std::size_t n = read.size() / len;
        shard_of.resize(n);
        std::fill(send_counts.begin(), send_counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            shard_of[i] = vesk_shard_of(read.data() + i * len, o.key_length, j.shards);
            send_counts[owner(j, shard_of[i])] += static_cast<int>(len);
        }
        for (int r = 0, at = 0; r < j.ranks; at += send_counts[r], ++r) send_at[r] = at;
        send.resize(read.size());
        std::vector<int> cursor = send_at;
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(send.data() + cursor[owner(j, shard_of[i])], read.data() + i * len, len);
            cursor[owner(j, shard_of[i])] += static_cast<int>(len);
        }
        MPI_Alltoall(send_counts.data(), 1, MPI_INT, receive_counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
        std::uint64_t incoming = 0;
        for (int r = 0; r < j.ranks; ++r) {
            receive_at[r] = static_cast<int>(std::min<std::uint64_t>(incoming, INT_MAX));
            incoming += static_cast<std::uint64_t>(receive_counts[r]);
        }
        // Every rank computes the same verdict from the counts, so all leave together.
        int too_many = incoming > INT_MAX ? 1 : 0, any = 0;
        MPI_Allreduce(&too_many, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        if (any != 0)
            return error.empty() ? "a routing round exceeds 2 GiB; set a smaller VESK_MPI_ROUND_BYTES" : error;
        receive.resize(static_cast<std::size_t>(incoming));
        MPI_Alltoallv(send.data(), send_counts.data(), send_at.data(), MPI_BYTE, receive.data(), receive_counts.data(),
                      receive_at.data(), MPI_BYTE, MPI_COMM_WORLD);
        for (std::size_t at = 0; at < receive.size(); at += len) {
            const std::uint32_t s = vesk_shard_of(receive.data() + at, o.key_length, j.shards);
            std::vector<unsigned char>& mine = j.keys[s / static_cast<std::uint32_t>(j.ranks)];
            mine.insert(mine.end(), receive.data() + at, receive.data() + at + len);
        }
    }
    return error;
}

// Builds this rank's shards, one after another on the given threads, into their images.
std::string build(const options& o, std::uint32_t threads, job& j, std::vector<std::vector<unsigned char>>& images) {
    const std::size_t len = static_cast<std::size_t>(o.key_length);
    images.resize(j.keys.size());
    for (std::size_t i = 0; i < j.keys.size(); ++i) {
        const std::uint32_t shard = j.rank + static_cast<std::uint32_t>(i) * j.ranks;
        const std::uint64_t n = j.keys[i].size() / len;
        if (n > VESK_MAX_KEYS)
            return "shard " + std::to_string(shard) + " holds more than 2^32 - 1 keys; use more --shards";
        vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(j.keys[i].data(), o.key_length, 0, o.key_length,
                                                               static_cast<std::uint32_t>(n));
        vesk_config_t* cfg = vesk_config_new(src);
        vesk_config_set_shard(cfg, shard, j.shards);
        vesk_config_set_threads(cfg, threads);
        errno = 0;
        vesk_t* f = src != nullptr && cfg != nullptr ? vesk_new(cfg) : nullptr;
        const int err = errno;
        vesk_config_destroy(cfg);
        vesk_io_struct_vector_adapter_destroy(src);
        std::vector<unsigned char>().swap(j.keys[i]);
        if (f == nullptr) {
            return "shard " + std::to_string(shard) + ": " +
                   (err == EEXIST ? std::string("duplicate keys (EEXIST)") : std::strerror(err));
        }
        images[i].resize(vesk_serialized_size(f));
        vesk_serialize(f, images[i].data(), images[i].size());
        vesk_destroy(f);
    }
    return {};
}

// Sends each shard's image to rank 0 in shard order; rank 0 opens them in place, joins them and
// writes the result. Messages from one rank to another keep their order, so one tag serves.
std::string gather_and_write(const options& o, const job& j, const std::vector<std::vector<unsigned char>>& images) {
    constexpr int kTag = 1;
    if (j.rank != 0) {
        for (const std::vector<unsigned char>& image : images) {
            std::uint64_t size = image.size();
            MPI_Send(&size, 1, MPI_UINT64_T, 0, kTag, MPI_COMM_WORLD);
            for (std::uint64_t at = 0; at < size; at += INT_MAX) {
                MPI_Send(image.data() + at, static_cast<int>(std::min<std::uint64_t>(INT_MAX, size - at)), MPI_BYTE, 0,
                         kTag, MPI_COMM_WORLD);
            }
        }
        return {};
    }
    // Words, so that each image is 8-byte aligned for the borrowed open.
    std::vector<std::vector<std::uint64_t>> received(j.shards);
    std::vector<const vesk_t*> parts(j.shards);
    std::string error;
    for (std::uint32_t s = 0; s < j.shards; ++s) {
        const unsigned char* bytes;
        std::uint64_t size;
        if (owner(j, s) == 0) {
            const std::vector<unsigned char>& local = images[s / static_cast<std::uint32_t>(j.ranks)];
            received[s].resize((local.size() + 7) / 8);
            std::memcpy(received[s].data(), local.data(), local.size());
            size = local.size();
        } else {
            MPI_Recv(&size, 1, MPI_UINT64_T, owner(j, s), kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            received[s].resize(static_cast<std::size_t>((size + 7) / 8));
            auto* at = reinterpret_cast<unsigned char*>(received[s].data());
            for (std::uint64_t done = 0; done < size; done += INT_MAX) {
                MPI_Recv(at + done, static_cast<int>(std::min<std::uint64_t>(INT_MAX, size - done)), MPI_BYTE,
                         owner(j, s), kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            }
        }
        bytes = reinterpret_cast<const unsigned char*>(received[s].data());
        parts[s] = vesk_deserialize(bytes, static_cast<std::size_t>(size), VESK_BORROW);
        if (parts[s] == nullptr && error.empty()) error = "shard " + std::to_string(s) + ": its image does not open";
    }
    vesk_t* joined = error.empty() ? vesk_join(parts.data(), j.shards) : nullptr;
    if (error.empty() && joined == nullptr) error = std::string("joining the shards: ") + std::strerror(errno);
    for (const vesk_t* p : parts) vesk_destroy(const_cast<vesk_t*>(p));
    if (!error.empty()) return error;
    std::vector<unsigned char> out(vesk_serialized_size(joined));
    vesk_serialize(joined, out.data(), out.size());
    vesk_destroy(joined);
    const std::string partial = o.output + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr) return "cannot write " + partial + ": " + std::strerror(errno);
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size() && std::fflush(file) == 0 &&
                         fsync(fileno(file)) == 0;
    if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), o.output.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        std::remove(partial.c_str());
        return "cannot write " + o.output + ": " + reason;
    }
    return {};
}

// The cores of this host shared among the ranks on it.
std::uint32_t threads_per_rank() {
    MPI_Comm local;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local);
    int on_host = 1;
    MPI_Comm_size(local, &on_host);
    MPI_Comm_free(&local);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max(1u, cores / static_cast<unsigned>(on_host));
}

int run(int argc, char** argv) {
    job j;
    MPI_Comm_rank(MPI_COMM_WORLD, &j.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &j.ranks);
    options o;
    const std::string usage_error = parse(argc, argv, o);
    // Every rank parses the same arguments, so every rank reaches the same verdict; one speaks.
    if (o.help || !usage_error.empty()) {
        if (j.rank == 0) {
            if (!usage_error.empty()) std::fprintf(stderr, "vesk_mpi_build: %s\n", usage_error.c_str());
            std::fputs(kUsage, o.help ? stdout : stderr);
        }
        return o.help ? 0 : 2;
    }
    input in;
    std::string error = measure(j.rank, o, in);
    if (!error.empty()) report(j.rank, error);
    if (any_failed(!error.empty())) return 1;
    const std::uint64_t shards =
        o.shards != 0 ? o.shards : std::max<std::uint64_t>(1, (in.total + kKeysPerShard - 1) / kKeysPerShard);
    if (shards > UINT32_MAX) {
        if (j.rank == 0) report(j.rank, "the input needs more than 2^32 - 1 shards");
        return 1;
    }
    j.shards = static_cast<std::uint32_t>(shards);
    j.keys.resize(j.shards / j.ranks + (static_cast<std::uint32_t>(j.rank) < j.shards % j.ranks ? 1 : 0));
    const std::uint32_t threads = o.threads != 0 ? static_cast<std::uint32_t>(o.threads) : threads_per_rank();

    error = route(o, in, j);
    if (!error.empty()) report(j.rank, error);
    if (any_failed(!error.empty())) return 1;
    std::vector<std::vector<unsigned char>> images;
    error = build(o, threads, j, images);
    if (!error.empty()) report(j.rank, error);
    if (any_failed(!error.empty())) return 1;
    error = gather_and_write(o, j, images);
    if (!error.empty()) report(j.rank, error);
    return any_failed(!error.empty()) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int status = run(argc, argv);
    MPI_Finalize();
    return status;
}
