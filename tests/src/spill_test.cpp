// SPDX-License-Identifier: MIT
// Keys from a file of records, and builds within a memory limit: the file adapter's checks, its
// read errors in mid-build, the spilled build's equality with the join of shards built in
// memory, and its scratch files, gone after every outcome. Reads and writes fail on demand: this
// program's pread64() and pwrite64() stand in front of the system's.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "function_ptr.h"
#include "vesk.h"

namespace {

// Calls left before the next read or write fails with the given errno; negative: none fails.
std::atomic<long> reads_before_failure{-1}, writes_before_failure{-1};
std::atomic<int> read_failure{0}, write_failure{0};

// Looks the name up in the objects loaded after this one. A plain call by name would come back to
// the replacement defined here and recurse without end.
template <class Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Counts one call and tells whether it is the one to fail. With 3 stored, three calls see 3, 2 and
// 1 and pass; the fourth sees 0 and fails, leaving -1, which disarms the counter. Threads that
// both load 0 can both fail, since the second gets -1 back from the subtraction, which is not
// above 0 either.
bool fails_now(std::atomic<long>& before, const std::atomic<int>& err) {
    if (before.load() < 0 || before.fetch_sub(1) > 0) return false;
    errno = err.load();
    return true;
}

}  // namespace

// The library reads and writes with 64-bit offsets, in 32-bit builds too.
extern "C" ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    // Resolved on the first call and kept; initialisation of a local static is thread-safe, which
    // matters because a build may run several threads.
    static const auto real = next_definition<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return fails_now(reads_before_failure, read_failure) ? -1 : real(fd, buf, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static const auto real = next_definition<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return fails_now(writes_before_failure, write_failure) ? -1 : real(fd, buf, count, offset);
}

namespace {

struct file_adapter_deleter {
    void operator()(vesk_io_adapter_t* a) const { vesk_io_file_adapter_destroy(a); }
};
using file_adapter_ptr = std::unique_ptr<vesk_io_adapter_t, file_adapter_deleter>;

struct config_deleter {
    void operator()(vesk_config_t* c) const { vesk_config_destroy(c); }
};
using config_ptr = std::unique_ptr<vesk_config_t, config_deleter>;

// Turns a counter into a scattered 64-bit key. Adding a constant, xoring with a right shift and
// multiplying by an odd number can each be undone modulo 2^64, so different inputs give different
// keys and records() holds no duplicates by accident.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Records of 16 bytes whose 8-byte key sits at byte 4, so that the offset is exercised.
constexpr std::uint32_t kRecord = 16, kKeyOffset = 4, kKeyLen = 8;

// Record i starts at byte 16 * i and its key fills bytes 16 * i + 4 to 16 * i + 11; for i = 2 that
// is 36 to 43. The rest stays 0xee, so a reader that uses the wrong offset picks up padding and
// gets other keys. With n = 0 the result is empty.
std::vector<unsigned char> records(std::uint64_t n) {
    std::vector<unsigned char> bytes(n * kRecord, 0xee);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t key = mix(i);
        std::memcpy(bytes.data() + i * kRecord + kKeyOffset, &key, sizeof key);
    }
    return bytes;
}

// A private folder of the test's, removed with what it holds.
class temp_dir {
  public:
    temp_dir() {
        const char* const tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-spill-test-XXXXXX";
        // mkdtemp() overwrites the X's in path_ itself, so from here on the string names the
        // folder really made.
        EXPECT_NE(mkdtemp(path_.data()), nullptr);
    }
    // rmdir() takes away an empty folder and nothing else, so the files go first. entries() has
    // finished reading the folder before the first removal.
    ~temp_dir() {
        for (const std::string& name : entries()) std::remove((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

    // Gives bare names, without the folder. A folder that cannot be opened yields an empty list,
    // the same as an empty one.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path_.c_str())) {
            while (const dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            }
            closedir(d);
        }
        return names;
    }

  private:
    std::string path_;
};

// Replaces any earlier content, so one path can serve sets of different sizes. A failed ASSERT
// leaves this function, not the test that called it: the test is marked failed and goes on.
void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    ASSERT_EQ(std::fclose(f), 0);
}

std::vector<unsigned char> image_of(const vesk_t* f) {
    std::vector<unsigned char> bytes(vesk_serialized_size(f));
    EXPECT_EQ(vesk_serialize(f, bytes.data(), bytes.size()), bytes.size());
    return bytes;
}

// vesk_new() over source with the given limit and scratch folder; errno in *err.
function_ptr build(vesk_io_adapter_t* source, std::uint64_t limit, const char* scratch, int* err,
                   std::uint32_t threads = 2) {
    config_ptr cfg(vesk_config_new(source));
    vesk_config_set_threads(cfg.get(), threads);
    vesk_config_set_memory_limit(cfg.get(), limit);
    vesk_config_set_scratch_dir(cfg.get(), scratch);
    // Cleared so that a code left by an earlier call cannot pass for this build's. It is read back
    // before the config's destructor runs, which could change it.
    errno = 0;
    function_ptr f(vesk_new(cfg.get()));
    *err = errno;
    return f;
}

// The rule vesk.h gives for a spilled build's shard count.
std::uint32_t shards_for(std::uint64_t n, std::uint64_t limit) {
    // Keys per shard are a 32nd of the limit in bytes, held between 4096 and 2^23; the shard count
    // is n over that, rounded up. For a limit of 16 MiB, per is 524288, and 3000000 keys need 6
    // shards, as 5 would hold 2621440. For 1 MiB, per is 32768 and 400000 keys need 13.
    std::uint64_t per = limit / 32;
    per = per < 4096 ? 4096 : per > (1u << 23) ? (1u << 23) : per;
    return static_cast<std::uint32_t>((n + per - 1) / per);
}

// The join of shards 0 .. shards-1 built in memory with vesk_config_set_shard().
std::vector<unsigned char> joined_in_memory(const std::vector<unsigned char>& recs, std::uint32_t shards) {
    const std::uint64_t n = recs.size() / kRecord;
    std::vector<std::vector<unsigned char>> parts(shards);
    for (std::uint64_t i = 0; i < n; ++i) {
        const unsigned char* key = recs.data() + i * kRecord + kKeyOffset;
        auto& part = parts[vesk_shard_of(key, kKeyLen, shards)];
        // The key alone is copied, without its padding, which is why the adapters below use a
        // stride of 8 and an offset of 0.
        part.insert(part.end(), key, key + kKeyLen);
    }
    std::vector<function_ptr> built;
    std::vector<const vesk_t*> views;
    for (std::uint32_t s = 0; s < shards; ++s) {
        vesk_io_adapter_t* a = vesk_io_struct_vector_adapter(parts[s].data(), kKeyLen, 0, kKeyLen,
                                                             static_cast<std::uint32_t>(parts[s].size() / kKeyLen));
        config_ptr cfg(vesk_config_new(a));
        vesk_config_set_shard(cfg.get(), s, shards);
        built.emplace_back(vesk_new(cfg.get()));
        vesk_io_struct_vector_adapter_destroy(a);
        EXPECT_NE(built.back(), nullptr);
        views.push_back(built.back().get());
    }
    function_ptr joined(vesk_join(views.data(), shards));
    EXPECT_NE(joined, nullptr);
    return image_of(joined.get());
}

TEST(FileAdapter, RefusesWhatItCannotRead) {
    temp_dir dir;
    write_file(dir.file("odd"), std::vector<unsigned char>(kRecord * 3 + 1));
    write_file(dir.file("whole"), std::vector<unsigned char>(kRecord * 3));
    // The key at offset 9 would end at 9 + 8 = 17, past a 16-byte record. UINT32_MAX + 2 wraps to
    // 1 in 32 bits, so a bounds check that adds in that width would take the key for one that
    // fits.
    const struct {
        const char* what;
        std::string path;
        std::uint32_t record, offset, len;
        int err;
    } cases[] = {
        {"length not a multiple of the record", dir.file("odd"), kRecord, kKeyOffset, kKeyLen, EINVAL},
        {"key past the record's end", dir.file("whole"), kRecord, 9, kKeyLen, EINVAL},
        {"empty key", dir.file("whole"), kRecord, 0, 0, EINVAL},
        {"offset and length overflowing 32 bits", dir.file("whole"), kRecord, UINT32_MAX, 2, EINVAL},
        {"zero record size", dir.file("whole"), 0, 0, 1, EINVAL},
        {"a folder", dir.path(), kRecord, 0, kKeyLen, EINVAL},
        {"no such file", dir.file("absent"), kRecord, 0, kKeyLen, ENOENT},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(vesk_io_file_adapter(c.path.c_str(), c.record, c.offset, c.len), nullptr) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    errno = 0;
    EXPECT_EQ(vesk_io_file_adapter(nullptr, kRecord, 0, kKeyLen), nullptr);
    EXPECT_EQ(errno, EINVAL);
    vesk_io_file_adapter_destroy(nullptr);
}

TEST(FileAdapter, BuildsWhatTheRecordsInMemoryBuild) {
    temp_dir dir;
    for (const std::uint64_t n : {0u, 1u, 70000u, 300000u}) {
        const auto recs = records(n);
        write_file(dir.file("keys"), recs);
        file_adapter_ptr file(vesk_io_file_adapter(dir.file("keys").c_str(), kRecord, kKeyOffset, kKeyLen));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->nkeys, n);
        vesk_io_adapter_t* mem =
            vesk_io_struct_vector_adapter(recs.data(), kRecord, kKeyOffset, kKeyLen, static_cast<std::uint32_t>(n));
        int err = 0;
        for (const std::uint32_t threads : {1u, 4u}) {
            const function_ptr from_file = build(file.get(), 0, nullptr, &err, threads);
            ASSERT_NE(from_file, nullptr) << n;
            const function_ptr from_memory = build(mem, 0, nullptr, &err, threads);
            EXPECT_EQ(image_of(from_file.get()), image_of(from_memory.get())) << n;
        }
        vesk_io_struct_vector_adapter_destroy(mem);
        // The callbacks present the same keys, in order, to a caller that reads them itself.
        file->rewind(file->data);
        const void* key = nullptr;
        std::uint32_t len = 0;
        std::uint64_t i = 0;
        // read() gives 0 for as long as it delivers a key. Each key is compared before the next
        // call, so the test does not rely on the pointer staying good.
        for (; file->read(file->data, &key, &len) == 0; ++i) {
            ASSERT_EQ(len, kKeyLen);
            ASSERT_EQ(std::memcmp(key, recs.data() + i * kRecord + kKeyOffset, kKeyLen), 0) << i;
        }
        EXPECT_EQ(i, n);
    }
}

// A count past 32 bits: the file is sparse, and nothing of it is read.
TEST(FileAdapter, CountPastThirtyTwoBitsNeedsAMemoryLimit) {
    temp_dir dir;
    const std::string path = dir.file("huge");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate64(fd, (off64_t{1} << 32) + 2), 0);
    close(fd);
    file_adapter_ptr file(vesk_io_file_adapter(path.c_str(), 1, 0, 1));
    ASSERT_NE(file, nullptr);
    // The field has 32 bits and cannot hold 4294967298 one-byte records, so it stops at its
    // greatest value, 4294967295, instead of wrapping to 2.
    EXPECT_EQ(file->nkeys, UINT32_MAX);
    int err = 0;
    EXPECT_EQ(build(file.get(), 0, nullptr, &err), nullptr);
    EXPECT_EQ(err, ENOMEM);
}

class failing_io : public ::testing::Test {
  protected:
    // The counters are globals of the whole program, so one still armed would break a later test.
    // This runs even when an ASSERT has ended the test early.
    void TearDown() override {
        reads_before_failure = -1;
        writes_before_failure = -1;
    }
};

// A read that fails part-way, in memory and while spilling: the system's errno, never a function
// over the keys read so far, and no scratch file left.
TEST_F(failing_io, ReadErrorFailsTheBuild) {
    temp_dir dir, scratch;
    write_file(dir.file("keys"), records(400000));
    file_adapter_ptr file(vesk_io_file_adapter(dir.file("keys").c_str(), kRecord, kKeyOffset, kKeyLen));
    ASSERT_NE(file, nullptr);
    // 0 builds in memory; 1 MiB is too little for 400000 keys and makes the build spill.
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        // Two codes show that the system's own is passed on and not a fixed one.
        for (const int code : {EIO, ENXIO}) {
            // 0 fails the very first read, 3 the fourth.
            for (const long after : {0L, 3L}) {
                read_failure = code;
                reads_before_failure = after;
                int err = 0;
                EXPECT_EQ(build(file.get(), limit, scratch.path().c_str(), &err), nullptr) << limit << " " << after;
                EXPECT_EQ(err, code) << limit << " " << after;
                EXPECT_TRUE(scratch.entries().empty());
            }
        }
        // Disarmed, the same adapter must serve a full build: an earlier error must not stick to
        // it.
        reads_before_failure = -1;
        int err = 0;
        EXPECT_NE(build(file.get(), limit, scratch.path().c_str(), &err), nullptr) << "the next build reads again";
    }
}

// A file cut short after the adapter counted its records.
TEST(FileAdapter, FileTruncatedBeforeTheBuildIsAnError) {
    temp_dir dir, scratch;
    write_file(dir.file("keys"), records(200000));
    file_adapter_ptr file(vesk_io_file_adapter(dir.file("keys").c_str(), kRecord, kKeyOffset, kKeyLen));
    ASSERT_NE(file, nullptr);
    // Leaves 1600000 bytes, a whole number of records, so the length alone shows nothing odd; what
    // no longer fits is the count of 200000 taken when the adapter was made.
    ASSERT_EQ(truncate(dir.file("keys").c_str(), 100000 * kRecord), 0);
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        int err = 0;
        EXPECT_EQ(build(file.get(), limit, scratch.path().c_str(), &err), nullptr);
        // Reading past the end of a file is no error to the system and sets no errno, so this code
        // is the library's own choice.
        EXPECT_EQ(err, EIO);
        EXPECT_TRUE(scratch.entries().empty());
    }
}

TEST(SpilledBuild, EqualsTheJoinOfShardsBuiltInMemory) {
    temp_dir dir, scratch;
    const std::uint64_t n = 3000000;
    const std::uint64_t limit = std::uint64_t{16} << 20;
    const auto recs = records(n);
    write_file(dir.file("keys"), recs);
    file_adapter_ptr file(vesk_io_file_adapter(dir.file("keys").c_str(), kRecord, kKeyOffset, kKeyLen));
    ASSERT_NE(file, nullptr);
    const std::uint32_t shards = shards_for(n, limit);
    // Guards the test itself: with a single shard there would be no join to compare with.
    ASSERT_GT(shards, 1u);
    const auto expected = joined_in_memory(recs, shards);
    for (const std::uint32_t threads : {1u, 3u}) {
        int err = 0;
        const function_ptr f = build(file.get(), limit, scratch.path().c_str(), &err, threads);
        ASSERT_NE(f, nullptr) << err;
        EXPECT_EQ(image_of(f.get()), expected) << threads;
        EXPECT_EQ(vesk_size64(f.get()), n);
        EXPECT_TRUE(scratch.entries().empty());
    }
    // Records in memory spill through their reader, on one thread, to the same function.
    vesk_io_adapter_t* mem =
        vesk_io_struct_vector_adapter(recs.data(), kRecord, kKeyOffset, kKeyLen, static_cast<std::uint32_t>(n));
    int err = 0;
    const function_ptr f = build(mem, limit, scratch.path().c_str(), &err);
    // Destroyed before the ASSERT, which could leave the test early; the function is used
    // afterwards and does not need its source.
    vesk_io_struct_vector_adapter_destroy(mem);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(image_of(f.get()), expected);
}

// Below the limit nothing changes; a limit of 0 is no limit.
TEST(SpilledBuild, BuildsWithinTheLimitAsBefore) {
    const auto recs = records(50000);
    vesk_io_adapter_t* mem = vesk_io_struct_vector_adapter(recs.data(), kRecord, kKeyOffset, kKeyLen, 50000);
    int err = 0;
    const function_ptr plain = build(mem, 0, nullptr, &err);
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{50000} * 10, std::uint64_t{1} << 40}) {
        // The scratch folder does not exist, so a build that tried to spill would fail; success
        // shows that none of these does.
        const function_ptr f = build(mem, limit, "/nonexistent", &err);
        ASSERT_NE(f, nullptr) << limit;
        EXPECT_EQ(image_of(f.get()), image_of(plain.get())) << limit;
    }
    vesk_io_struct_vector_adapter_destroy(mem);
}

// Copies the bytes out, so the vector does not depend on the key pointer after the callback.
// assign() replaces the content, so after several reports the last would remain.
void report_key(void* ctx, const void* key, std::uint32_t len) {
    static_cast<std::vector<unsigned char>*>(ctx)->assign(static_cast<const unsigned char*>(key),
                                                          static_cast<const unsigned char*>(key) + len);
}

// Equal keys are found in their shard from the source's own bytes, and reported.
TEST(SpilledBuild, EqualKeysAreReported) {
    temp_dir dir, scratch;
    auto recs = records(300000);
    // Record 123456 becomes a copy of record 42. mix() gives no duplicates of its own, so this is
    // the one equal pair, and equal bytes fall into the same shard.
    std::memcpy(recs.data() + 123456 * kRecord, recs.data() + 42 * kRecord, kRecord);
    write_file(dir.file("keys"), recs);
    file_adapter_ptr file(vesk_io_file_adapter(dir.file("keys").c_str(), kRecord, kKeyOffset, kKeyLen));
    config_ptr cfg(vesk_config_new(file.get()));
    std::vector<unsigned char> reported;
    vesk_config_set_duplicate_report(cfg.get(), report_key, &reported);
    vesk_config_set_memory_limit(cfg.get(), 1 << 20);
    vesk_config_set_scratch_dir(cfg.get(), scratch.path().c_str());
    vesk_config_set_threads(cfg.get(), 2);
    errno = 0;
    EXPECT_EQ(vesk_new(cfg.get()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // Bytes 676 to 683 of the array: 42 * 16 + 4, then 8 bytes of key. Padding must not be part of
    // the report.
    EXPECT_EQ(reported, std::vector<unsigned char>(recs.begin() + 42 * kRecord + kKeyOffset,
                                                   recs.begin() + 42 * kRecord + kKeyOffset + kKeyLen));
    EXPECT_TRUE(scratch.entries().empty());
}

// The scratch files: a folder that cannot hold them, and writes refused part-way (a full disk,
// a file size limit), each the system's errno with nothing left behind.
TEST_F(failing_io, ScratchFailuresLeaveNothingBehind) {
    temp_dir dir, scratch;
    write_file(dir.file("keys"), records(400000));
    file_adapter_ptr file(vesk_io_file_adapter(dir.file("keys").c_str(), kRecord, kKeyOffset, kKeyLen));
    int err = 0;
    EXPECT_EQ(build(file.get(), 1 << 20, scratch.file("absent").c_str(), &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(build(file.get(), 1 << 20, dir.file("keys").c_str(), &err), nullptr);
    EXPECT_EQ(err, ENOTDIR);
    for (const int code : {ENOSPC, EFBIG, EIO}) {
        // 0 refuses the first write and 5 the sixth, when scratch data has already been written
        // and must still be cleaned up.
        for (const long after : {0L, 5L}) {
            write_failure = code;
            writes_before_failure = after;
            EXPECT_EQ(build(file.get(), 1 << 20, scratch.path().c_str(), &err), nullptr);
            EXPECT_EQ(err, code) << after;
            EXPECT_TRUE(scratch.entries().empty());
        }
    }
}

}  // namespace
