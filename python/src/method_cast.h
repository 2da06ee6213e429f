// SPDX-License-Identifier: MIT
// The one cast that a method table needs for functions with keywords or fast calls.
#ifndef VESK_PYTHON_METHOD_CAST_H
#define VESK_PYTHON_METHOD_CAST_H

#include <Python.h>

namespace vesk_python {

// method as the PyCFunction that PyMethodDef holds; its flags tell the interpreter the real
// signature.
template <typename Method>
PyCFunction as_method(Method method) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

}  // namespace vesk_python

#endif  // VESK_PYTHON_METHOD_CAST_H
