// SPDX-License-Identifier: MIT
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
 *     vesk_t *f = vesk_new(cfg);            // NULL on failure, see errno
 *     vesk_config_destroy(cfg);
 *     vesk_io_struct_vector_adapter_destroy(src);
 *     uint32_t pos = vesk_search(f, &recs[i].key, sizeof recs->key);
 *     vesk_destroy(f);
 *
 * Threads: a built or opened function is immutable; any number of threads may call
 * vesk_search(), vesk_search_many(), vesk_search_strings(), vesk_size() and vesk_serialize() on
 * it at once. Adapters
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
/* The version as one number, MAJOR * 10000 + MINOR * 100 + PATCH: 100 for 0.1.0. */
#define VESK_VERSION_NUMBER \
    (VESK_VERSION_MAJOR * 10000 + VESK_VERSION_MINOR * 100 + VESK_VERSION_PATCH)

/* The most keys one function built by vesk_new() can hold: positions are 32-bit values. A
 * function joined from shards (vesk_join()) holds up to VESK_MAX_JOINED_KEYS, answered in full
 * by the 64-bit calls. */
#define VESK_MAX_KEYS UINT32_MAX
#define VESK_MAX_JOINED_KEYS (UINT64_C(1) << 40)

#if defined(VESK_BUILDING_LIBRARY) && defined(__GNUC__)
#define VESK_API __attribute__((visibility("default")))
#else
#define VESK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the version of the library that is running, as VESK_VERSION_NUMBER gives it, so that a
 * program can tell the shared object it loaded from the headers it was compiled with. Costs O(1);
 * cannot fail. */
VESK_API unsigned vesk_version(void);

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
 * Returns an adapter presenting the keys of the file at path, a sequence of fixed-size records:
 * the key of record i is the key_len bytes at offset i * record_size + key_offset. The count is
 * the file's length over record_size, taken when the adapter is made, and may pass UINT32_MAX:
 * nkeys then holds UINT32_MAX, and vesk_new() takes the full count from the file (a function of
 * more than VESK_MAX_KEYS keys builds only under vesk_config_set_memory_limit()). vesk_new()
 * reads the file in 1 MiB blocks with pread(), several threads at once (no mapping of the file),
 * and fails with the system's errno when a read fails, or EIO when the file has become shorter:
 * never a function over part of the keys. The file must not change until the last vesk_new()
 * that uses the adapter returns. Costs O(1); holds the file open until destroyed.
 * Fails with NULL and errno EINVAL when path is NULL, key_len is 0, the key does not fit in its
 * record (key_offset + key_len > record_size), the file is not a regular file or its length
 * is not a multiple of record_size; the system's errno when it cannot be opened (ENOENT,
 * EACCES, ...); ENOMEM. Release the adapter with vesk_io_file_adapter_destroy().
 */
VESK_API vesk_io_adapter_t *vesk_io_file_adapter(const char *path, uint32_t record_size,
                                                 uint32_t key_offset, uint32_t key_len);

/* Releases an adapter made by vesk_io_file_adapter() and closes its file. Accepts NULL. */
VESK_API void vesk_io_file_adapter_destroy(vesk_io_adapter_t *source);

/*
 * Returns a configuration that builds from source with the default algorithm, VESK_CHD.
 * The configuration refers to source without owning it: keep the source alive until the
 * configuration is destroyed. Fails with NULL (errno EINVAL) when source is NULL, or ENOMEM.
 * Release it with vesk_config_destroy().
 */
VESK_API vesk_config_t *vesk_config_new(vesk_io_adapter_t *source);

/* Chooses the construction algorithm for the functions that vesk_new() builds from config.
 * VESK_CHD, the only one, is the default: a configuration needs no call to get it. An unknown
 * value is remembered and makes vesk_new() fail with EINVAL. Ignores a NULL config. */
VESK_API void vesk_config_set_algo(vesk_config_t *config, vesk_algo_t algo);

/*
 * Lets vesk_new() build from config on up to threads threads, the caller's among them; 0 means
 * one per CPU the calling thread may run on (its affinity mask, as nproc counts them, so
 * taskset and container CPU sets lower it), and the default is 1; at most 256 are started.
 * The function is the same whatever the count: every key gets the same position, and failures
 * give the same errno.
 * Adapters made by vesk_io_struct_vector_adapter() and vesk_io_strings_adapter() are read by
 * several threads at once; any other adapter by one thread at a time, so its callbacks need
 * not be thread-safe. Ignores a NULL config.
 */
VESK_API void vesk_config_set_threads(vesk_config_t *config, uint32_t threads);

/*
 * Chooses how vesk_new() trades the function's size against its build time; the default is
 * VESK_BALANCED. An unknown value is remembered and makes vesk_new() fail with EINVAL. Ignores
 * a NULL config. The function keeps about w / lambda + 16 x spare bits per key, for w-bit pilots,
 * lambda keys per bucket and a spare fraction of slots; the fuller the buckets, the longer
 * the build's pilot search:
 *   VESK_FAST_BUILD  lambda 2.8, 0.5 % spare, one-byte pilots: the quickest build;
 *   VESK_BALANCED    lambda 3.5, 0.5 % spare, one-byte pilots;
 *   VESK_COMPACT     lambda 6.5, 0.2 % spare, pilots coded in 64-byte lines (low parts of a
 *                    few bits, high parts in unary, each line a fixed number of buckets): the
 *                    smallest function and the slowest build; each query reads one line, as
 *                    the others read one byte, but takes more than twice their instructions
 *                    to decode its pilot.
 * Queries take the same steps under VESK_FAST_BUILD and VESK_BALANCED. BM_BuildTradeoff and
 * BM_QueryTradeoff in bench/library_bench.cpp measure each setting's size, build and queries
 * (`bench/vesk-bench build`); docs/library.md has the runs.
 */
VESK_API void vesk_config_set_tradeoff(vesk_config_t *config, vesk_tradeoff_t tradeoff);

/*
 * Makes vesk_new() tell which key is duplicated: when a build from config fails with EEXIST,
 * it calls report(ctx, key, keylen) once, before it returns, with one of the keys that occur
 * more than once (the same one whatever the thread count), on the calling thread. key points
 * to a copy that lives until report returns. report may set errno, which vesk_new() then sets
 * to EEXIST; it must return normally. Costs nothing unless the build meets equal keys. A NULL
 * report turns the report off, the default. Ignores a NULL config.
 */
VESK_API void vesk_config_set_duplicate_report(
    vesk_config_t *config, void (*report)(void *ctx, const void *key, uint32_t keylen), void *ctx);

/*
 * Makes vesk_new() build shard `shard` of `shards` from config: every key of the source must
 * have vesk_shard_of(key, keylen, shards) == shard, and the function records shard and shards
 * in its image, for vesk_join(). vesk_new() then reads the keys once more, on one thread (one
 * routing hash a key, small beside a build's cost: docs/scale.md), and fails with EINVAL,
 * before it builds, for a key of another shard or for shard >= shards. The
 * shard is queried as any function over its own keys. Ignores a NULL config.
 */
VESK_API void vesk_config_set_shard(vesk_config_t *config, uint32_t shard, uint32_t shards);

/*
 * Bounds the memory of vesk_new()'s build from config to about bytes beside the keys; 0, the
 * default, sets no bound. A build of n keys that needs more (n * 10 > bytes, or n above
 * VESK_MAX_KEYS) spills: one pass over the keys writes each key's hash, 8 bytes, to scratch
 * files of the vesk_config_set_scratch_dir() folder, then shards of the keys are built one after
 * another from their hashes, each on the configured threads, and joined: the result is the
 * function vesk_join() makes of the shards 0 .. S-1 of S built by vesk_config_set_shard() from
 * the same keys, byte for byte, with S = ceil(n / clamp(bytes / 32, 4096, 2^23)), and is queried
 * with the 64-bit calls past VESK_MAX_KEYS keys. A shard's build reads the keys once more only
 * if it needs them (another seed, or equal keys). Besides the errors of vesk_new(), a spilled
 * build fails with the system's errno when the scratch files cannot be made, written or read
 * back, ENOSPC for a full disk; its scratch files are gone on every return, and their folder is
 * removed as soon as they are open. Ignored by a shard's build. Ignores a NULL config.
 */
VESK_API void vesk_config_set_memory_limit(vesk_config_t *config, uint64_t bytes);

/*
 * Makes a spilled build (vesk_config_set_memory_limit()) put its scratch files in a private
 * folder (mode 0700) that it makes inside dir and removes; NULL, the default, is $TMPDIR, or
 * /tmp without it. dir is read by vesk_new(): keep it until the last build from config returns.
 * Needs about 8 bytes a key free in dir. Ignores a NULL config.
 */
VESK_API void vesk_config_set_scratch_dir(vesk_config_t *config, const char *dir);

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
 *   EEXIST    two keys are equal (byte for byte, with equal lengths); one of them is handed to
 *             the report of vesk_config_set_duplicate_report(), when there is one;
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

/*
 * Looks up n strings at once: positions[i] = vesk_search(f, keys[i], lens[i]) for i < n, with
 * the same answers, for keys of any lengths. The keys go in blocks: one block is hashed, and the
 * next block's key bytes prefetched, while the function's memory is read for the block before,
 * so that where keys and pilots miss the cache a key costs well under one vesk_search() call,
 * though it takes a few instructions more. A NULL lens takes each key up to its terminating NUL,
 * as vesk_io_strings_adapter() does (one pass over its bytes more). Costs O(n + the keys'
 * bytes); reads exactly lens[i] bytes of each key and writes exactly n positions. A NULL keys[i]
 * is the empty key, whatever lens[i] says; a NULL keys is n empty keys; n = 0 reads and writes
 * nothing; a NULL f writes 0 to every position. Cannot fail. Threads: as vesk_search().
 */
VESK_API void vesk_search_strings(const vesk_t *f, const char *const *keys, const uint32_t *lens,
                                  size_t n, uint32_t *positions);

/* Returns n, the number of keys f was built over; 0 for NULL. Costs O(1). A joined function of
 * more than VESK_MAX_KEYS keys answers UINT32_MAX here, and UINT32_MAX, never a position below
 * it, from vesk_search(), vesk_search_many() and vesk_search_strings(): use the 64-bit calls below
 * for it. */
VESK_API uint32_t vesk_size(const vesk_t *f);

/*
 * Sharded functions: a key set too large for one function or one machine is split by
 * vesk_shard_of() into shards, each built anywhere (another thread, process or host, with
 * vesk_config_set_shard()) and saved, then joined in one process into one function over all the
 * keys (docs/scale.md). The 64-bit calls answer for any function, joined or not.
 */

/*
 * Returns the shard, below shards, that the keylen bytes at key belong to; 0 when shards is 0
 * or 1. A NULL key is the empty key. Costs O(keylen). The hash is fixed, the same on every host
 * and in every version: h = 0x2545f4914f6cdd1d ^ keylen, then h = fold(h ^ w) for each 8-byte
 * block w of the key read as a little-endian word, the last one padded with zero bytes, and the
 * shard is the high 64 bits of the 128-bit product h * shards; fold(x) is the xor of the low and
 * the high 64 bits of the 128-bit product x * 0x9e3779b97f4a7c15. It shares nothing with the
 * hash a function uses inside, so a shard's keys spread over its function as well as any keys.
 */
VESK_API uint32_t vesk_shard_of(const void *key, uint32_t keylen, uint32_t shards);

/*
 * Returns one function over the keys of count shards, parts[0 .. count-1]: shards 0 .. count-1
 * of count, each given once, in any order. A key of shard i gets position (the keys of shards
 * 0 .. i-1) + its position in shard i, so the result is minimal and perfect over all the keys.
 * The parts are copied (they may be destroyed after, and may be borrowed images); the image is
 * the same byte for byte whatever built and joined them. Costs one copy of the parts' images.
 * Queries cost one vesk_shard_of() more than a shard's own. Returns NULL and sets errno:
 *   EINVAL    parts is NULL, count is 0, a part is NULL, a function not built as a shard or a
 *             joined one, a shard of another count, given twice, or missing; or the parts with
 *             keys are of different image format versions;
 *   ENOMEM    out of memory, or more than VESK_MAX_JOINED_KEYS keys.
 * The result serializes, opens (by copy or VESK_BORROW) and is destroyed as any function.
 */
VESK_API vesk_t *vesk_join(const vesk_t *const *parts, uint32_t count);

/* Returns the number of keys of f, joined or not; 0 for NULL. Costs O(1). */
VESK_API uint64_t vesk_size64(const vesk_t *f);

/*
 * Returns the position of key (keylen bytes) under f, below vesk_size64(f), as vesk_search()
 * does for a function of at most VESK_MAX_KEYS keys; a joined function's key is first routed to
 * its shard by vesk_shard_of(). Returns 0 for a NULL or empty function. Threads: as vesk_search().
 */
VESK_API uint64_t vesk_search64(const vesk_t *f, const void *key, uint32_t keylen);

/*
 * positions[i] = vesk_search64(f, keys + i * stride, keylen) for i < n, with the reads of 4-
 * and 8-byte keys overlapped as in vesk_search_many(). keys may be NULL, taken as n empty
 * keys; a NULL f writes 0 to every position. Costs O(n); writes exactly n positions.
 */
VESK_API void vesk_search_many64(const vesk_t *f, const void *keys, size_t stride, uint32_t keylen,
                                 size_t n, uint64_t *positions);

/*
 * positions[i] = vesk_search64(f, keys[i], lens[i]) for i < n, the keys taken as
 * vesk_search_strings() takes them (a NULL lens, keys or keys[i] included) and their reads
 * overlapped as there, but for a joined function, which answers each key through
 * vesk_search64(). A NULL f writes 0 to every position. Costs O(n + the keys' bytes); writes
 * exactly n positions. Cannot fail. Threads: as vesk_search().
 */
VESK_API void vesk_search_strings64(const vesk_t *f, const char *const *keys, const uint32_t *lens,
                                    size_t n, uint64_t *positions);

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
