// SPDX-License-Identifier: MIT
#include "shards.h"

#include <cerrno>
#include <new>
#include <vector>

#include "errors.h"
#include "function_type.h"
#include "keys.h"
#include "method_cast.h"

namespace vesk_python {
namespace {

// Tells which of n shards a key falls in, and makes one function out of those built over the
// shards. shard_of() checks its arguments, turns the key into bytes and passes them to
// vesk_shard_of(). join() gathers its argument into a tuple, join_parts() checks the items and
// calls vesk_join() without the GIL, and joined_rules() picks how the result reads its keys.
PyObject* shard_of(PyObject*, PyObject* args, PyObject* kwargs) {
    // Empty names make key and n positional-only, and the $ in the format makes int_bytes
    // keyword-only.
    static const char* keywords[] = {"", "", "int_bytes", nullptr};
    PyObject* key;
    Py_ssize_t shards;
    int int_bytes = 8;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On|$i:shard_of", const_cast<char**>(keywords), &key, &shards,
                                     &int_bytes)) {
        return nullptr;
    }
    // The test for less than 1 comes first: cast to size_t, -1 would be a huge count. The upper
    // bound keeps the later cast to uint32_t exact.
    if (shards < 1 || static_cast<size_t>(shards) > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError, "n is a shard count from 1 to 2**32 - 1, not %zd", shards);
        return nullptr;
    }
    if (int_bytes != 4 && int_bytes != 8) {
        PyErr_Format(PyExc_ValueError, "int_bytes is 4 or 8, not %d", int_bytes);
        return nullptr;
    }
    single_key bytes;
    if (!bytes.assign(key, key_rules{key_kind::any, static_cast<unsigned char>(int_bytes)})) return nullptr;
    return PyLong_FromUnsignedLong(vesk_shard_of(bytes.data(), bytes.size(), static_cast<uint32_t>(shards)));
}

// The joined function takes the keys its parts took; parts without keys have no say, since an
// empty shard is as often built from an empty list as from an empty array.
key_rules joined_rules(PyObject* parts) {
    // These rules stand when every part is empty.
    key_rules rules{key_kind::any, 8};
    bool first = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts); ++i) {
        const auto* part = reinterpret_cast<const function_object*>(PyTuple_GET_ITEM(parts, i));
        if (vesk_size64(part->function) == 0) continue;
        if (first) {
            rules = part->rules;
            first = false;
        } else if (part->rules.kind != rules.kind || part->rules.int_bytes != rules.int_bytes) {
            // From here on the kind stays any: a later part either has these same rules or sets
            // any again. With parts of kinds A, B, A, the second sets any and the third, differing
            // from any, does not bring A back.
            rules.kind = key_kind::any;
        }
    }
    return rules;
}

// parts has to be a tuple, since the PyTuple macros do not check, and the caller keeps it alive
// throughout. The vector may throw std::bad_alloc, which join() catches.
PyObject* join_parts(PyObject* parts) {
    const Py_ssize_t count = PyTuple_GET_SIZE(parts);
    if (count == 0 || static_cast<size_t>(count) > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError, "join takes 1 to 2**32 - 1 parts, not %zd", count);
        return nullptr;
    }
    std::vector<const vesk_t*> functions(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* part = PyTuple_GET_ITEM(parts, i);
        if (!PyObject_TypeCheck(part, function_type)) {
            PyErr_Format(PyExc_TypeError, "part %zd is a vesk.Function, not %.200s", i, Py_TYPE(part)->tp_name);
            return nullptr;
        }
        // The pointer is borrowed: the tuple's references keep the function objects alive while
        // the GIL is released.
        functions[static_cast<size_t>(i)] = reinterpret_cast<const function_object*>(part)->function;
    }
    vesk_t* joined;
    int err;
    Py_BEGIN_ALLOW_THREADS joined = vesk_join(functions.data(), static_cast<uint32_t>(count));
    // Read before the GIL is taken back, since that may change errno.
    err = errno;
    Py_END_ALLOW_THREADS if (joined == nullptr) {
        return raise_library_error(
            err,
            "the parts are not shards 0 .. n-1 of one count n, each given once: a shard is missing or repeated, "
            "or a part was not built with shard=(i, n) of this n");
    }
    return wrap_function(joined, joined_rules(parts), mapped_file{});
}

// The tuple fixes the count and the items: an iterator is consumed once, and a list that another
// thread changes during the join has no effect on it.
PyObject* join(PyObject*, PyObject* iterable) {
    PyObject* parts = over_keys(PySequence_Tuple, iterable, "an iterable of vesk.Function");
    if (parts == nullptr) return nullptr;
    PyObject* result;
    // No C++ exception may pass into the interpreter, and both paths have to reach the Py_DECREF
    // below.
    try {
        result = join_parts(parts);
    } catch (const std::bad_alloc&) {
        result = PyErr_NoMemory();
    }
    Py_DECREF(parts);
    return result;
}

// CPython takes the text before the -- line as the signature that inspect shows, so it has to
// agree with the argument format in shard_of().
PyDoc_STRVAR(shard_of_doc,
             "shard_of(key, n, /, *, int_bytes=8)\n--\n\n"
             "Returns the shard, below n, that key belongs to: a build with shard=(i, n) takes exactly the\n"
             "keys whose shard_of is i. key is read as a function reads it (str as UTF-8, bytes as they\n"
             "are, an int as int_bytes bytes in native order, as the integer arrays a function is built\n"
             "from), and the hash is fixed, the same on every host and in every version, so that any\n"
             "process routes keys alike. Costs O(len(key)). Raises ValueError for n outside 1 .. 2**32 - 1,\n"
             "TypeError for another kind of key, OverflowError for an int wider than int_bytes.");

PyDoc_STRVAR(join_doc,
             "join(parts, /)\n--\n\n"
             "Returns one function over the keys of the shards in parts, an iterable of the n functions\n"
             "built (anywhere, then saved and opened) with shard=(0, n) .. shard=(n - 1, n), in any order:\n"
             "a key of shard i gets the count of keys of shards 0 .. i-1 plus its position in shard i. The\n"
             "parts are copied; the result is the same byte for byte whatever built and joined them, and\n"
             "saves, opens and answers as any function, up to 2**40 keys (positions past 2**32 - 1 come in\n"
             "uint64 arrays). Costs one copy of the parts' images, with the GIL released; a lookup costs\n"
             "one shard_of() more than a shard's own. Raises ValueError when a shard is missing, repeated,\n"
             "of another count or no shard at all, TypeError for a part that is not a Function,\n"
             "MemoryError when out of memory or past 2**40 keys.");

}  // namespace

// join already has the PyCFunction signature, while shard_of takes its keywords as a third
// argument. The null entry ends the table.
PyMethodDef shard_functions[] = {
    {"shard_of", as_method(shard_of), METH_VARARGS | METH_KEYWORDS, shard_of_doc},
    {"join", join, METH_O, join_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vesk_python
