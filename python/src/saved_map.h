// SPDX-License-Identifier: MIT
// A map that the C++ vesk_save() wrote, opened for reading through the C++ view whose types
// the file's header names, behind one interface that speaks in Python objects.
#ifndef VESK_PYTHON_SAVED_MAP_H
#define VESK_PYTHON_SAVED_MAP_H

#include <Python.h>

#include <cstddef>
#include <memory>

namespace vesk_python {

// The pairs of a saved map in the order the file holds them.
class saved_map_cursor {
  public:
    virtual ~saved_map_cursor() = default;

    // Reads the next pair: 1 with *key and *value set to new references (each only when the
    // pointer is not null), 0 at the end, -1 with an exception set. Runs no Python code.
    virtual int next(PyObject** key, PyObject** value) = 0;
};

class saved_map {
  public:
    virtual ~saved_map() = default;

    virtual std::size_t size() const noexcept = 0;

    // Looks key up: 1 with *value set to a new reference, 0 when the map does not hold it
    // (nothing set), -1 with an exception set (TypeError for a key of another kind). key is an
    // int, str or bytes, or anything else for the TypeError: find() runs no Python code, so
    // the caller turns objects with __index__ into ints first.
    virtual int find(PyObject* key, PyObject** value) const = 0;

    // The pairs from the first; valid while this map lives.
    virtual std::unique_ptr<saved_map_cursor> pairs() const = 0;

    // The C++ types the keys and the values were saved as ("uint64", "std::string"...), for
    // messages.
    virtual const char* key_kind() const noexcept = 0;
    virtual const char* value_kind() const noexcept = 0;
};

// Opens the saved map at path (str, bytes or os.PathLike) read-only, through the C++ view of
// the types its header names, in O(1) whatever its size; std::string values are read as bytes
// with bytes_values, as str otherwise. nullptr with an exception set: OSError with errno and
// the file name for the file, ValueError for a file that is not a saved map or holds types no
// view here reads, MemoryError.
std::unique_ptr<saved_map> open_saved_map(PyObject* path, bool bytes_values);

}  // namespace vesk_python

#endif  // VESK_PYTHON_SAVED_MAP_H
