// SPDX-License-Identifier: MIT
// vesk_mpi_build under mpirun: the image of 4 ranks equals that of 1 rank and that of one process
// that builds every shard and joins them; every failure ends the whole job with a message, a
// non-zero status and no output file, and no rank is left waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vesk.h"

namespace {

namespace fs = std::filesystem;

struct function_deleter {
    void operator()(vesk_t* f) const { vesk_destroy(f); }
};
using function_ptr = std::unique_ptr<vesk_t, function_deleter>;

constexpr std::uint32_t kRecordSize = 24, kKeyOffset = 4, kKeyLength = 12;

std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Records whose keys are distinct (two words of a bijection of the index) and whose other
// bytes are noise the build must ignore.
std::vector<unsigned char> records(std::uint64_t first, std::uint64_t count) {
    std::vector<unsigned char> out(count * kRecordSize);
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char* r = out.data() + i * kRecordSize;
        const std::uint64_t k = mix(first + i), noise = mix(~(first + i));
        std::memcpy(r, &noise, 8);
        std::memcpy(r + 8, &noise, 8);
        std::memcpy(r + 16, &noise, 8);
        std::memcpy(r + kKeyOffset, &k, 8);
        std::memcpy(r + kKeyOffset + 8, &first, 4);
    }
    return out;
}

void write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<unsigned char> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The image one process makes: the keys of every record, each shard built and all joined.
std::vector<unsigned char> joined_in_process(const std::vector<unsigned char>& all, std::uint32_t shards) {
    std::vector<std::vector<unsigned char>> keys(shards);
    for (std::size_t r = 0; r < all.size(); r += kRecordSize) {
        const unsigned char* key = all.data() + r + kKeyOffset;
        std::vector<unsigned char>& mine = keys[vesk_shard_of(key, kKeyLength, shards)];
        mine.insert(mine.end(), key, key + kKeyLength);
    }
    std::vector<function_ptr> parts;
    std::vector<const vesk_t*> view;
    for (std::uint32_t s = 0; s < shards; ++s) {
        vesk_io_adapter_t* src = vesk_io_struct_vector_adapter(keys[s].data(), kKeyLength, 0, kKeyLength,
                                                               static_cast<std::uint32_t>(keys[s].size() / kKeyLength));
        vesk_config_t* cfg = vesk_config_new(src);
        vesk_config_set_shard(cfg, s, shards);
        parts.emplace_back(vesk_new(cfg));
        vesk_config_destroy(cfg);
        vesk_io_struct_vector_adapter_destroy(src);
        EXPECT_NE(parts.back(), nullptr);
        view.push_back(parts.back().get());
    }
    const function_ptr joined(vesk_join(view.data(), shards));
    EXPECT_NE(joined, nullptr);
    std::vector<unsigned char> image(vesk_serialized_size(joined.get()));
    vesk_serialize(joined.get(), image.data(), image.size());
    return image;
}

struct outcome {
    int status;
    std::string output;  // stdout and stderr
};

class MpiBuild : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vesk_mpi_build_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs vesk_mpi_build on ranks ranks with the given arguments, bounded in time so that a
    // hanging rank fails the test rather than stalling it. prefix runs before the program on
    // every rank (a shell command ending in exec, or empty).
    outcome run(int ranks, const std::string& args, const std::string& env = "", const std::string& prefix = "") {
        const fs::path log = dir_ / "log";
        std::string command = "timeout 120 " VESK_MPIEXEC " --oversubscribe";
        if (geteuid() == 0) command += " --allow-run-as-root";
        // Open MPI's components, unloaded by MPI_Finalize, leave allocations that the leak
        // checker of a sanitized build can no longer attribute; the program's leaks are its
        // library's, which the rest of the suite checks. The address checks stay on.
        command += " -x LSAN_OPTIONS=detect_leaks=0";
        if (!env.empty()) command += " -x " + env;
        command += " -np " + std::to_string(ranks) + " ";
        command +=
            prefix.empty() ? std::string(VESK_MPI_BUILD) : "sh -c '" + prefix + " exec " VESK_MPI_BUILD " \"$@\"' sh";
        command += " " + args + " >" + log.string() + " 2>&1";
        const int status = std::system(command.c_str());
        const std::vector<unsigned char> text = read_file(log);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(text.begin(), text.end())};
    }

    std::string options(const std::string& out, const std::string& extra = "") const {
        return "--record-size " + std::to_string(kRecordSize) + " --key-offset " + std::to_string(kKeyOffset) +
               " --key-length " + std::to_string(kKeyLength) + " --output " + (dir_ / out).string() + " " + extra;
    }

    fs::path dir_;
};

TEST_F(MpiBuild, FourRanksOneRankAndOneProcessMakeTheSameImage) {
    // Two files of different lengths, so that rank ranges cross a file boundary.
    const std::vector<unsigned char> first = records(0, 30000), second = records(30000, 12345);
    write_file(dir_ / "a.rec", first);
    write_file(dir_ / "b.rec", second);
    std::vector<unsigned char> all = first;
    all.insert(all.end(), second.begin(), second.end());
    const std::string files = (dir_ / "a.rec").string() + " " + (dir_ / "b.rec").string();
    struct {
        const char* what;
        std::uint32_t shards;  // 0: the program's default, one shard at this size
        int ranks;
        const char* env;
    } const cases[] = {
        {"7 shards on 4 ranks, routed in many small rounds", 7, 4, "VESK_MPI_ROUND_BYTES=4096"},
        {"7 shards on 1 rank", 7, 1, ""},
        {"3 shards on 4 ranks, one rank owning none", 3, 4, ""},
        {"the default shard count on 4 ranks", 0, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shards = c.shards == 0 ? "" : "--shards " + std::to_string(c.shards);
        const outcome o = run(c.ranks, options("out.img", shards + " --threads 2 " + files), c.env);
        ASSERT_EQ(o.status, 0) << o.output;
        const std::vector<unsigned char> image = read_file(dir_ / "out.img");
        EXPECT_EQ(image, joined_in_process(all, c.shards == 0 ? 1 : c.shards));
        EXPECT_FALSE(fs::exists(dir_ / "out.img.partial"));
        fs::remove(dir_ / "out.img");
    }
}

TEST_F(MpiBuild, EveryFailureEndsTheJobWithAMessageAndNoOutput) {
    write_file(dir_ / "good.rec", records(0, 5000));
    std::vector<unsigned char> odd = records(0, 100);
    odd.push_back(0);
    write_file(dir_ / "odd.rec", odd);
    // The same keys twice: which shards they fall in depends on the keys, so the test asks
    // vesk_shard_of() for one to name.
    std::vector<unsigned char> twice = records(0, 2000);
    twice.insert(twice.end(), twice.begin(), twice.begin() + 10 * kRecordSize);
    write_file(dir_ / "twice.rec", twice);
    const std::string good = (dir_ / "good.rec").string();
    // A shard holding a duplicate key.
    const std::uint32_t duplicate_shard = vesk_shard_of(twice.data() + kKeyOffset, kKeyLength, 5);
    struct {
        const char* what;
        std::string args;
        std::string prefix;
        std::string message;  // expected in the output
    } const cases[] = {
        {"an unreadable input", options("out.img", good + " " + (dir_ / "missing.rec").string()), "",
         "cannot read " + (dir_ / "missing.rec").string()},
        {"a record size that does not divide a file", options("out.img", (dir_ / "odd.rec").string()), "",
         "is not a multiple of the record size 24"},
        {"duplicate keys", options("out.img", "--shards 5 " + (dir_ / "twice.rec").string()), "",
         "shard " + std::to_string(duplicate_shard) + ": duplicate keys (EEXIST)"},
        {"a key outside its record", "--record-size 8 --key-offset 4 --key-length 8 --output x " + good, "",
         "must be non-empty and lie inside the record"},
        {"no output named", "--record-size 24 --key-offset 0 --key-length 8 " + good, "", "are required"},
        {"an unknown option", options("out.img", "--shard 3 " + good), "", "unknown option --shard"},
        {"an unwritable output",
         "--record-size 24 --key-offset 4 --key-length 12 --output /nonexistent/dir/out " + good, "",
         "cannot write /nonexistent/dir/out"},
        {"a rank that dies", options("out.img", good), "[ \"$OMPI_COMM_WORLD_RANK\" = 2 ] && kill -9 $$;", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const outcome o = run(4, c.args, "", c.prefix);
        EXPECT_NE(o.status, 0) << o.output;
        EXPECT_NE(o.status, 124) << "the job hung: " << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
        EXPECT_FALSE(fs::exists(dir_ / "out.img"));
        EXPECT_FALSE(fs::exists(dir_ / "out.img.partial"));
    }
}

TEST_F(MpiBuild, HelpListsTheOptions) {
    const outcome o = run(1, "--help");
    EXPECT_EQ(o.status, 0);
    for (const char* option : {"--record-size", "--key-offset", "--key-length", "--shards", "--threads", "--output",
                               "VESK_MPI_ROUND_BYTES"}) {
        EXPECT_NE(o.output.find(option), std::string::npos) << option;
    }
}

}  // namespace
