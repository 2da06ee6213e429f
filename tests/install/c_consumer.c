// SPDX-License-Identifier: MIT
/* Builds a function through the installed C interface alone and checks that it sends the
 * keys one-to-one onto 0 .. n-1. Compiled as strict C99: the public headers must be C. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vesk.h"

// The key is a fixed 8-byte field inside a larger record, so the adapter below needs both a stride
// and an offset.
struct record {
    char name[8];
    uint32_t value;
};

int main(void) {
    static const char *const names[] = {"alpha",   "bravo", "charlie", "delta", "echo",
                                        "foxtrot", "golf",  "hotel",   "india", "juliett"};
    // An enum constant keeps n a constant expression in C; a variable length array could not take
    // the initializer that seen has.
    enum { n = sizeof names / sizeof names[0] };
    struct record recs[n];
    int seen[n] = {0};
    vesk_io_adapter_t *src;
    vesk_config_t *cfg;
    vesk_t *f;
    uint32_t i;

    // The copy below writes at most 7 bytes, so byte 8 of each key gets its zero here.
    memset(recs, 0, sizeof recs);
    for (i = 0; i < n; ++i) {
        strncpy(recs[i].name, names[i], sizeof recs[i].name - 1);
        recs[i].value = i;
    }
    src = vesk_io_struct_vector_adapter(recs, sizeof recs[0], offsetof(struct record, name),
                                        sizeof recs[0].name, n);
    cfg = src ? vesk_config_new(src) : NULL;
    f = cfg ? vesk_new(cfg) : NULL;
    vesk_config_destroy(cfg);
    vesk_io_struct_vector_adapter_destroy(src);
    if (!f || vesk_size(f) != n) {
        fprintf(stderr, "no function over %d keys\n", n);
        vesk_destroy(f);
        return 1;
    }
    for (i = 0; i < n; ++i) {
        // The length is the whole field, padding included, as in the build: "echo" is looked up as
        // 8 bytes, not 4.
        uint32_t pos = vesk_search(f, recs[i].name, sizeof recs[i].name);
        // The range test must come first, as it guards the index into seen. Ten keys passing both
        // tests fill all ten positions.
        if (pos >= n || seen[pos]++) {
            fprintf(stderr, "key %s: position %u is out of range or taken\n", recs[i].name,
                    (unsigned)pos);
            vesk_destroy(f);
            return 1;
        }
    }
    vesk_destroy(f);
    printf("vesk C interface: %d keys, %d positions, one each\n", n, n);
    return 0;
}
