// SPDX-License-Identifier: MIT
// Demo: builds one map, shows that an inserted pair is listed and found, then grows the map to
// 1001 pairs through five rebuilds and looks keys up a million times.
#include <functional>
#include <iostream>
#include <memory>
#include <utility>

#include "vesk_hash_map.h"

using namespace std;

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    vesk_hash_map<int, int, hash<int>, equal_to<int>, allocator<int>> h;
    h.insert(make_pair(-1, -1));
    for (vesk_hash_map<int, int, hash<int>, equal_to<int>, allocator<int>>::const_iterator it = h.begin();
         it != h.end(); ++it) {
        cout << it->first << " -> " << it->second << endl;
    }
    cout << "Search -1 gives " << h.find(-1)->second << endl;
    for (int i = 0; i < 1000; ++i) {
        h.insert(make_pair(i, i));
    }
    for (int j = 0; j < 1000; ++j) {
        for (int i = 999; i >= 0; --i) {
            h.find(i);
        }
    }
    return 0;
}
