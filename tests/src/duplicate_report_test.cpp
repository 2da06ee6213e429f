// SPDX-License-Identifier: MIT
// vesk_config_set_duplicate_report(): a build that fails with EEXIST names one of the equal keys,
// once, and the same one on one thread as on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk.h"

namespace {

// What the report was called with. It sets errno, as a report that prints or logs may.
struct reports {
    std::vector<std::string> keys;
    static void record(void* ctx, const void* key, uint32_t keylen) {
        EXPECT_NE(key, nullptr);
        static_cast<reports*>(ctx)->keys.emplace_back(static_cast<const char*>(key), keylen);
        errno = ERANGE;
    }
};

struct build_outcome {
    bool built;
    int err;
    std::vector<std::string> reported;
};

// Builds over keys on `threads` threads with `report` as the duplicate report, or none.
build_outcome build(const std::vector<std::string>& keys, std::uint32_t threads,
                    void (*report)(void*, const void*, uint32_t) = reports::record) {
    std::vector<const char*> pointers;
    std::vector<uint32_t> lens;
    for (const std::string& k : keys) {
        pointers.push_back(k.data());
        lens.push_back(static_cast<uint32_t>(k.size()));
    }
    vesk_io_adapter_t* source =
        vesk_io_strings_adapter(pointers.data(), lens.data(), static_cast<uint32_t>(keys.size()));
    vesk_config_t* config = vesk_config_new(source);
    EXPECT_NE(config, nullptr);
    reports seen;
    vesk_config_set_threads(config, threads);
    vesk_config_set_duplicate_report(config, report, &seen);
    errno = 0;
    vesk_t* f = vesk_new(config);
    const build_outcome out{f != nullptr, errno, seen.keys};
    vesk_destroy(f);
    vesk_config_destroy(config);
    vesk_io_strings_adapter_destroy(source);
    return out;
}

// Identifiers, many thousands so that the keys spread over dozens of partitions and the
// equal ones are found by partitions built on different threads.
std::vector<std::string> identifiers(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("identifier_" + std::to_string(i));
    return keys;
}

TEST(DuplicateReport, NamesOneOfTheEqualKeysOnceWhateverTheThreadCount) {
    struct {
        const char* what;
        std::vector<std::string> keys;
        std::vector<std::string> duplicated;  // every key that occurs more than once
    } cases[] = {
        {"one pair, first and last", identifiers(100000), {"identifier_0"}},
        {"pairs in several partitions", identifiers(100000), {"identifier_5", "identifier_50000", "identifier_99999"}},
        {"the empty key twice", identifiers(20000), {""}},
        {"a 300-byte key twice", identifiers(20000), {std::string(300, 'x')}},
        {"a key with zero bytes inside", identifiers(20000), {std::string("a\0b", 3)}},
        {"every key the same", std::vector<std::string>(100000, "same"), {"same"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& d : c.duplicated) {
            if (d.rfind("identifier_", 0) != 0) c.keys.insert(c.keys.begin() + 17, d);
            c.keys.push_back(d);
        }
        std::string first_reported;
        for (const std::uint32_t threads : {1u, 4u, 0u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const build_outcome out = build(c.keys, threads);
            EXPECT_FALSE(out.built);
            EXPECT_EQ(out.err, EEXIST) << "errno must be vesk_new()'s, not the report's";
            ASSERT_EQ(out.reported.size(), 1u);
            EXPECT_NE(std::find(c.duplicated.begin(), c.duplicated.end(), out.reported[0]), c.duplicated.end())
                << "reported a key that is not duplicated: " << out.reported[0];
            if (threads == 1) first_reported = out.reported[0];
            EXPECT_EQ(out.reported[0], first_reported);
        }
    }
}

TEST(DuplicateReport, IsNotCalledWithoutEqualKeys) {
    // Keys that are prefixes of one another, or differ only in length, are not equal.
    std::vector<std::string> keys = identifiers(100000);
    keys.insert(keys.end(), {"", std::string(1, '\0'), std::string(2, '\0'), "identifier_", "identifier_1x"});
    for (const std::uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const build_outcome out = build(keys, threads);
        EXPECT_TRUE(out.built);
        EXPECT_TRUE(out.reported.empty());
    }
}

TEST(DuplicateReport, NullTurnsItOffAndNullConfigIsIgnored) {
    std::vector<std::string> keys = identifiers(1000);
    keys.push_back(keys[10]);
    const build_outcome out = build(keys, 1, nullptr);
    EXPECT_FALSE(out.built);
    EXPECT_EQ(out.err, EEXIST);
    EXPECT_TRUE(out.reported.empty());
    vesk_config_set_duplicate_report(nullptr, reports::record, nullptr);
}

}  // namespace
