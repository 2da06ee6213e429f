// SPDX-License-Identifier: MIT
// Must not compile: the map, its stream or its view is asked to hold a type it cannot hold,
// and must refuse it with its one message. REFUSED_KEY and REFUSED_DATA name the types
// (int when not given); REFUSED_USE is what is asked of them: map, save, load or view.
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

#include "vesk_hash_map_view.h"

#ifndef REFUSED_KEY
#define REFUSED_KEY int
#endif
#ifndef REFUSED_DATA
#define REFUSED_DATA int
#endif

struct padded_key {
    char tag;
    int id;
    bool operator==(const padded_key& o) const { return tag == o.tag && id == o.id; }
};

// A mapped value that can only be moved, by a move that may throw.
struct throwing_move_only {
    throwing_move_only() = default;
    throwing_move_only(throwing_move_only&&) noexcept(false) {}
    throwing_move_only& operator=(throwing_move_only&&) noexcept(false) { return *this; }
};

int main() {
    using key = REFUSED_KEY;
    using data = REFUSED_DATA;
#if defined(REFUSED_USE_view)
    const vesk_hash_map_view<key, data> view(nullptr, 0);
    return static_cast<int>(view.size());
#else
    vesk_hash_map<key, data> m;
#if defined(REFUSED_USE_save)
    std::ostringstream out;
    vesk_save(m, out);
#elif defined(REFUSED_USE_load)
    std::istringstream in;
    vesk_load(m, in);
#endif
    return static_cast<int>(m.size());
#endif
}
