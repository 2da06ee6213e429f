// SPDX-License-Identifier: MIT
#include "function_type.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "errors.h"
#include "positions.h"

namespace vesk_python {

// Builds, loads, queries and saves the Python objects that wrap a vesk_t. The constructor,
// from_bytes(), open() and unpickling all end in wrap_function(), which takes over the function
// and its file mapping and fixes the key rules and the position width that later lookups read.
// Keys come either as an array read in place or as Python objects converted one by one;
// key_array::assign() picks the path. Library failures travel through errno, which is saved before
// cleanup and then turned into an exception. add_function_type() has to run before an object is
// made, since wrap_function() allocates from function_type.
PyTypeObject* function_type = nullptr;

namespace {

function_object* as_function(PyObject* self) { return reinterpret_cast<function_object*>(self); }

// PyMethodDef stores a two-argument PyCFunction, while methods with METH_KEYWORDS take three
// arguments. The detour through void (*)() keeps compilers from warning about the mismatched cast;
// the interpreter picks the real signature from the method's flags.
template <typename Method>
PyCFunction as_method(Method method) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

const char refused_image[] =
    "not a function image this library can answer from (damaged, truncated, or of another format version or "
    "byte order)";

struct tradeoff_name {
    const char* name;
    vesk_tradeoff_t value;
};
constexpr tradeoff_name tradeoffs[] = {
    {"fast", VESK_FAST_BUILD}, {"balanced", VESK_BALANCED}, {"compact", VESK_COMPACT}};

// Compares exactly, so 'Fast' is refused. *out is written only on a match; otherwise a ValueError
// is pending.
bool parse_tradeoff(const char* text, vesk_tradeoff_t* out) {
    for (const tradeoff_name& t : tradeoffs) {
        if (std::strcmp(t.name, text) == 0) {
            *out = t.value;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "tradeoff is 'fast', 'balanced' or 'compact', not '%s'", text);
    return false;
}

bool parse_int_bytes(int value, unsigned char* out) {
    // The range is tested on the int, before it is narrowed to one byte: 260 would otherwise
    // become 4 and pass for a valid width.
    if (value != 4 && value != 8) {
        PyErr_Format(PyExc_ValueError, "int_bytes is 4 or 8, not %d", value);
        return false;
    }
    *out = static_cast<unsigned char>(value);
    return true;
}

using adapter_ptr = std::unique_ptr<vesk_io_adapter_t, void (*)(vesk_io_adapter_t*)>;

// Which shard of how many a build makes; shards 0 builds the whole key set.
struct shard_setting {
    // Means something only while shards is not 0.
    uint32_t shard = 0;
    uint32_t shards = 0;
};

bool parse_shard(PyObject* value, shard_setting* out) {
    // None keeps the defaults, so shards stays 0 and the whole key set is built. A tuple that
    // passes the checks below has shards of at least 1, so 0 cannot come from a caller's pair.
    if (value == Py_None) return true;
    Py_ssize_t shard = -1;
    Py_ssize_t shards = 0;
    // PyArg_ParseTuple() demands a real tuple, hence the type test in front of it. Whatever error
    // it sets is cleared, so that a wrong type, a wrong length and a wrong item all give the same
    // message.
    if (!PyTuple_Check(value) || !PyArg_ParseTuple(value, "nn", &shard, &shards)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "shard is a tuple (i, n) of two ints, not %.200R", value);
        return false;
    }
    // shards < 1 is tested first, so the cast to size_t never sees a negative number. (0, 4) and
    // (3, 4) pass, (4, 4) does not. After this test both values fit uint32_t without loss.
    if (shards < 1 || static_cast<size_t>(shards) > UINT32_MAX || shard < 0 || shard >= shards) {
        PyErr_Format(PyExc_ValueError, "shard (i, n) needs 0 <= i < n <= 2**32 - 1, not (%zd, %zd)", shard, shards);
        return false;
    }
    *out = {static_cast<uint32_t>(shard), static_cast<uint32_t>(shards)};
    return true;
}

// Runs without the interpreter lock: touches nothing of Python's.
vesk_t* build(vesk_io_adapter_t* source, uint32_t threads, vesk_tradeoff_t tradeoff, shard_setting shard, int* err) {
    // The configuration lives only for this call; source stays the caller's, and build_function()
    // frees it.
    vesk_config_t* config = vesk_config_new(source);
    if (config == nullptr) {
        *err = errno;
        return nullptr;
    }
    vesk_config_set_threads(config, threads);
    vesk_config_set_tradeoff(config, tradeoff);
    // Left out for a whole-set build, where shard and shards are both 0.
    if (shard.shards != 0) vesk_config_set_shard(config, shard.shard, shard.shards);
    // errno is copied right after this call, before vesk_config_destroy() or taking the
    // interpreter lock back can overwrite it. After a success *err is just a leftover value, and
    // build_function() reads it only when f is null.
    vesk_t* f = vesk_new(config);
    *err = errno;
    vesk_config_destroy(config);
    return f;
}

// A shard's build refuses a key of another shard with EINVAL alone: find the key, so that the
// caller learns which one its routing sent astray. key_at(i) gives key i's bytes and length.
template <typename KeyAt>
PyObject* raise_build_error(int err, shard_setting shard, size_t count, KeyAt key_at) {
    // The condition skips the whole scan unless a sharded build failed with EINVAL, so other
    // failures cost nothing extra. The keys are hashed again here, with the interpreter lock held,
    // and the scan ends at the first stray key.
    for (size_t i = 0; err == EINVAL && shard.shards != 0 && i < count; ++i) {
        const auto key = key_at(i);
        const uint32_t owner = vesk_shard_of(key.first, key.second, shard.shards);
        // For shard (1, 4), a key 7 whose owner is 3 gives "key 7 belongs to shard 3 of 4
        // (vesk.shard_of), not to shard 1".
        if (owner != shard.shard) {
            PyErr_Format(PyExc_ValueError, "key %zu belongs to shard %u of %u (vesk.shard_of), not to shard %u", i,
                         owner, shard.shards, shard.shard);
            return nullptr;
        }
    }
    // Reached when no key is astray or the failure was of another kind; EEXIST, for instance,
    // becomes DuplicateKeyError here.
    return raise_library_error(err, "no function can be built over these keys");
}

PyObject* build_function(PyObject* keys, uint32_t threads, vesk_tradeoff_t tradeoff, shard_setting shard,
                         const records_geometry& geometry) {
    // Both holders are declared before source and so outlive it: the adapters are given pointers
    // into them, and the build reads the keys through those pointers.
    key_array array;
    key_strings strings;
    // Negative means that an exception is already set, 0 that keys is no array and is to be read
    // as an iterable, positive that array describes keys in place.
    const int is_array = array.assign(keys, geometry);
    if (is_array < 0) return nullptr;
    // The two kinds of adapter have different destroy functions, so the deleter is a run-time
    // pointer that is replaced along with the adapter. unique_ptr does not call the deleter on
    // null, so this first one is only a placeholder.
    adapter_ptr source(nullptr, vesk_io_struct_vector_adapter_destroy);
    // Holds for str and bytes keys and also for raw records; only an integer array changes it
    // below.
    key_rules rules{key_kind::strings, 8};
    if (is_array) {
        // Has to come before the cast of count to uint32_t, which would wrap: 2**32 + 5 keys would
        // be built as 5.
        if (array.count > VESK_MAX_KEYS) {
            PyErr_SetString(PyExc_ValueError, "a function holds at most 2**32 - 1 keys");
            return nullptr;
        }
        // The key offset is 0 because array.base already points at the first key; key i starts at
        // base + i * stride, as the error path and search_array() also compute it.
        source = adapter_ptr(vesk_io_struct_vector_adapter(array.base, static_cast<uint32_t>(array.stride), 0,
                                                           array.key_len, static_cast<uint32_t>(array.count)),
                             vesk_io_struct_vector_adapter_destroy);
        // The width is kept with the function because the key's bytes are what gets hashed: later
        // int keys must be laid out in as many bytes as those of the build. Records keep
        // key_kind::strings, so check_array_keys() will refuse integer arrays for them.
        if (array.integers) rules = {key_kind::integers, static_cast<unsigned char>(array.key_len)};
    } else {
        if (!strings.assign(keys)) return nullptr;
        source = adapter_ptr(vesk_io_strings_adapter(strings.data.data(), strings.sizes.data(),
                                                     static_cast<uint32_t>(strings.data.size())),
                             vesk_io_strings_adapter_destroy);
    }
    if (!source) return raise_library_error(errno, "the keys cannot be read");
    // Declared outside the macro pair below, because Py_BEGIN_ALLOW_THREADS opens a block and
    // Py_END_ALLOW_THREADS closes it.
    vesk_t* f;
    int err;
    // Other Python threads run during the build, so build() gets only plain C data. The exceptions
    // below are raised after the lock is held again.
    Py_BEGIN_ALLOW_THREADS f = build(source.get(), threads, tradeoff, shard, &err);
    Py_END_ALLOW_THREADS if (f != nullptr) return wrap_function(f, rules, mapped_file{});
    // key_at is given the same addresses and lengths that the adapter was made from, so
    // vesk_shard_of() hashes the very bytes that the build saw.
    if (is_array) {
        return raise_build_error(err, shard, array.count, [&](size_t i) {
            return std::make_pair(static_cast<const void*>(array.base + i * array.stride), array.key_len);
        });
    }
    return raise_build_error(err, shard, strings.data.size(), [&](size_t i) {
        return std::make_pair(static_cast<const void*>(strings.data[i]), strings.sizes[i]);
    });
}

PyObject* function_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"keys",        "threads",    "tradeoff", "shard",
                                     "record_size", "key_offset", "key_len",  nullptr};
    PyObject* keys;
    Py_ssize_t threads = 1;
    const char* tradeoff_text = "balanced";
    PyObject* shard_value = Py_None;
    PyObject* record_size = Py_None;
    PyObject* key_offset = Py_None;
    PyObject* key_len = Py_None;
    // The $ makes every argument after keys keyword-only. The keyword array has to stay in the
    // order of the format letters and of the pointers that follow.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$nsOOOO:Function", const_cast<char**>(keywords), &keys, &threads,
                                     &tradeoff_text, &shard_value, &record_size, &key_offset, &key_len)) {
        return nullptr;
    }
    if (threads < 0) {
        PyErr_Format(PyExc_ValueError, "threads is 0 (one per core) or more, not %zd", threads);
        return nullptr;
    }
    vesk_tradeoff_t tradeoff;
    shard_setting shard;
    records_geometry geometry;
    // Each parser sets its own exception and || stops at the first failure, so one error is
    // reported and no later parser runs with it pending.
    if (!parse_tradeoff(tradeoff_text, &tradeoff) || !parse_shard(shard_value, &shard) ||
        !parse_records_geometry(record_size, key_offset, key_len, &geometry)) {
        return nullptr;
    }
    const auto thread_count = static_cast<uint32_t>(std::min<Py_ssize_t>(threads, UINT32_MAX));
    // A C++ exception must not unwind into the interpreter's C code. The locals of
    // build_function() are destroyed on the way here, which frees the adapter before the key
    // holders.
    try {
        return build_function(keys, thread_count, tradeoff, shard, geometry);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Opens an image by copy (flags 0) or in place over file's mapping (VESK_BORROW).
PyObject* open_image(const void* data, size_t size, unsigned flags, key_rules rules, mapped_file file) {
    // This function owns file from the start: a refused image unmaps it here, and an accepted one
    // passes it on to wrap_function(). Callers therefore never unmap, and a copied image simply
    // brings an empty mapped_file.
    vesk_t* f = vesk_deserialize(data, size, flags);
    if (f == nullptr) {
        // Saved first, because unmapping may change errno.
        const int err = errno;
        unmap_file(&file);
        return raise_library_error(err, refused_image);
    }
    return wrap_function(f, rules, file);
}

PyObject* function_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"image", "int_bytes", nullptr};
    Py_buffer image;
    int int_bytes = 8;
    // y* keeps the image's buffer exported, so from here on each path has to reach
    // PyBuffer_Release(). That is why a bad int_bytes falls through with a null result instead of
    // returning at once.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$i:from_bytes", const_cast<char**>(keywords), &image,
                                     &int_bytes)) {
        return nullptr;
    }
    // The image does not tell what kind of keys it was built over, so any kind is accepted, and
    // int_bytes settles how an int is laid out.
    key_rules rules{key_kind::any, 8};
    PyObject* result = nullptr;
    if (parse_int_bytes(int_bytes, &rules.int_bytes)) {
        // Flags 0 makes the library copy the image, so the buffer can be released right afterwards
        // and the new object does not depend on it.
        result = open_image(image.buf, static_cast<size_t>(image.len), 0, rules, mapped_file{});
    }
    PyBuffer_Release(&image);
    return result;
}

PyObject* function_open(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "int_bytes", nullptr};
    PyObject* path;
    int int_bytes = 8;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$i:open", const_cast<char**>(keywords), &path, &int_bytes)) {
        return nullptr;
    }
    key_rules rules{key_kind::any, 8};
    mapped_file file;
    // int_bytes is checked before the file is mapped, so a bad value returns with no mapping to
    // undo.
    if (!parse_int_bytes(int_bytes, &rules.int_bytes) || !map_file(path, &file)) return nullptr;
    // With VESK_BORROW the function reads straight from the mapping, so file goes into the object
    // and stays mapped until function_dealloc().
    return open_image(file.data, file.size, VESK_BORROW, rules, file);
}

// What __reduce__ hands to pickle: the image and the key rules, which the image does not hold.
PyObject* function_restore(PyObject*, PyObject* args) {
    Py_buffer image;
    int kind;
    int int_bytes;
    if (!PyArg_ParseTuple(args, "y*ii:_restore", &image, &kind, &int_bytes)) return nullptr;
    key_rules rules{static_cast<key_kind>(kind), 8};
    PyObject* result = nullptr;
    // Relies on integers being the lowest and any the highest value of key_kind. The numbers are
    // stored in pickles, so reordering the enumerators would change what an existing pickle means.
    if (kind < static_cast<int>(key_kind::integers) || kind > static_cast<int>(key_kind::any)) {
        PyErr_Format(PyExc_ValueError, "no key kind %d", kind);
    } else if (parse_int_bytes(int_bytes, &rules.int_bytes)) {
        result = open_image(image.buf, static_cast<size_t>(image.len), 0, rules, mapped_file{});
    }
    PyBuffer_Release(&image);
    return result;
}

// Serves both search() and f[key]. A key outside the build set raises nothing: it gets some
// position, and the caller has to compare the stored key.
PyObject* function_search(PyObject* self, PyObject* key) {
    const function_object* f = as_function(self);
    // Holds the key's bytes, so it has to live until the lookup returns.
    single_key bytes;
    if (!bytes.assign(key, f->rules)) return nullptr;
    return PyLong_FromUnsignedLongLong(vesk_search64(f->function, bytes.data(), bytes.size()));
}

Py_ssize_t function_length(PyObject* self) {
    const uint64_t n = vesk_size64(as_function(self)->function);
    // Only a Py_ssize_t of 32 bits can be too small in practice: 3,000,000,000 keys exceed its
    // 2,147,483,647. Returning -1 with an exception set is how a length slot reports failure.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "the function has more keys than this interpreter's len() can count");
        return -1;
    }
    return static_cast<Py_ssize_t>(n);
}

// The bytes per returned position, which must agree with the uint64_t or uint32_t that
// search_array() and search_each() write through.
unsigned position_width(const function_object* f) { return f->wide ? 8 : 4; }

// An array of fixed-length keys is refused when its keys cannot be this function's.
bool check_array_keys(const function_object* f, const key_array& array) {
    // A function of kind any, from an image, passes this test, since its keys may have been
    // integers.
    if (array.integers && f->rules.kind == key_kind::strings) {
        PyErr_SetString(PyExc_TypeError, "this function was built over str or bytes keys, not an integer array");
        return false;
    }
    // Integers match by bytes, not by value: 7 in 4 bytes is another key than 7 in 8 bytes, so an
    // int32 array is refused by a function of 8-byte integers. Raw records are held to the width
    // only if the function was built over integers; otherwise their key_len is free.
    if ((array.integers || f->rules.kind == key_kind::integers) && array.key_len != f->rules.int_bytes) {
        PyErr_Format(PyExc_TypeError, "this function takes %u-byte integer keys, not keys of %u bytes",
                     unsigned{f->rules.int_bytes}, array.key_len);
        return false;
    }
    return true;
}

// Memory the keys and the positions both cover would change keys while they are read.
bool overlaps(const key_array& array, const positions_array& positions) {
    // Without this an empty array would make count - 1 wrap around.
    if (array.count == 0) return false;
    // One past the last key's last byte, not past the last stride: 3 keys of 4 bytes with stride
    // 16 end at 2 * 16 + 4 = 36, not 48.
    const auto* keys_end = array.base + (array.count - 1) * array.stride + array.key_len;
    const auto* out = static_cast<const unsigned char*>(positions.bytes());
    // Two half-open ranges meet when each starts before the other ends. The gaps between keys
    // count as covered, so an out array lying in another field of the same records is refused too.
    return out < keys_end && array.base < out + positions.size_bytes();
}

PyObject* search_array(const function_object* f, const key_array& array, PyObject* out) {
    // Both refusals here come before the lookup, so the keys are checked before an output array is
    // obtained and nothing is written on a mismatch.
    if (!check_array_keys(f, array)) return nullptr;
    positions_array positions;
    if (!positions.assign(out, array.count, position_width(f))) return nullptr;
    if (overlaps(array, positions)) {
        PyErr_SetString(PyExc_ValueError, "out shares memory with the keys");
        return nullptr;
    }
    // The lock is released for the whole batch, so this block uses no Python calls. The branch on
    // wide matches the width that positions was assigned with.
    Py_BEGIN_ALLOW_THREADS if (f->wide) {
        vesk_search_many64(f->function, array.base, array.stride, array.key_len, array.count,
                           positions.data<uint64_t>());
    }
    else {
        vesk_search_many(f->function, array.base, array.stride, array.key_len, array.count, positions.data<uint32_t>());
    }
    // Python's lock is held again before release() hands over the result object.
    Py_END_ALLOW_THREADS return positions.release();
}

// Keys of a sequence taken at once: enough for the batch's reads to overlap, few enough that
// their pointers and lengths stay on the stack.
constexpr Py_ssize_t kChunkKeys = 1024;

// The count (at most kChunkKeys) keys of items from start, each as search() takes it, answered
// by one vesk_search_strings(), whose reads of the keys and of the function overlap.
bool search_chunk(const function_object* f, PyObject* items, Py_ssize_t start, Py_ssize_t count, uint32_t* out) {
    // The converted keys must stay alive until the batch call returns, because data[] points into
    // them. The nothrow form turns a failed allocation into a MemoryError here, as no caller on
    // this path catches std::bad_alloc.
    const std::unique_ptr<single_key[]> keys(new (std::nothrow) single_key[static_cast<size_t>(count)]);
    if (keys == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    // With 8-byte pointers these two arrays take 8 KiB + 4 KiB of stack, which is the limit that
    // kChunkKeys sets; count must not exceed it.
    const char* data[kChunkKeys];
    uint32_t lens[kChunkKeys];
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A bad key returns before the batch call, so no position of this chunk is written.
        if (!keys[i].assign(PyTuple_GET_ITEM(items, start + i), f->rules)) return false;
        data[i] = static_cast<const char*>(keys[i].data());
        lens[i] = keys[i].size();
    }
    // Answers in 32 bits only, which is why search_each() does not use chunks for a wide function.
    vesk_search_strings(f->function, data, lens, static_cast<size_t>(count), out);
    return true;
}

// The keys of a sequence, each as search() takes it, over a tuple of them so that nothing a
// key's __index__ does to the caller's list can move what is being read: a chunk at a time for
// 32-bit positions, one at a time for a function that needs 64-bit ones.
PyObject* search_each(const function_object* f, PyObject* keys, PyObject* out) {
    // The tuple also owns a reference to each key, so the borrowed items read below stay valid
    // during the conversions.
    PyObject* items = over_keys(PySequence_Tuple, keys, "an integer array or a sequence of keys");
    if (items == nullptr) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(items);
    positions_array positions;
    // ok carries a failure through both loops to the one exit that drops items.
    bool ok = positions.assign(out, static_cast<size_t>(count), position_width(f));
    // 2500 keys are taken as 1024, 1024 and 452, starting at 0, 1024 and 2048, and each chunk
    // writes from its own start in positions. This loop and the next test wide in opposite ways,
    // so at most one of them runs.
    for (Py_ssize_t start = 0; ok && !f->wide && start < count; start += kChunkKeys) {
        ok = search_chunk(f, items, start, std::min(kChunkKeys, count - start), positions.data<uint32_t>() + start);
    }
    for (Py_ssize_t i = 0; ok && f->wide && i < count; ++i) {
        single_key bytes;
        // Conversion may run Python code, such as a key's __index__, so this loop keeps the
        // interpreter lock.
        ok = bytes.assign(PyTuple_GET_ITEM(items, i), f->rules);
        if (ok) positions.data<uint64_t>()[i] = vesk_search64(f->function, bytes.data(), bytes.size());
    }
    Py_DECREF(items);
    return ok ? positions.release() : nullptr;
}

PyObject* function_search_many(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"keys", "out", "record_size", "key_offset", "key_len", nullptr};
    PyObject* keys;
    PyObject* out = Py_None;
    PyObject* record_size = Py_None;
    PyObject* key_offset = Py_None;
    PyObject* key_len = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:search_many", const_cast<char**>(keywords), &keys, &out,
                                     &record_size, &key_offset, &key_len)) {
        return nullptr;
    }
    records_geometry geometry;
    // Parsed first because array.assign() needs the geometry to tell records from other buffers.
    if (!parse_records_geometry(record_size, key_offset, key_len, &geometry)) return nullptr;
    const function_object* f = as_function(self);
    key_array array;
    // Sorts the keys in the same three ways as build_function(), so whatever the constructor reads
    // in place is looked up in place too.
    const int is_array = array.assign(keys, geometry);
    if (is_array < 0) return nullptr;
    return is_array ? search_array(f, array, out) : search_each(f, keys, out);
}

PyObject* function_bytes(PyObject* self, PyObject*) {
    const vesk_t* f = as_function(self)->function;
    const size_t size = vesk_serialized_size(f);
    // A null source gives a bytes object of the right size with unset contents, which
    // vesk_serialize() fills before anyone else can see it. This saves a second copy. If it fails,
    // the MemoryError is already set and null is returned.
    PyObject* image = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (image != nullptr) vesk_serialize(f, PyBytes_AS_STRING(image), size);
    return image;
}

PyObject* function_save(PyObject* self, PyObject* path) {
    // save_image() has set the exception when it returns false.
    if (!save_image(as_function(self)->function, path)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    const function_object* f = as_function(self);
    // Looked up on the type, this is the class method bound to its class, which pickle can store
    // by name.
    PyObject* restore = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_restore");
    // Each step runs only if the one before it succeeded, so the first exception is the one that
    // is reported.
    PyObject* image = restore != nullptr ? function_bytes(self, nullptr) : nullptr;
    // The inner tuple has to match the "y*ii" that function_restore() parses. "O" takes its own
    // references, so image and restore are dropped below on success as well. A mapped function is
    // pickled by its image, so the restored one owns a copy and needs no file.
    PyObject* result = image != nullptr ? Py_BuildValue("O(Oii)", restore, image, static_cast<int>(f->rules.kind),
                                                        static_cast<int>(f->rules.int_bytes))
                                        : nullptr;
    Py_XDECREF(image);
    Py_XDECREF(restore);
    return result;
}

PyObject* function_sizeof(PyObject* self, PyObject*) {
    // The serialized size stands in for the storage of the vesk_t, and a mapped function counts
    // its image in the same way.
    return PyLong_FromSize_t(sizeof(function_object) + vesk_serialized_size(as_function(self)->function));
}

PyObject* function_repr(PyObject* self) {
    const vesk_t* f = as_function(self)->function;
    // The cast makes the argument match %llu on platforms where uint64_t is a different type.
    return PyUnicode_FromFormat("<vesk.Function over %llu keys, %zu bytes>",
                                static_cast<unsigned long long>(vesk_size64(f)), vesk_serialized_size(f));
}

void function_dealloc(PyObject* self) {
    function_object* f = as_function(self);
    // Read before the object is freed. An instance of a heap type owns a reference to its type,
    // which is given back last.
    PyTypeObject* type = Py_TYPE(self);
    // Goes before the unmapping, because a function opened with VESK_BORROW still points into the
    // file's memory.
    vesk_destroy(f->function);
    unmap_file(&f->file);
    PyObject_Free(self);
    Py_DECREF(type);
}

// The interpreter cuts the text up to the "--" line into __text_signature__, so the signature here
// has to follow the keywords and defaults in function_new(). The other docstrings with such a line
// work alike.
PyDoc_STRVAR(function_doc,
             "Function(keys, *, threads=1, tradeoff='balanced', shard=None, record_size=None, key_offset=0,\n"
             "         key_len=None)\n"
             "--\n\n"
             "A minimal perfect hash function over a static set of distinct keys: each of the n keys gets\n"
             "its own position in 0 .. n-1. It stores no keys: a key outside the set gets some position\n"
             "below n, so a caller that may see such keys compares the key stored at that position.\n\n"
             "keys is one of:\n"
             "  - an iterable of str (hashed as UTF-8) or of bytes, not both;\n"
             "  - a one-dimensional array of 4- or 8-byte integers, signed or unsigned (numpy, array.array,\n"
             "    memoryview), read in place: no copy while the stride is positive and the byte order\n"
             "    native, a packed copy otherwise; other widths, floats and more dimensions are refused;\n"
             "  - with record_size given, the records of a C-contiguous buffer (a numpy structured array,\n"
             "    bytes): the key of record i is the key_len bytes (default: the rest of the record) at\n"
             "    i * record_size + key_offset, read in place.\n"
             "An array must not change until the build returns. threads: 0 means one per core; the\n"
             "function is the same whatever the count. tradeoff: 'fast' (the quickest build, about 3 bits\n"
             "per key), 'balanced' (about 2.4) or 'compact' (about 2.1, the slowest build). The build\n"
             "releases the GIL. Costs O(n) time and about 9.5 bytes per key of temporary memory, plus a\n"
             "pointer and a length per key for str and bytes keys.\n\n"
             "shard=(i, n) builds shard i of n: every key must have vesk.shard_of(key, n) == i, and the\n"
             "image records i and n for vesk.join(), which makes one function of shards 0 .. n-1 built\n"
             "anywhere. The keys are read once more, on one thread (a few ns a key). A shard is queried as\n"
             "any function over its own keys.\n\n"
             "Raises DuplicateKeyError (a ValueError) when two keys are equal, TypeError for keys of a\n"
             "wrong kind (str mixed with bytes, floats), ValueError for records that do not fit, more\n"
             "than 2**32 - 1 keys, a bad setting or a key of another shard (naming it), MemoryError when\n"
             "out of memory.\n\n"
             "A function is immutable: any number of threads may look up in it at once.");

PyDoc_STRVAR(search_doc,
             "search(key, /)\n--\n\n"
             "Returns key's position: for a key of the build set its own, for any other some position below\n"
             "len(f). f[key] is the same. Costs O(1): a hash of the key and a few memory reads.\n"
             "An int key is read as int_bytes bytes in native order, as the integer arrays the function\n"
             "was built from (negative values in two's complement); str is read as UTF-8; bytes,\n"
             "bytearray and memoryview as they are. Raises TypeError for a kind of key the function was\n"
             "not built over (an int for a function of strings and the reverse; an opened function takes\n"
             "both), OverflowError for an int wider than int_bytes.");

PyDoc_STRVAR(search_many_doc,
             "search_many(keys, /, *, out=None, record_size=None, key_offset=0, key_len=None)\n--\n\n"
             "Returns the positions of many keys at once, as a numpy uint32 array (uint64 for a joined\n"
             "function of more than 2**32 - 1 keys): positions[i] is search(keys[i]). With out, a writable\n"
             "C-contiguous array of that type and of len(keys) that does not share memory with keys,\n"
             "writes them there and returns out, so a loop allocates nothing. keys is an array of\n"
             "integers of the function's width, or records as the constructor reads them, looked up in\n"
             "place in blocks that overlap their memory reads, with the GIL released; or any sequence of\n"
             "keys, each as search() takes it, taken 1024 at a time into the same overlapped blocks. An\n"
             "integer array of another width than the function's keys, or of integers for a function of\n"
             "strings, raises TypeError. Costs O(len(keys)).");

PyDoc_STRVAR(save_doc,
             "save(path, /)\n--\n\n"
             "Writes the function's image, bytes(f), to path (str, bytes or os.PathLike) through a\n"
             "temporary file renamed over it, so that a failure leaves an earlier file as it was. Costs\n"
             "one copy of the image. Raises OSError with errno and the file name.");

PyDoc_STRVAR(bytes_doc,
             "__bytes__()\n--\n\n"
             "Returns the function's image: a flat byte string that Function.from_bytes() and\n"
             "Function.open() read in another process without rebuilding, answering every search as this\n"
             "function does. The image is the same from 32- and 64-bit builds; a host of the other byte\n"
             "order refuses it. It does not record the kind of keys. Costs one copy.");

PyDoc_STRVAR(from_bytes_doc,
             "from_bytes(image, /, *, int_bytes=8)\n--\n\n"
             "Returns the function whose image is the bytes-like object image, copied and checked whole,\n"
             "checksum included (O(len(image))): any truncated or changed image is refused with\n"
             "ValueError. The function takes int keys of int_bytes (4 or 8) bytes and str or bytes keys\n"
             "alike, since the image does not say which it was built over. MemoryError when out of memory.");

PyDoc_STRVAR(open_doc,
             "open(path, /, *, int_bytes=8)\n--\n\n"
             "Returns the function whose image is the file at path, mapped read-only and read in place:\n"
             "opening costs microseconds whatever the size, and the mapping lives as long as the function.\n"
             "Only the header and section lengths are checked; whatever the other bytes hold, lookups read\n"
             "only inside the image and answer below len(f), though a damaged image may answer wrong\n"
             "positions (from_bytes() checks everything). The file must not be truncated or rewritten in\n"
             "place while open; save() replaces a file rather than rewriting it. int_bytes as in\n"
             "from_bytes(). Raises OSError with errno and the file name, ValueError for an empty file or a\n"
             "refused image.");

// The flags decide how each function is called, so they have to fit its parameters: functions with
// keywords go through as_method(), and METH_CLASS passes the class in place of an instance. The
// null entry ends the table.
PyMethodDef function_methods[] = {
    {"search", function_search, METH_O, search_doc},
    {"search_many", as_method(function_search_many), METH_VARARGS | METH_KEYWORDS, search_many_doc},
    {"save", function_save, METH_O, save_doc},
    {"__bytes__", function_bytes, METH_NOARGS, bytes_doc},
    {"from_bytes", as_method(function_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS, from_bytes_doc},
    {"open", as_method(function_open), METH_VARARGS | METH_KEYWORDS | METH_CLASS, open_doc},
    {"_restore", function_restore, METH_VARARGS | METH_CLASS, nullptr},
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__sizeof__", function_sizeof, METH_NOARGS, "Returns the bytes the object and its image take."},
    {nullptr, nullptr, 0, nullptr},
};

// Only the mapping slots are filled, so f[-1] looks up the key -1 and does not count from the end.
PyType_Slot function_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(function_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_doc, const_cast<char*>(function_doc)},
    {Py_tp_methods, function_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(function_search)},
    {Py_mp_length, reinterpret_cast<void*>(function_length)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so function_new() can ignore the type
// it is given and wrap_function() can allocate function_type itself. No garbage collection flag is
// set, which is what PyObject_New() and PyObject_Free() require.
PyType_Spec function_spec = {
    "vesk.Function",
    sizeof(function_object),
    0,
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
#else
    Py_TPFLAGS_DEFAULT,
#endif
    function_slots,
};

}  // namespace

bool add_function_type(PyObject* module) {
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    if (function_type == nullptr) return false;
    // PyModule_AddObject() takes over one reference when it succeeds; the other one belongs to the
    // global function_type.
    Py_INCREF(function_type);
    if (PyModule_AddObject(module, "Function", reinterpret_cast<PyObject*>(function_type)) < 0) {
        Py_DECREF(function_type);
        return false;
    }
    return true;
}

// Takes ownership of f and file whatever happens: if the object cannot be allocated, both are
// freed here, in the same order as in function_dealloc().
PyObject* wrap_function(vesk_t* f, key_rules rules, mapped_file file) {
    function_object* self = PyObject_New(function_object, function_type);
    if (self == nullptr) {
        vesk_destroy(f);
        unmap_file(&file);
        return nullptr;
    }
    // PyObject_New() does not clear the memory behind the object header, so each field has to be
    // set before the object is returned.
    self->function = f;
    self->file = file;
    self->rules = rules;
    // Fixed once, since the function never changes: 2**32 - 1 keys still give uint32 positions,
    // one key more gives uint64.
    self->wide = vesk_size64(f) > VESK_MAX_KEYS;
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace vesk_python
