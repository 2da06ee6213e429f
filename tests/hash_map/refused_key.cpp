// SPDX-License-Identifier: MIT
// Must not compile: REFUSED_KEY names a key whose bytes do not tell equal keys from unequal
// ones, and the map must refuse it with its one message.
#include "vesk_hash_map.h"

struct padded_key {
    char tag;
    int id;
    bool operator==(const padded_key& o) const { return tag == o.tag && id == o.id; }
};

int main() {
    vesk_hash_map<REFUSED_KEY, int> m;
    return static_cast<int>(m.size());
}
