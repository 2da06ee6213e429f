// Must not compile: the key has padding between its members.
#include "vesk_hash_map.h"

struct padded_key {
    char tag;
    int id;
    bool operator==(const padded_key& o) const { return tag == o.tag && id == o.id; }
};

struct padded_key_hash {
    std::size_t operator()(const padded_key& k) const { return static_cast<std::size_t>(k.id); }
};

int main() {
    vesk_hash_map<padded_key, int, padded_key_hash> m;
    return static_cast<int>(m.size());
}
