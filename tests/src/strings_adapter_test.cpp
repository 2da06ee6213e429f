// SPDX-License-Identifier: MIT
// vesk_io_strings_adapter(): a key source over an array of strings, read in place.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "function_ptr.h"
#include "vesk.h"

namespace {

struct adapter_deleter {
    void operator()(vesk_io_adapter_t* a) const { vesk_io_strings_adapter_destroy(a); }
};
using adapter_ptr = std::unique_ptr<vesk_io_adapter_t, adapter_deleter>;
// Builds over the strings; errno after a failed build is returned through err.
function_ptr build(const char* const* keys, const uint32_t* lens, uint32_t n, int* err = nullptr,
                   uint32_t threads = 1) {
    // The adapter reads the strings in place, so keys and lens must stay valid until this returns;
    // the adapter itself lives past vesk_config_destroy() below.
    const adapter_ptr source(vesk_io_strings_adapter(keys, lens, n));
    EXPECT_NE(source, nullptr);
    if (!source) return nullptr;
    vesk_config_t* config = vesk_config_new(source.get());
    vesk_config_set_threads(config, threads);
    errno = 0;
    function_ptr f(vesk_new(config));
    // Read before vesk_config_destroy(), which could change errno.
    if (err != nullptr) *err = errno;
    vesk_config_destroy(config);
    return f;
}

// The empty key, prefixes of one another, and keys across the hash's 4/8/16/32-byte steps.
struct string_table {
    std::vector<std::string> keys;
    std::vector<const char*> pointers;
    std::vector<uint32_t> lens;
    // The pointers refer into this object's own strings, so the loop runs over the member by
    // reference. Moving the table keeps them valid, as the strings stay in the vector's buffer;
    // pointers in a copy would still refer to the original's strings.
    explicit string_table(std::vector<std::string> k) : keys(std::move(k)) {
        for (const std::string& s : keys) {
            pointers.push_back(s.c_str());
            lens.push_back(static_cast<uint32_t>(s.size()));
        }
    }
    uint32_t n() const { return static_cast<uint32_t>(keys.size()); }
};

string_table varied() {
    std::vector<std::string> keys{""};
    // Runs of one letter, so each is a prefix of the next; with the empty key and the identifiers
    // this makes 1 + 70 + 100000 = 100071 distinct keys.
    for (int len = 1; len <= 70; ++len) keys.push_back(std::string(static_cast<size_t>(len), 'k'));
    for (int i = 0; i < 100000; ++i) keys.push_back("identifier_" + std::to_string(i));
    return string_table(keys);
}

// The strings are walked from several threads at once when the build has them.
TEST(StringsAdapter, LengthsAndTerminatingNulsNameTheSameKeys) {
    const string_table t = varied();
    const function_ptr by_length = build(t.pointers.data(), t.lens.data(), t.n());
    // Without lengths, each key ends at its NUL; none of these strings has one inside, so both
    // builds see the same keys.
    const function_ptr by_nul = build(t.pointers.data(), nullptr, t.n(), nullptr, 4);
    ASSERT_NE(by_length, nullptr);
    ASSERT_NE(by_nul, nullptr);
    std::set<uint32_t> seen;
    for (const std::string& k : t.keys) {
        const uint32_t pos = vesk_search(by_length.get(), k.data(), static_cast<uint32_t>(k.size()));
        EXPECT_LT(pos, t.n());
        // n different positions, all below n, mean that each position from 0 to n - 1 is taken
        // exactly once.
        EXPECT_TRUE(seen.insert(pos).second) << "two keys at " << pos;
        EXPECT_EQ(vesk_search(by_nul.get(), k.data(), static_cast<uint32_t>(k.size())), pos);
    }
}

// With lengths a NUL is a byte like any other; without, it ends the key.
TEST(StringsAdapter, EmbeddedNulsCountOnlyWithLengths) {
    // The explicit 3 keeps what follows the NUL; without it the constructor would stop at "a".
    const string_table t({std::string("a\0b", 3), std::string("a\0c", 3), "a"});
    const function_ptr f = build(t.pointers.data(), t.lens.data(), t.n());
    ASSERT_NE(f, nullptr);
    std::set<uint32_t> seen;
    for (const std::string& k : t.keys) seen.insert(vesk_search(f.get(), k.data(), static_cast<uint32_t>(k.size())));
    EXPECT_EQ(seen.size(), 3u);
    int err = 0;
    // Read as C strings the three are all "a", so the build meets equal keys.
    EXPECT_EQ(build(t.pointers.data(), nullptr, t.n(), &err), nullptr);
    EXPECT_EQ(err, EEXIST);
}

TEST(StringsAdapter, InvalidArgumentsAreRefused) {
    const char* const with_null[] = {"a", nullptr, "c"};
    const uint32_t some_bytes[] = {1, 2, 1};
    const uint32_t empty_middle[] = {1, 0, 1};
    struct refused {
        const char* const* keys;
        const uint32_t* lens;
        uint32_t n;
        const char* why;
    };
    for (const refused& c : {refused{nullptr, nullptr, 1, "no array"}, refused{nullptr, some_bytes, 3, "no array"},
                             refused{with_null, nullptr, 3, "a NULL C string"},
                             refused{with_null, some_bytes, 3, "a NULL key with bytes"}}) {
        errno = 0;
        EXPECT_EQ(vesk_io_strings_adapter(c.keys, c.lens, c.n), nullptr) << c.why;
        EXPECT_EQ(errno, EINVAL) << c.why;
    }
    // A NULL key of length 0 is the empty key, as vesk_search() takes it.
    const function_ptr f = build(with_null, empty_middle, 3);
    ASSERT_NE(f, nullptr);
    // The empty key must have a position of its own, found through a null pointer with length 0.
    EXPECT_NE(vesk_search(f.get(), nullptr, 0), vesk_search(f.get(), "a", 1));
    // With n = 0 there is nothing to read, so null arrays are accepted here though refused for n =
    // 1.
    const function_ptr none = build(nullptr, nullptr, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(vesk_size(none.get()), 0u);
    vesk_io_strings_adapter_destroy(nullptr);
}

TEST(StringsAdapter, NkeysChangedAfterCreationIsRefused) {
    const string_table t = varied();
    const adapter_ptr source(vesk_io_strings_adapter(t.pointers.data(), t.lens.data(), t.n()));
    ASSERT_NE(source, nullptr);
    // Still within the arrays, at 100070 of 100071 keys, yet the build refuses a count that
    // differs from the one the adapter was made with.
    source->nkeys = t.n() - 1;
    vesk_config_t* config = vesk_config_new(source.get());
    errno = 0;
    EXPECT_EQ(vesk_new(config), nullptr);
    EXPECT_EQ(errno, EINVAL);
    vesk_config_destroy(config);
}

}  // namespace
