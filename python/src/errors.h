// SPDX-License-Identifier: MIT
// How the library's errno failures become Python exceptions.
#ifndef VESK_PYTHON_ERRORS_H
#define VESK_PYTHON_ERRORS_H

#include <Python.h>

namespace vesk_python {

// vesk.DuplicateKeyError, a ValueError subclass; made by the module's init.
extern PyObject* duplicate_key_error;

// Raises the exception for a library failure with errno err and returns nullptr: EEXIST gives
// DuplicateKeyError, ENOMEM MemoryError, EINVAL ValueError with what as its message.
PyObject* raise_library_error(int err, const char* what);

// Raises OSError (the subclass that err selects, such as FileNotFoundError) carrying err and
// the file name path, and returns nullptr.
PyObject* raise_file_error(int err, PyObject* path);

}  // namespace vesk_python

#endif  // VESK_PYTHON_ERRORS_H
