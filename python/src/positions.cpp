// SPDX-License-Identifier: MIT
#include "positions.h"

#include <cstring>

#include "keys.h"

namespace vesk_python {

// Holds the array that a batch lookup writes to, with a buffer view of its memory. assign() gets
// both and checks the layout, callers write through the view, and release() hands the array over.
// The destructor gives back whatever is still held, also after a failed assign().
positions_array::~positions_array() {
    if (has_view_) PyBuffer_Release(&view_);
    Py_XDECREF(array_);
}

bool positions_array::assign(PyObject* out, size_t count, unsigned width) {
    const char* dtype = width == 8 ? "uint64" : "uint32";
    if (out == Py_None) {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (numpy == nullptr) return false;
        array_ = PyObject_CallMethod(numpy, "empty", "ns", static_cast<Py_ssize_t>(count), dtype);
        Py_DECREF(numpy);
    } else if (PyObject_CheckBuffer(out)) {
        Py_INCREF(out);
        array_ = out;
    } else {
        PyErr_Format(PyExc_TypeError, "out is a %s array, not %.200s", dtype, Py_TYPE(out)->tp_name);
        return false;
    }
    if (array_ == nullptr) return false;
    // Without PyBUF_STRIDES, an exporter has to refuse memory that is not C-contiguous.
    if (PyObject_GetBuffer(array_, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_ND) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "out is a writable, C-contiguous array");
        return false;
    }
    // Set before the checks below, so that the destructor releases the view when one of them
    // fails.
    has_view_ = true;
    integer_format format;
    // Size and code are both tested: L is 4 or 8 bytes wide by platform, and a 4-byte item may be
    // a float.
    if (!parse_integer_format(view_.format, &format) || !format.native ||
        static_cast<size_t>(view_.itemsize) != width || std::strchr("ILQN", format.code) == nullptr) {
        PyErr_Format(PyExc_TypeError, "out holds %s in native byte order, not '%s'", dtype,
                     view_.format != nullptr ? view_.format : "B");
        return false;
    }
    if (view_.ndim != 1 || static_cast<size_t>(view_.shape[0]) != count) {
        PyErr_Format(PyExc_ValueError, "out is a one-dimensional array of %zu positions", count);
        return false;
    }
    return true;
}

// The view stays held until the destructor, so data() remains valid after this.
PyObject* positions_array::release() {
    PyObject* array = array_;
    array_ = nullptr;
    return array;
}

}  // namespace vesk_python
