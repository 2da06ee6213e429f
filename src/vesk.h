/*
 * vesk.h: minimal perfect hash functions over static key sets.
 *
 * A minimal perfect hash function (MPHF) built over n distinct keys maps each of them to its
 * own position in 0 .. n-1, with no collisions and no gaps. It stores no keys: asking it
 * about a key outside the build set returns some position below n, so a caller that may see
 * such keys compares the key stored at the returned position. vesk builds functions with the
 * CHD construction (hash, displace, compress) and needs a few bits per key.
 *
 * Typical use, over an array of records that each hold a key:
 *
 *     vesk_io_adapter_t *src = vesk_io_struct_vector_adapter(recs, sizeof *recs,
 *                                                            offsetof(rec, key),
 *                                                            sizeof recs->key, count);
 *     vesk_config_t *cfg = vesk_config_new(src);
 *     vesk_config_set_algo(cfg, VESK_CHD);
 *     vesk_t *f = vesk_new(cfg);            // NULL on failure, see errno
 *     vesk_config_destroy(cfg);
 *     vesk_io_struct_vector_adapter_destroy(src);
 *     uint32_t pos = vesk_search(f, &recs[i].key, sizeof recs->key);
 *     vesk_destroy(f);
 *
 * Threads: a built or opened function is immutable; any number of threads may call
 * vesk_search(), vesk_search_many(), vesk_size() and vesk_serialize() on it at once. Adapters
 * and configurations are used by one thread at a time.
 *
 * Determinism: the same set of keys, in any order and on any number of threads, gives the same
 * function (the same image, byte for byte) on every run and every build of the library, so
 * positions can be stored or compared across processes, whichever order each loaded its keys in.
 */
#ifndef VESK_H
#define VESK_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_types.h"

#define VESK_VERSION_MAJOR 0
#define VESK_VERSION_MINOR 1
#define VESK_VERSION_PATCH 0

/* The most keys one function can hold: positions are 32-bit values. */
#define VESK_MAX_KEYS UINT32_MAX

#if defined(VESK_BUILDING_LIBRARY) && defined(__GNUC__)
#define VESK_API __attribute__((visibility("default")))
#else
#define VESK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Returns an adapter presenting the keys of an array of nkeys fixed-size records: the key of
 * record i is the key_len bytes at vector + i * struct_size + key_offset. The keys are read
 * in place; the array must stay unchanged until the last vesk_new() that uses the adapter
 * returns. Costs O(1).
 * Fails with NULL (errno EINVAL) when vector is NULL while nkeys > 0, when key_len is 0, or
 * when the key does not fit in its record (key_offset + key_len > struct_size); NULL with
 * ENOMEM when out of memory. Release the adapter with vesk_io_struct_vector_adapter_destroy().
 */
VESK_API vesk_io_adapter_t *vesk_io_struct_vector_adapter(const void *vector, uint32_t struct_size,
                                                          uint32_t key_offset, uint32_t key_len,
                                                          uint32_t nkeys);

/* Releases an adapter made by vesk_io_struct_vector_adapter(); the records are not touched.
 * Accepts NULL. */
VESK_API void vesk_io_struct_vector_adapter_destroy(vesk_io_adapter_t *source);

/*
 * Returns an adapter presenting an array of nkeys strings: key i is the lens[i] bytes at
 * keys[i] or, when lens is NULL, the bytes of keys[i] before its terminating NUL. The strings
 * and both arrays are read in place and must stay unchanged until the last vesk_new() that
 * uses the adapter returns. Costs O(nkeys), and a pass over every key's bytes when lens is
 * NULL; vesk_new() measures NUL-terminated keys again on each pass it makes over them.
 * Fails with NULL (errno EINVAL) when keys is NULL while nkeys > 0, when a key is NULL (but
 * for an empty one, lens[i] == 0) or a NUL-terminated key is longer than UINT32_MAX bytes;
 * NULL with ENOMEM when out of memory. Release the adapter with vesk_io_strings_adapter_destroy().
 */
VESK_API vesk_io_adapter_t *vesk_io_strings_adapter(const char *const *keys, const uint32_t *lens,
                                                    uint32_t nkeys);

/* Releases an adapter made by vesk_io_strings_adapter(); the strings are not touched. Accepts
 * NULL. */
VESK_API void vesk_io_strings_adapter_destroy(vesk_io_adapter_t *source);

/*
 * Returns a configuration that builds from source with the default algorithm, VESK_CHD.
 * The configuration refers to source without owning it: keep the source alive until the
 * configuration is destroyed. Fails with NULL (errno EINVAL) when source is NULL, or ENOMEM.
 * Release it with vesk_config_destroy().
 */
VESK_API vesk_config_t *vesk_config_new(vesk_io_adapter_t *source);

/* Chooses the construction algorithm for the functions that vesk_new() builds from config.
 * An unknown value is remembered and makes vesk_new() fail with EINVAL. Ignores a NULL config. */
VESK_API void vesk_config_set_algo(vesk_config_t *config, vesk_algo_t algo);

/*
 * Lets vesk_new() build from config on up to threads threads, the caller's among them; 0 means
 * one per online core, and the default is 1; at most 256 are started. The function is the same
 * whatever the count: every key gets the same position, and failures give the same errno.
 * Adapters made by vesk_io_struct_vector_adapter() and vesk_io_strings_adapter() are read by
 * several threads at once; any other adapter by one thread at a time, so its callbacks need
 * not be thread-safe. Ignores a NULL config.
 */
VESK_API void vesk_config_set_threads(vesk_config_t *config, uint32_t threads);

/*
 * Chooses how vesk_new() trades the function's size against its build time; the default is
 * VESK_BALANCED. An unknown value is remembered and makes vesk_new() fail with EINVAL. Ignores
 * a NULL config. Queries take the same steps under VESK_FAST_BUILD and VESK_BALANCED; the
 * 10-bit pilots of VESK_COMPACT cost each query about 16 instructions more and no memory.
 * Measured over 10^7 random 8-byte keys on one thread (BM_BuildTradeoff and BM_QueryTradeoff
 * in bench/library_bench.cpp; docs/library.md has the runs, on a shared machine whose speed
 * drifts):
 *   VESK_FAST_BUILD  2.95 bits per key, about 52-80 ns per key to build;
 *   VESK_BALANCED    2.38 bits per key, about 100-145 ns per key;
 *   VESK_COMPACT     2.09 bits per key, about 370-600 ns per key (3.3-3.8x BALANCED in the
 *                    same runs); queries about 1.1x BALANCED's at 10^6 and 10^7 keys.
 */
VESK_API void vesk_config_set_tradeoff(vesk_config_t *config, vesk_tradeoff_t tradeoff);

/* Releases a configuration; its source is not touched. Accepts NULL. */
VESK_API void vesk_config_destroy(vesk_config_t *config);

/*
 * Builds a minimal perfect hash function over the keys of config's source: each of the
 * n = source->nkeys keys gets its own position in 0 .. n-1. Reads the source from its start
 * (rewinding it first) and may read it several times; keeps nothing of the source. Expected
 * cost O(n) time, spread over the threads of vesk_config_set_threads(), and about 9.5 bytes
 * per key of temporary memory (9 when the keys are hashed on several threads); n = 0 is valid.
 * Returns NULL and sets errno on failure, having read the keys at most a bounded number of
 * times:
 *   EINVAL    config is NULL, its algorithm is not VESK_CHD, its tradeoff is unknown, or the
 *             source is malformed (no read() or rewind() callback, read() yields a different
 *             number of keys than nkeys says, or a NULL key of nonzero length); also when
 *             every seed of the construction fails, which distinct keys do not make happen in
 *             practice, and when an exception other than std::bad_alloc or std::length_error
 *             is thrown inside, such as one a C++ caller's callback throws;
 *   EEXIST    two keys are equal (byte for byte, with equal lengths);
 *   ENOMEM    out of memory (std::bad_alloc or std::length_error thrown inside, a callback's
 *             included), or more keys than the function's layout can address.
 * The caller owns the result and releases it with vesk_destroy().
 */
VESK_API vesk_t *vesk_new(vesk_config_t *config);

/*
 * Returns the position of key (keylen bytes) under function f: for a key of the build set, its
 * own position; for any other key, some position below vesk_size(f). Costs O(1): one hash of
 * the key and five memory reads, one more for about 0.5 % of keys; at large n only the reads
 * of the key's pilot, a byte or 10 bits per few keys, tend to miss the cache. Reads exactly
 * keylen bytes of key and nothing beyond the function's own storage. A NULL key is taken as the
 * empty key. Returns 0 for a NULL or empty function.
 */
VESK_API uint32_t vesk_search(const vesk_t *f, const void *key, uint32_t keylen);

/*
 * Looks up n keys at once: positions[i] = vesk_search(f, keys + i * stride, keylen) for
 * i < n, with the same answers. Keys of 4 and 8 bytes are taken in blocks whose memory reads
 * overlap, so that at large n a key costs well under one vesk_search() call; other lengths
 * cost what as many calls do. Costs O(n); reads exactly keylen bytes of each key and writes
 * exactly n positions. keys may be NULL, taken as n empty keys; n = 0 reads and writes
 * nothing; a NULL f writes 0 to every position. Threads: as vesk_search().
 */
VESK_API void vesk_search_many(const vesk_t *f, const void *keys, size_t stride, uint32_t keylen,
                               size_t n, uint32_t *positions);

/* Returns n, the number of keys f was built over; 0 for NULL. Costs O(1). */
VESK_API uint32_t vesk_size(const vesk_t *f);

/* Releases a function made by vesk_new() or vesk_deserialize(); a borrowed image's bytes are
 * not touched and may be unmapped afterwards. Accepts NULL. */
VESK_API void vesk_destroy(vesk_t *f);

/*
 * Saving and opening. A function's image is a flat byte string (docs/image.md) that
 * vesk_deserialize() opens in another process, by copy or in place over mapped memory,
 * without rebuilding: it answers every vesk_search() as f did. The image is the same from
 * 32- and 64-bit builds; a host of the other byte order refuses it.
 */

/* vesk_deserialize() flag: read the image in place rather than copy it. */
#define VESK_BORROW 1u

/* Returns the bytes of f's image, what vesk_serialize() writes; 0 for NULL. Costs O(1). */
VESK_API size_t vesk_serialized_size(const vesk_t *f);

/*
 * Writes f's image, vesk_serialized_size(f) bytes, to buf and returns that count. Costs one
 * copy of the image. Fails with 0 and errno EINVAL when f or buf is NULL, or ERANGE when size
 * is below vesk_serialized_size(f); nothing is then written.
 */
VESK_API size_t vesk_serialize(const vesk_t *f, void *buf, size_t size);

/*
 * Opens the image of size bytes at buf, as vesk_serialize() wrote it; size must be its exact
 * length. With flags 0, checks the header against size (O(1), so that bytes that are no image
 * are refused before anything is copied), then copies the image and checks all of it,
 * checksum included (O(size)): any truncated or changed image is refused, and buf may be
 * released on return. With VESK_BORROW, reads the image in place: buf must be 8-byte aligned
 * and stay mapped and unchanged until vesk_destroy(); only the header and section lengths are
 * checked (O(1)), and whatever the other bytes hold, vesk_search() reads only inside the
 * image and answers below vesk_size(), though a damaged image may then answer wrong
 * positions. A file that shrinks while it is mapped (truncated, or rewritten in place) makes
 * the next vesk_search() that reads a lost page raise SIGBUS, which no check can prevent:
 * borrow only files that no one changes (replace a file by renaming a new one over it), or a
 * copy of the file that only you hold (MAP_PRIVATE does not help: its pages still come from
 * the file), or open without VESK_BORROW, which copies.
 * Returns NULL and sets errno on failure:
 *   EINVAL    buf is NULL, flags holds an unknown bit, a borrowed buf is not 8-byte aligned,
 *             or the bytes are not an image this library can answer from (another format
 *             version or byte order, a wrong length or checksum, a broken invariant);
 *   ENOMEM    out of memory.
 * The caller owns the result and releases it with vesk_destroy().
 */
VESK_API vesk_t *vesk_deserialize(const void *buf, size_t size, unsigned flags);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
