// SPDX-License-Identifier: MIT
// Uses the installed container the way a program would; exits non-zero on a wrong answer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vesk_hash_map_view.h"

// The install checks build this program at several language levels: whatever flags the package
// adds must leave the one asked for in place.
#ifdef VESK_EXPECTED_CPLUSPLUS
static_assert(__cplusplus >= VESK_EXPECTED_CPLUSPLUS, "the package's flags lowered the language level");
#endif

int main() {
    vesk_hash_map<std::uint64_t, std::uint64_t> squares;
    for (std::uint64_t k = 1; k <= 1000; ++k) squares.insert({k * 7919, k * k});
    squares.pack();
    bool ok = squares.size() == 1000 && !squares.contains(5);
    for (std::uint64_t k = 1; k <= 1000; ++k) {
        const auto it = squares.find(k * 7919);
        ok = ok && it != squares.end() && it->second == k * k;
    }
    // Saved and read in place, through every installed header.
    std::ostringstream out;
    vesk_save(squares, out);
    const std::string bytes = out.str();
    std::vector<std::uint64_t> words(bytes.size() / 8 + 1);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    const vesk_hash_map_view<std::uint64_t, std::uint64_t> view(words.data(), bytes.size());
    ok = ok && view.size() == 1000 && view.at(7919 * 3) == 9;
    std::puts(ok ? "vesk_hash_map: 1000 pairs found" : "vesk_hash_map: a pair is lost or invented");
    return ok ? 0 : 1;
}
