// SPDX-License-Identifier: MIT
#include "errors.h"

#include <cerrno>
#include <cstring>

namespace vesk_python {

// Turns errno values into pending Python exceptions, and both functions return nullptr so that a
// caller can raise and return in one statement.
PyObject* duplicate_key_error = nullptr;

PyObject* raise_library_error(int err, const char* what) {
    switch (err) {
        case EEXIST: PyErr_SetString(duplicate_key_error, "two keys are equal"); break;
        case ENOMEM: PyErr_NoMemory(); break;
        case EINVAL: PyErr_SetString(PyExc_ValueError, what); break;
        default: PyErr_Format(PyExc_OSError, "%s: %s", what, std::strerror(err)); break;
    }
    return nullptr;
}

PyObject* raise_file_error(int err, PyObject* path) {
    // PyErr_SetFromErrnoWithFilenameObject() reads errno itself, so err is put back first.
    errno = err;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

}  // namespace vesk_python
