// SPDX-License-Identifier: MIT
/*
 * vesk_types.h: the types of the vesk perfect-hash interface.
 *
 * Everything here is plain C99 so that the same header serves C and C++ callers.
 * The function and the construction configuration are opaque: only the library
 * creates, reads and destroys them. The key-source adapter is a public record so
 * that its layout is part of the interface, but callers are not expected to touch
 * its members; vesk_io_struct_vector_adapter() fills them in.
 */
#ifndef VESK_TYPES_H
#define VESK_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A built minimal perfect hash function. Created by vesk_new(), released by vesk_destroy(). */
typedef struct vesk_s vesk_t;

/* What vesk_new() needs to build a function: a key source, an algorithm, and how to build. */
typedef struct vesk_config_s vesk_config_t;

/*
 * Construction algorithms. Values 0 to 7 are reserved and name no algorithm; passing one
 * to vesk_config_set_algo() makes the following vesk_new() fail with EINVAL.
 */
typedef enum vesk_algo_e {
    VESK_CHD = 8 /* hash, displace and compress */
} vesk_algo_t;

/*
 * How vesk_new() trades the size of a function against the time it takes to build; queries
 * cost about the same under each (docs/library.md has the measured figures). Value 0 names no
 * setting; passing an unknown value to vesk_config_set_tradeoff() makes the following
 * vesk_new() fail with EINVAL.
 */
typedef enum vesk_tradeoff_e {
    VESK_FAST_BUILD = 1, /* the quickest build, a larger function */
    VESK_BALANCED = 2,   /* the default */
    VESK_COMPACT = 3     /* the smallest function, the slowest build */
} vesk_tradeoff_t;

/*
 * A source of keys, read one at a time.
 *
 *   data     the adapter's own state, passed to every callback.
 *   nkeys    how many keys the source holds.
 *   read     presents the next key: sets *key to its first byte and *keylen to its length and
 *            returns 0 (*key may be NULL only when *keylen is 0). Any other return value ends
 *            the pass; it must come right after the nkeys-th key, or vesk_new() fails with
 *            EINVAL. The bytes stay valid until dispose() is called for them.
 *   dispose  tells the source that the library is done with a key returned by read(); may be
 *            NULL when there is nothing to release.
 *   rewind   starts the sequence again from the first key.
 *
 * vesk_new() reads the source in whole passes, each begun with rewind(), a bounded number of
 * times, and keeps nothing of it afterwards: the source and its keys may be released as soon
 * as vesk_new() returns.
 */
typedef struct vesk_io_adapter_s {
    void *data;
    uint32_t nkeys;
    int (*read)(void *data, const void **key, uint32_t *keylen);
    void (*dispose)(void *data, const void *key, uint32_t keylen);
    void (*rewind)(void *data);
} vesk_io_adapter_t;

#ifdef __cplusplus
}
#endif

#endif /* VESK_TYPES_H */
