// SPDX-License-Identifier: MIT
// vesk.Function: a built or opened minimal perfect hash function, and the rules by which it
// turns Python keys into bytes.
#ifndef VESK_PYTHON_FUNCTION_TYPE_H
#define VESK_PYTHON_FUNCTION_TYPE_H

#include <Python.h>

#include "image_file.h"
#include "keys.h"
#include "vesk.h"

namespace vesk_python {

struct function_object {
    PyObject_HEAD vesk_t* function;
    mapped_file file;  // what Function.open() mapped; unmapped after the function is destroyed
    key_rules rules;
    bool wide;  // more than 2^32 - 1 keys: positions only the 64-bit calls answer
};

// The type, made by add_function_type().
extern PyTypeObject* function_type;

// Creates the type and adds it to module as Function; false with an exception set.
bool add_function_type(PyObject* module);

// A new Function owning f (and file, which may be empty), or nullptr with an exception set;
// f and file are released on failure too.
PyObject* wrap_function(vesk_t* f, key_rules rules, mapped_file file);

}  // namespace vesk_python

#endif  // VESK_PYTHON_FUNCTION_TYPE_H
