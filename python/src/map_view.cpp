// SPDX-License-Identifier: MIT
#include "map_view.h"

#include <memory>
#include <new>

#include "method_cast.h"
#include "saved_map.h"

namespace vesk_python {
namespace {

// Exposes a saved map to Python as a read-only view and as iterators over its keys, values or
// pairs. Lookups all pass through find(), which settles the key before it fetches the map;
// iteration passes through new_iterator() and then iterator_next(). Closing a view deletes its map
// and leaves a null pointer, and this pointer is the state that views and iterators share: code
// must check it through open_map() before it reads the mapping. An iterator owns its cursor and a
// reference to its view, so an unclosed map outlives it. add_map_view_type() has to run before
// either type is used.
struct map_view_object {
    PyObject_HEAD saved_map* map;  // null once closed
    PyObject* path;
};

// What an iterator over a view hands out.
enum class pair_part : unsigned char { keys, values, items };

struct map_iterator_object {
    PyObject_HEAD PyObject* owner;  // the view, kept alive so that its mapping outlives the cursor
    saved_map_cursor* cursor;       // null once exhausted
    pair_part part;
};

// Set by add_map_view_type() before the view type is created, so new_iterator() can rely on it.
PyTypeObject* map_iterator_type = nullptr;

// The casts hold because PyObject_HEAD comes first in both structs.
map_view_object* as_view(PyObject* self) { return reinterpret_cast<map_view_object*>(self); }
map_iterator_object* as_iterator(PyObject* self) { return reinterpret_cast<map_iterator_object*>(self); }

// The open map of a view, or nullptr with ValueError set once it is closed.
saved_map* open_map(PyObject* self) {
    // The pointer is borrowed: do not keep it across anything that may run Python code, since that
    // code could close the view and delete the map.
    saved_map* map = as_view(self)->map;
    if (map == nullptr) PyErr_SetString(PyExc_ValueError, "the map view is closed");
    return map;
}

// key as saved_map::find() takes it, a new reference: an object with __index__ (a numpy
// integer) as its int, anything else as it is. Whatever Python code __index__ runs, even
// closing the view, runs here, before the caller asks for the map.
PyObject* lookup_key(PyObject* key) {
    if (!PyLong_Check(key) && !PyUnicode_Check(key) && PyIndex_Check(key)) return PyNumber_Index(key);
    Py_INCREF(key);
    return key;
}

// saved_map::find() on self's map: 1 with *value set, 0 for an absent key, -1 with an
// exception set.
int find(PyObject* self, PyObject* key, PyObject** value) {
    PyObject* k = lookup_key(key);
    if (k == nullptr) return -1;
    const saved_map* map = open_map(self);
    const int found = map != nullptr ? map->find(k, value) : -1;
    Py_DECREF(k);
    return found;
}

PyObject* view_subscript(PyObject* self, PyObject* key) {
    PyObject* value = nullptr;
    const int found = find(self, key, &value);
    // The error carries the key as the caller gave it, not the int that lookup_key() made from it.
    if (found == 0) PyErr_SetObject(PyExc_KeyError, key);
    return found > 0 ? value : nullptr;
}

int view_contains(PyObject* self, PyObject* key) {
    PyObject* value = nullptr;
    const int found = find(self, key, &value);
    // find() hands over a new reference to the value, which a membership test has to drop. Results
    // 0 and -1 pass straight through as "absent" and "exception set".
    if (found > 0) Py_DECREF(value);
    return found;
}

PyObject* view_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // The fast calling convention passes a bare array with no keywords, so the argument count is
    // checked by hand.
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get() takes a key and an optional default, not %zd arguments", nargs);
        return nullptr;
    }
    PyObject* value = nullptr;
    const int found = find(self, args[0], &value);
    // Only 0 leads to the default; -1 returns null so that the pending exception is raised and not
    // hidden by the fallback.
    if (found != 0) return found > 0 ? value : nullptr;
    PyObject* fallback = nargs == 2 ? args[1] : Py_None;
    // args holds borrowed references, while the caller expects to own the result.
    Py_INCREF(fallback);
    return fallback;
}

Py_ssize_t view_length(PyObject* self) {
    const saved_map* map = open_map(self);
    // -1 tells the interpreter that an exception is set.
    return map != nullptr ? static_cast<Py_ssize_t>(map->size()) : -1;
}

PyObject* new_iterator(PyObject* self, pair_part part) {
    const saved_map* map = open_map(self);
    if (map == nullptr) return nullptr;
    std::unique_ptr<saved_map_cursor> cursor;
    // A C++ exception must not unwind into the interpreter's C frames, so it is turned into
    // MemoryError.
    try {
        cursor = map->pairs();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // PyObject_New() leaves the fields after the header uninitialized, so all three are set below
    // before the object is handed out. Until then the unique_ptr owns the cursor and frees it if
    // this allocation fails.
    map_iterator_object* it = PyObject_New(map_iterator_object, map_iterator_type);
    if (it == nullptr) return nullptr;
    Py_INCREF(self);
    it->owner = self;
    it->cursor = cursor.release();
    it->part = part;
    return reinterpret_cast<PyObject*>(it);
}

PyObject* view_iter(PyObject* self) { return new_iterator(self, pair_part::keys); }
PyObject* view_iter_values(PyObject* self, PyObject*) { return new_iterator(self, pair_part::values); }
PyObject* view_iter_items(PyObject* self, PyObject*) { return new_iterator(self, pair_part::items); }

PyObject* view_close(PyObject* self, PyObject*) {
    map_view_object* view = as_view(self);
    // Deleting a null map does nothing, so a second close is harmless. Cursors of live iterators
    // are not deleted here: iterator_next() checks the map before using one, and
    // iterator_dealloc() may delete one after its map is gone, so a cursor's destructor must not
    // read the mapping.
    delete view->map;
    view->map = nullptr;
    Py_RETURN_NONE;
}

PyObject* view_enter(PyObject* self, PyObject*) {
    // Entering a closed view raises ValueError at the with statement, before its body runs.
    if (open_map(self) == nullptr) return nullptr;
    Py_INCREF(self);
    return self;
}

// The result is None, which is false, so an exception raised in the with block goes on to the
// caller.
PyObject* view_exit(PyObject* self, PyObject*) { return view_close(self, nullptr); }

PyObject* view_closed(PyObject* self, void*) { return PyBool_FromLong(as_view(self)->map == nullptr); }

PyObject* view_path(PyObject* self, void*) {
    Py_INCREF(as_view(self)->path);
    return as_view(self)->path;
}

// A view holds a mapping of a file, which no copy or pickle could carry.
PyObject* view_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "a vesk.MapView cannot be pickled or copied: open its path again instead");
    return nullptr;
}

PyObject* view_repr(PyObject* self) {
    const map_view_object* view = as_view(self);
    // The map is tested directly instead of through open_map(), so that a closed view can still be
    // printed without an exception.
    if (view->map == nullptr) return PyUnicode_FromFormat("<vesk.MapView %R, closed>", view->path);
    return PyUnicode_FromFormat("<vesk.MapView %R: %zu pairs of %s keys and %s values>", view->path, view->map->size(),
                                view->map->key_kind(), view->map->value_kind());
}

PyObject* view_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "bytes_values", nullptr};
    PyObject* path;
    int bytes_values = 0;
    // The $ makes bytes_values keyword-only, and p accepts any object by its truth value. path is
    // a borrowed reference here.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:MapView", const_cast<char**>(keywords), &path,
                                     &bytes_values)) {
        return nullptr;
    }
    // The map is opened before the object exists, so no half-made view is ever visible; if
    // tp_alloc() fails, the unique_ptr releases the map.
    std::unique_ptr<saved_map> map = open_saved_map(path, bytes_values != 0);
    if (map == nullptr) return nullptr;
    // Allocating through type, not the base, gives a Python subclass its full size. The memory
    // comes zeroed.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Py_INCREF(path);
    as_view(self)->path = path;
    as_view(self)->map = map.release();
    return self;
}

void view_dealloc(PyObject* self) {
    // The type is read before the memory goes. Instances of a type made from a spec own a
    // reference to it, which is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    delete as_view(self)->map;
    Py_XDECREF(as_view(self)->path);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* iterator_next(PyObject* self) {
    map_iterator_object* it = as_iterator(self);
    // Returning null with no exception set is how tp_iternext signals the end, so an exhausted
    // iterator keeps ending.
    if (it->cursor == nullptr) return nullptr;
    // This check must come before the cursor is used, as close() may have removed the mapping that
    // the cursor reads.
    if (open_map(it->owner) == nullptr) return nullptr;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Only the wanted parts get an address to fill: iterating over keys passes null for the value,
    // and over values null for the key.
    const int read = it->cursor->next(it->part != pair_part::values ? &key : nullptr,
                                      it->part != pair_part::keys ? &value : nullptr);
    // Both the end (0) and an error (negative) drop the cursor. After an error the exception is
    // raised once, and the next call simply ends the iteration.
    if (read <= 0) {
        delete it->cursor;
        it->cursor = nullptr;
        return nullptr;
    }
    // Nothing reads the cursor again before the view is checked: a collection that the tuple
    // starts may run a finalizer that closes the view.
    switch (it->part) {
        case pair_part::keys: return key;
        case pair_part::values: return value;
        case pair_part::items: break;
    }
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
        // Both objects are still owned here, so both are released when there is no tuple to take
        // them.
        Py_DECREF(key);
        Py_DECREF(value);
        return nullptr;
    }
    // PyTuple_SET_ITEM takes over the references, so key and value must not be released
    // afterwards.
    PyTuple_SET_ITEM(pair, 0, key);
    PyTuple_SET_ITEM(pair, 1, value);
    return pair;
}

void iterator_dealloc(PyObject* self) {
    map_iterator_object* it = as_iterator(self);
    PyTypeObject* type = Py_TYPE(self);
    // The cursor goes before the owner: dropping the last reference to the view deletes the map
    // under it.
    delete it->cursor;
    Py_DECREF(it->owner);
    // This matches PyObject_New() in new_iterator(); the two must change together.
    PyObject_Free(self);
    Py_DECREF(type);
}

// Python takes the first line, up to the "--" line, as the call signature and shows the rest as
// the documentation, so that layout has to stay.
PyDoc_STRVAR(view_doc,
             "MapView(path, *, bytes_values=False)\n"
             "--\n\n"
             "The read-only mapping that a C++ program saved with vesk_save() from a vesk_hash_map (or a\n"
             "vesk_fingerprinted_hash_map), opened from the file at path (str, bytes or os.PathLike)\n"
             "without reading it: the file is mapped read-only and shared, so opening costs microseconds\n"
             "whatever its size, and processes that open one file share its pages. Keys and values are\n"
             "read where they lie, each made a Python object when it is asked for.\n\n"
             "Reads maps whose keys and values are each int32, uint32, int64, uint64 (read as int) or\n"
             "std::string (read as str, its bytes decoded as UTF-8; with bytes_values=True, string values\n"
             "are bytes instead, as they are in the file). A string that is not UTF-8 raises\n"
             "UnicodeDecodeError (a ValueError) when it is read as str. Other types, wider characters\n"
             "included, are refused when the file is opened.\n\n"
             "An int key (or an object with __index__, as numpy integers have) is looked up by value, and\n"
             "one that no key type can hold is absent; a str key by its UTF-8 bytes, and one that has\n"
             "none (a lone surrogate) is absent. view[key] raises KeyError for an absent key; get(), `in`,\n"
             "len(), iteration (over the keys, in the file's order), keys(), values() and items() are a\n"
             "Mapping's. A lookup costs O(1): a hash of the key and one comparison.\n\n"
             "Raises OSError with errno and the file name when the file cannot be opened or mapped,\n"
             "ValueError for a file that is not a saved map (or a damaged one) or a map of other types,\n"
             "TypeError for a key of another kind than the map's (a str for int keys, bytes or an int for\n"
             "str keys). Opening checks the header and the layout, not the pairs' checksum: a damaged file\n"
             "may answer wrong values, or ValueError for a pair it cannot read, but every read stays\n"
             "inside the file. The file must not be truncated or rewritten in place while it is open (a\n"
             "read of a lost page kills the process with SIGBUS): replace it by renaming a new file over\n"
             "it.\n\n"
             "The mapping lives as long as the view, or until close(); `with` closes it too. Any\n"
             "operation on a closed view, or on an iterator over it, raises ValueError.");

// __exit__ is METH_VARARGS because it is called with three arguments, which view_exit() ignores.
// copy and pickle both come to __reduce__, so the one refusal covers them. A new entry goes before
// the null row, which ends the table.
PyMethodDef view_methods[] = {
    {"get", as_method(view_get), METH_FASTCALL,
     "get(key, default=None, /)\n--\n\nReturns the value of key, or default when the map does not hold key. "
     "O(1)."},
    {"close", view_close, METH_NOARGS,
     "close()\n--\n\nUnmaps the file; the view and its iterators then raise ValueError. Closing twice does "
     "nothing."},
    {"__enter__", view_enter, METH_NOARGS, nullptr},
    {"__exit__", view_exit, METH_VARARGS, nullptr},
    {"__reduce__", view_reduce, METH_NOARGS, nullptr},
    {"_iter_values", view_iter_values, METH_NOARGS, "An iterator over the values, in the file's order."},
    {"_iter_items", view_iter_items, METH_NOARGS, "An iterator over the (key, value) pairs, in the file's order."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef view_getset[] = {
    {"closed", view_closed, nullptr, "Whether close() was called.", nullptr},
    {"path", view_path, nullptr, "The path the view was opened from, as given.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Without the sq_contains slot, `in` would fall back to walking the iterator and comparing key
// after key.
PyType_Slot view_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(view_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(view_repr)},
    {Py_tp_doc, const_cast<char*>(view_doc)},
    {Py_tp_methods, view_methods},
    {Py_tp_getset, view_getset},
    {Py_tp_iter, reinterpret_cast<void*>(view_iter)},
    {Py_mp_subscript, reinterpret_cast<void*>(view_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(view_length)},
    {Py_sq_contains, reinterpret_cast<void*>(view_contains)},
    {0, nullptr},
};

#ifdef Py_TPFLAGS_IMMUTABLETYPE
// Where the headers define this flag, attributes of the types cannot be reassigned from Python;
// elsewhere the constant is 0 and adds nothing to the flags.
constexpr unsigned long immutable_type = Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long immutable_type = 0;
#endif

// A base type: the package's vesk.MapView adds the Mapping methods.
PyType_Spec view_spec = {
    "vesk._vesk.MapView", sizeof(map_view_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | immutable_type,
    view_slots,
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

// Leaving out Py_TPFLAGS_BASETYPE forbids subclasses, so each iterator has exactly the size and
// allocator that new_iterator() and iterator_dealloc() assume.
PyType_Spec iterator_spec = {
    "vesk._vesk.MapViewIterator", sizeof(map_iterator_object), 0, Py_TPFLAGS_DEFAULT | immutable_type, iterator_slots,
};

}  // namespace

bool add_map_view_type(PyObject* module) {
    // The static pointer keeps this reference, and the type is not added to the module: iterators
    // come only from a view's methods.
    map_iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterator_spec));
    if (map_iterator_type == nullptr) return false;
    PyObject* type = PyType_FromSpec(&view_spec);
    if (type == nullptr) return false;
    // PyModule_AddObject() takes over the reference only when it succeeds, so it is released here
    // on failure alone.
    if (PyModule_AddObject(module, "MapView", type) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

}  // namespace vesk_python
