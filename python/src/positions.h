// SPDX-License-Identifier: MIT
// The arrays batch lookups write their positions to: a new numpy array of uint32 (uint64 for a
// function past 2^32 - 1 keys), or the caller's own buffer of that type (out=), so a loop can
// reuse one.
#ifndef VESK_PYTHON_POSITIONS_H
#define VESK_PYTHON_POSITIONS_H

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace vesk_python {

class positions_array {
  public:
    positions_array() = default;
    positions_array(const positions_array&) = delete;
    positions_array& operator=(const positions_array&) = delete;
    ~positions_array();

    // Makes room for count positions of width bytes (4 or 8): in out, or in a new numpy array
    // when out is None. false with an exception set: TypeError when out is not a buffer of
    // native unsigned integers of that width, ValueError when it is read-only, not one
    // C-contiguous dimension or not count long; ImportError without numpy.
    bool assign(PyObject* out, size_t count, unsigned width);

    template <typename Position>
    Position* data() const {
        return static_cast<Position*>(view_.buf);
    }
    const void* bytes() const { return view_.buf; }
    size_t size_bytes() const { return static_cast<size_t>(view_.len); }

    // The array, as a new reference; the object no longer holds it.
    PyObject* release();

  private:
    PyObject* array_ = nullptr;
    Py_buffer view_{};
    bool has_view_ = false;
};

}  // namespace vesk_python

#endif  // VESK_PYTHON_POSITIONS_H
