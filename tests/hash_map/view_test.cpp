// SPDX-License-Identifier: MIT
// The read-only view over a saved map's bytes: the same answers as the map it was saved
// from, refusal of bytes that are not a whole aligned map of its types, files opened by path
// and shared, and reads that stay inside damaged or forged bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "forged_streams.h"
#include "vesk_hash_map_view.h"

namespace {

using int_map = vesk_hash_map<std::uint64_t, std::uint32_t>;
using int_view = vesk_hash_map_view<std::uint64_t, std::uint32_t>;

// A map's saved bytes in an 8-byte aligned block of just their size, rounded up to words.
struct saved_bytes {
    std::size_t size = 0;
    std::unique_ptr<std::uint64_t[]> words;

    explicit saved_bytes(const std::string& bytes)
        : size(bytes.size()), words(new std::uint64_t[(bytes.size() + 7) / 8 + 1]()) {
        std::memcpy(data(), bytes.data(), bytes.size());
    }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(words.get()); }
};

int_map map_of(std::uint64_t n) {
    int_map m;
    for (std::uint64_t i = 0; i < n; ++i) m[i * 0x9e3779b97f4a7c15ULL + 1] = static_cast<std::uint32_t>(i);
    m.pack();
    return m;
}

template <class Map>
std::string saved(const Map& m) {
    std::ostringstream out(std::ios::binary);
    vesk_save(m, out);
    return out.str();
}

TEST(View, AnswersAsTheSavedMapAndIteratesItsPairsInOrder) {
    for (const std::uint64_t n : {0u, 1u, 13u, 20000u}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const int_map m = map_of(n);
        saved_bytes bytes(saved(m));
        const int_view v(bytes.data(), bytes.size);
        ASSERT_EQ(v.size(), m.size());
        EXPECT_EQ(v.empty(), n == 0);
        EXPECT_TRUE(std::equal(m.begin(), m.end(), v.begin(), v.end()));
        for (const auto& pair : m) {
            const auto it = v.find(pair.first);
            ASSERT_NE(it, v.end());
            EXPECT_EQ(*it, pair);
            EXPECT_EQ(v.at(pair.first), pair.second);
        }
        for (std::uint64_t miss = 0; miss < 1000; ++miss) {
            EXPECT_FALSE(v.contains(miss * 0x9e3779b97f4a7c15ULL + 2)) << miss;
        }
        EXPECT_THROW(v.at(2), std::out_of_range);
    }
}

TEST(View, RefusesBytesThatAreNotAWholeAlignedMapOfItsTypes) {
    const std::string good = saved(map_of(500));
    saved_bytes bytes(good);
    EXPECT_THROW(int_view(bytes.data() + 8, bytes.size - 8), vesk_stream_error);
    EXPECT_THROW(int_view(bytes.data(), bytes.size - 1), vesk_stream_error);
    EXPECT_THROW(int_view(bytes.data(), bytes.size + 1), vesk_stream_error);
    EXPECT_THROW(int_view(bytes.data(), 0), vesk_stream_error);
    EXPECT_THROW((vesk_hash_map_view<std::int64_t, std::uint32_t>(bytes.data(), bytes.size)), vesk_stream_error);
    EXPECT_THROW((vesk_hash_map_view<std::uint64_t, std::uint16_t>(bytes.data(), bytes.size)), vesk_stream_error);
    saved_bytes shifted(std::string(1, '\0') + good);
    EXPECT_THROW(int_view(shifted.data() + 1, good.size()), vesk_stream_error);
    // Neither a map of string keys.
    vesk_hash_map<std::string, std::uint32_t> strings;
    strings["a"] = 1;
    strings.pack();
    saved_bytes string_bytes(saved(strings));
    EXPECT_THROW(int_view(string_bytes.data(), string_bytes.size), vesk_stream_error);
}

// Files written before version 2 keep opening: byte types in the view, which finds their
// fixed records in place, and everything through vesk_load(). A version-1 string key has no
// index, so its view is refused, saying how to read it.
TEST(View, OpensVersionOneStreamsOfByteTypes) {
    const int_map m = map_of(3000);
    saved_bytes bytes(forged::version_one_of<std::uint64_t, std::uint32_t>(saved(m)));
    const int_view v(bytes.data(), bytes.size);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), v.begin(), v.end()));
    for (const auto& pair : m) EXPECT_EQ(v.at(pair.first), pair.second);
    int_map loaded;
    std::istringstream in(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size), std::ios::binary);
    vesk_load(loaded, in);
    EXPECT_TRUE(loaded == m);
    EXPECT_THROW((vesk_fingerprinted_hash_map_view<std::uint64_t, std::uint32_t>(bytes.data(), bytes.size)),
                 vesk_stream_error);

    std::ifstream file(VESK_GOLDEN_STREAM, std::ios::binary);
    saved_bytes golden(std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
    try {
        vesk_hash_map_view<std::string, std::int32_t> strings(golden.data(), golden.size);
        ADD_FAILURE() << "a version-1 string stream opened";
    } catch (const vesk_stream_error& e) {
        EXPECT_NE(std::string(e.what()).find("vesk_load()"), std::string::npos) << e.what();
    }
}

using string_view_map = vesk_hash_map_view<std::string, std::string>;

vesk_hash_map<std::string, std::string> names_of(std::size_t n) {
    vesk_hash_map<std::string, std::string> m;
    for (std::size_t i = 0; i < n; ++i) m["name_" + std::to_string(i * 7919)] = "value of " + std::to_string(i);
    m.pack();
    return m;
}

// A file in the test's scratch directory, removed at the end.
struct scratch_file {
    explicit scratch_file(const std::string& name, const std::string& bytes = "")
        : path(testing::TempDir() + "vesk_view_" + std::to_string(::getpid()) + "_" + name) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~scratch_file() { std::remove(path.c_str()); }
    std::string path;
};

TEST(ViewByPath, AnswersByEveryKindOfLookupKey) {
    vesk_hash_map<std::string, std::string> m = names_of(2000);
    m[std::string("nul\0inside", 10)] = "found";
    m[""] = "empty key";
    m.pack();
    const scratch_file file("lookups", saved(m));
    const string_view_map by_string(file.path);
    const string_view_map v(file.path.c_str());
    EXPECT_EQ(by_string.size(), m.size());
    ASSERT_EQ(v.size(), m.size());
    for (const auto& pair : m) {
        const auto it = v.find(pair.first);
        ASSERT_NE(it, v.end());
        EXPECT_EQ(it->first, pair.first);
        EXPECT_EQ(it->second, pair.second);
    }
    EXPECT_EQ(v.at(std::string_view("nul\0inside", 10)), "found");
    EXPECT_FALSE(v.contains("nul")) << "a const char* key ends at its NUL";
    EXPECT_EQ(v.at(""), "empty key");
    EXPECT_EQ(v.count("name_7919"), 1u);
    EXPECT_EQ(v.count("name_7918"), 0u);
}

TEST(ViewByPath, MovingHandsOverTheMapping) {
    const scratch_file file("moved", saved(names_of(100)));
    string_view_map v(file.path);
    const auto it = v.find("name_0");
    const std::string_view value = it->second;
    string_view_map moved(std::move(v));
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.find("name_0"), v.end());
    EXPECT_EQ(value, "value of 0") << "the bytes stay mapped";
    EXPECT_EQ(it->second, "value of 0") << "iterators stay valid";
    string_view_map assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(assigned.size(), 100u);
    EXPECT_EQ(assigned.at("name_7919"), "value of 1");
}

// Each failure names the path and the reason: std::system_error with errno's code for the
// file, vesk_stream_error for its bytes.
TEST(ViewByPath, RefusesWhatIsNotASavedMapOfItsTypes) {
    const scratch_file empty("empty"), other_type("other", saved(map_of(10))),
        cut("cut", saved(names_of(10)).substr(0, 100));
    const scratch_file fifo("fifo");
    std::remove(fifo.path.c_str());
    ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
    const std::string missing = testing::TempDir() + "vesk_view_no_such_file";
    const struct {
        std::string path;
        int code;  // 0 for vesk_stream_error
        const char* reason;
    } cases[] = {
        {missing, ENOENT, "cannot open"},
        {testing::TempDir(), EISDIR, "not a regular file"},
        {fifo.path, EINVAL, "not a regular file"},
        {empty.path, 0, "not an aligned saved map"},
        {other_type.path, 0, "another key or mapped type"},
        {cut.path, 0, "not a whole saved map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string what;
        try {
            string_view_map v(c.path);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.code);
            what = e.what();
        } catch (const vesk_stream_error& e) {
            EXPECT_EQ(c.code, 0);
            what = e.what();
        }
        EXPECT_NE(what.find(c.path), std::string::npos) << what;
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
}

// The private bytes of this process, as the kernel counts them: pages mapped by one mapping
// only, and anonymous memory. -1 when the kernel does not say.
long long private_bytes() {
    std::ifstream in("/proc/self/smaps_rollup");
    if (!in) return -1;
    long long total = 0;
    std::string field;
    long long kib;
    std::string unit;
    while (in >> field) {
        if (field == "Private_Clean:" || field == "Private_Dirty:") {
            in >> kib >> unit;
            total += kib * 1024;
        }
    }
    return total;
}

// The view reads the file's pages where the page cache holds them and copies nothing: while
// another process holds the file through a view of its own, with every page touched, opening
// a view here and touching every pair through lookups adds far fewer private bytes than the
// file holds (the kernel counts a page as private while one process maps it). The other
// process reads every byte the lookups here can read, rather than relying on the kernel to map
// the pages around those it faults in, which it skips for a page it cannot lock at once, as
// while a busy machine writes the fresh file back.
TEST(ViewByPath, SharesTheFilesPagesWithAnotherProcess) {
    if (private_bytes() < 0) GTEST_SKIP() << "no /proc/self/smaps_rollup";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow of the pages read is private memory";
#endif
    const vesk_hash_map<std::string, std::string> m = names_of(100000);
    const std::string bytes = saved(m);
    const scratch_file file("shared", bytes);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: hold a view with every key looked up and every byte of every
        // pair read, until the parent is done.
        ::close(done[1]);
        const string_view_map v(file.path);
        std::size_t read = 0;
        for (const auto& pair : m) read += v.find(pair.first) != v.end();
        for (const auto& pair : v) {
            for (const char c : pair.first) read += static_cast<unsigned char>(c);
            for (const char c : pair.second) read += static_cast<unsigned char>(c);
        }
        char byte = read != 0 ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) < 0) _exit(1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const long long before = private_bytes();
    {
        const string_view_map v(file.path);
        std::size_t found = 0;
        for (const auto& pair : m) found += v.find(pair.first) != v.end();
        EXPECT_EQ(found, m.size());
        const long long grown = private_bytes() - before;
        const auto size = static_cast<long long>(bytes.size());
        EXPECT_LT(grown, size / 8) << "of a file of " << size << " bytes";
    }
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const int fd : {ready[0], ready[1], done[0]}) ::close(fd);
}

// Whatever the view makes of bytes, each answer it gives is true of m's keys or of the bytes.
template <class View, class Map>
void expect_only_true_answers(const Map& m, const std::string& bytes) {
    saved_bytes copy(bytes);
    std::unique_ptr<View> v;
    try {
        v = std::make_unique<View>(copy.data(), copy.size);
    } catch (const vesk_stream_error&) {
        return;
    }
    for (const auto& pair : m) {
        const auto it = v->find(pair.first);
        if (it != v->end()) {
            EXPECT_EQ(it->first, pair.first);
        }
    }
    for (auto it = v->begin(); it != v->end(); ++it) {
        try {
            const auto pair = *it;
            const auto found = v->find(pair.first);
            if (found != v->end()) {
                EXPECT_EQ(found->first, pair.first);
            }
        } catch (const vesk_stream_error&) {
        }
    }
}

// Damage past the headers is not detected at open; lookups must still stay inside the bytes,
// which the address sanitizer checks, and find only keys whose record holds them.
TEST(View, DamagedBytesGiveAnswersFromInsideThem) {
    const int_map m = map_of(3000);
    const std::string good = saved(m);
    std::mt19937_64 gen(5);
    for (int round = 0; round < 32; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = good;
        for (int i = 0; i < 200; ++i) {
            const std::size_t at = 64 + 160 + gen() % (bytes.size() - 64 - 160);
            bytes[at] = static_cast<char>(gen());
        }
        expect_only_true_answers<int_view>(m, bytes);
    }
}

// --- Forged bytes: a string map's stream with its offsets or lengths changed and its checksum
// made right again, so that only the checks of each read stand in the way. The view must find
// only keys that are there, read nothing outside the bytes (the address sanitizer watches),
// and throw vesk_stream_error for a pair it cannot read; vesk_load() must refuse them all and
// leave its target as it was.

using string_map = vesk_hash_map<std::string, std::string>;

void reseal_trailer(std::string& bytes) {
    vesk::detail::stream_checksum sum;
    sum.add(bytes.data(), bytes.size() - sizeof(std::uint64_t));
    const std::uint64_t trailer = sum.value();
    std::memcpy(&bytes[bytes.size() - sizeof trailer], &trailer, sizeof trailer);
}

// Where a saved string map's offsets (4 bytes wide) and arena begin.
struct string_sections {
    explicit string_sections(const std::string& bytes) {
        std::memcpy(&h, bytes.data(), sizeof h);
        offsets = sizeof h + static_cast<std::size_t>(vesk::detail::padded8(h.image_bytes));
        arena = offsets + static_cast<std::size_t>(vesk::detail::padded8((h.count + 1) * 4));
    }
    std::uint32_t offset(const std::string& bytes, std::size_t i) const {
        std::uint32_t v;
        std::memcpy(&v, &bytes[offsets + 4 * i], sizeof v);
        return v;
    }
    void set_offset(std::string& bytes, std::size_t i, std::uint32_t v) const {
        std::memcpy(&bytes[offsets + 4 * i], &v, sizeof v);
    }
    vesk::detail::stream_header h;
    std::size_t offsets, arena;
};

void expect_load_refused(const std::string& bytes) {
    string_map target = names_of(5);
    const string_map before = target;
    std::istringstream in(bytes, std::ios::binary);
    EXPECT_THROW(vesk_load(target, in), vesk_stream_error);
    EXPECT_TRUE(target == before);
}

TEST(ForgedStringStream, OffsetsAndLengthsGiveNoWrongAnswerAndNoLoad) {
    const string_map m = names_of(400);
    const std::string good = saved(m);
    const string_sections at(good);
    const std::size_t count = static_cast<std::size_t>(at.h.count);
    const auto entry = [&](const std::string& bytes, std::size_t i) -> char& {
        return const_cast<char&>(bytes[at.arena + at.offset(bytes, i)]);
    };
    const struct {
        const char* what;
        std::function<void(std::string&)> forge;
        bool opens;  // whether the view's checks at open let it through
    } cases[] = {
        {"an offset past the arena", [&](std::string& b) { at.set_offset(b, 5, at.offset(b, count) + 100); }, true},
        {"an offset of 2^32 - 1", [&](std::string& b) { at.set_offset(b, 5, UINT32_MAX); }, true},
        {"offsets that go back", [&](std::string& b) { at.set_offset(b, 5, at.offset(b, 3)); }, true},
        {"every offset but the last zero",
         [&](std::string& b) {
             for (std::size_t i = 0; i < count; ++i) at.set_offset(b, i, 0);
         },
         true},
        {"a first offset that is not zero", [&](std::string& b) { at.set_offset(b, 0, 3); }, true},
        {"the last offset past the arena", [&](std::string& b) { at.set_offset(b, count, at.offset(b, count) + 9); },
         false},
        {"a length longer than its entry", [&](std::string& b) { entry(b, 7) = 0x7f; }, true},
        {"a length of 2^35 - 1",
         [&](std::string& b) {
             for (int k = 0; k < 4; ++k) (&entry(b, 7))[k] = static_cast<char>(0xff);
             (&entry(b, 7))[4] = 0x7f;
         },
         true},
        {"a length not in its shortest form",
         [&](std::string& b) {
             (&entry(b, 7))[0] = static_cast<char>((&entry(b, 7))[0] | 0x80);
             (&entry(b, 7))[1] = 0;
         },
         true},
        {"a length of zero", [&](std::string& b) { entry(b, 7) = 0; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        c.forge(bytes);
        reseal_trailer(bytes);
        expect_load_refused(bytes);
        saved_bytes copy(bytes);
        if (!c.opens) {
            EXPECT_THROW(string_view_map(copy.data(), copy.size), vesk_stream_error);
            continue;
        }
        expect_only_true_answers<string_view_map>(m, bytes);
    }
}

// A table of maps of string kinds, each saved and then cut short, or changed by random bytes
// with the checksum made right again.
TEST(ForgedStringStream, TruncationsAndFlips) {
    const string_map m = names_of(1000);
    const std::string good = saved(m);
    for (std::size_t size = 0; size < good.size(); size += size < 300 ? 1 : 97) {
        SCOPED_TRACE(size);
        const std::string cut = good.substr(0, size);
        expect_load_refused(cut);
        saved_bytes copy(cut);
        EXPECT_THROW(string_view_map(copy.data(), copy.size), vesk_stream_error);
    }
    const string_sections at(good);
    std::mt19937_64 gen(11);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = good;
        for (int i = 0; i < 1 + round % 8; ++i) {
            const std::size_t where = at.offsets + gen() % (bytes.size() - 8 - at.offsets);
            bytes[where] = static_cast<char>(bytes[where] ^ (1 + gen() % 255));
        }
        reseal_trailer(bytes);
        expect_only_true_answers<string_view_map>(m, bytes);
    }
}

}  // namespace
