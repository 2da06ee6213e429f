// SPDX-License-Identifier: MIT
// The container's large arrays are advised to use transparent huge pages when they are made,
// before their first touch, on every path that makes one. Checked in the kernel's record of
// the process's mappings: the advice shows as the flag "hg" of the mapping that holds the
// array's interior.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vesk_hash_map.h"
#include "vesk_hash_map_stream.h"

namespace {

using map_type = vesk_hash_map<std::uint64_t, std::uint64_t>;
// The pair in the middle of such an array lies about 8 MiB from either end, far from the edge
// pages that the advice may not reach.
constexpr std::size_t kPairs = 1u << 20;  // 16 MiB of pairs: several whole huge pages

// The kernel lists every mode on one line and brackets the one in force, as in "always [madvise]
// never". Only a bracketed "never" counts as off; a file that is absent or unreadable also gives
// false, so the test skips.
bool huge_pages_on_request() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    return std::getline(mode, line) && line.find("[never]") == std::string::npos;
}

// The VmFlags of the mapping holding address, or "" when none does.
std::string flags_of_mapping_at(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    // Carries over from a mapping's header line to the attribute lines below it, since the VmFlags
    // line itself names no address.
    bool inside = false;
    while (std::getline(maps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        // Only a header such as "7f00-8f00 rw-p" parses as hex, dash, hex. Attribute lines fail,
        // even those like "AnonHugePages:" whose first letter is a hex digit, and so leave inside
        // as it was.
        if (range >> std::hex >> begin >> dash >> end && dash == '-') {
            // The end is exclusive: an address equal to it belongs to the next mapping, if any.
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

map_type filled_map() {
    map_type m;
    // The multiplier is odd, so distinct k give distinct keys modulo 2^64 and no emplace meets a
    // duplicate. The value k lets the test recompute each key.
    for (std::uint64_t k = 0; k < kPairs; ++k) m.emplace(k * 0x9e3779b97f4a7c15ULL, k);
    return m;
}

struct array_maker {
    const char* name;
    std::function<map_type()> make;
};

class HugePages : public ::testing::TestWithParam<array_maker> {};

TEST_P(HugePages, TheArrayIsAdvised) {
#if !defined(__linux__)
    GTEST_SKIP() << "huge-page advice is given on Linux only";
#endif
    if (!huge_pages_on_request()) GTEST_SKIP() << "transparent huge pages are turned off";
    const map_type m = GetParam().make();
    // Also keeps the middle iterator below dereferenceable: an empty map would have no pair there.
    ASSERT_GE(m.size(), kPairs / 2);
    const auto* middle = &*(m.begin() + static_cast<std::ptrdiff_t>(m.size() / 2));
    // The leading space matches "hg" as a whole flag. An address found in no mapping gives "",
    // which fails here too.
    EXPECT_NE(flags_of_mapping_at(middle).find(" hg"), std::string::npos) << flags_of_mapping_at(middle);
    // Samples 256 keys, k = 0, 4099, ... 1045245, to show that the advised array holds the right
    // pairs.
    for (std::uint64_t k = 0; k < kPairs; k += 4099) {
        ASSERT_EQ(m.at(k * 0x9e3779b97f4a7c15ULL), k);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFreshArray, HugePages,
                         ::testing::Values(array_maker{"pack",
                                                       [] {
                                                           map_type m = filled_map();
                                                           m.pack();
                                                           return m;
                                                       }},
                                           array_maker{"load",
                                                       [] {
                                                           std::stringstream stream;
                                                           // The saved map is a temporary, gone before the load
                                                           // begins, so the array examined is the one
                                                           // vesk_load() made.
                                                           vesk_save(filled_map(), stream);
                                                           map_type m;
                                                           vesk_load(m, stream);
                                                           return m;
                                                       }},
                                           array_maker{"range_constructor",
                                                       [] {
                                                           std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
                                                           for (std::uint64_t k = 0; k < kPairs; ++k) {
                                                               pairs.emplace_back(k * 0x9e3779b97f4a7c15ULL, k);
                                                           }
                                                           return map_type(pairs.begin(), pairs.end());
                                                       }}),
                         [](const ::testing::TestParamInfo<array_maker>& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and each must be unique.
                             return std::string(info.param.name);
                         });

}  // namespace
