// SPDX-License-Identifier: MIT
// The arrays batch lookups write their positions to: a new numpy uint32 array, or the
// caller's own buffer of native uint32 (out=), so a loop can reuse one.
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

    // Makes room for count positions: in out, or in a new numpy array when out is None. false
    // with an exception set: TypeError when out is not a buffer of uint32, ValueError when it
    // is read-only, not one C-contiguous dimension or not count long; ImportError without numpy.
    bool assign(PyObject* out, size_t count);

    uint32_t* data() const { return static_cast<uint32_t*>(view_.buf); }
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
