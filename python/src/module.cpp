// SPDX-License-Identifier: MIT
// The extension module vesk._vesk, which the package vesk re-exports.
#include <Python.h>

#include <cstdio>

#include "errors.h"
#include "function_type.h"
#include "map_view.h"
#include "shards.h"
#include "vesk.h"

namespace {

// Builds the module object when Python imports it. PyInit__vesk() creates it from module_def,
// which brings in the functions of shard_functions, then adds the exception, the types and the
// constants one after another. The exception is held by a global as well as by the module.
PyDoc_STRVAR(module_doc,
             "Minimal perfect hash functions over static key sets.\n\n"
             "A function built over n distinct keys maps each of them to its own position in 0 .. n-1,\n"
             "with no collisions and no gaps, in about 2-3 bits per key. It stores no keys: asking it about\n"
             "a key outside the set returns some position below n.");

// The -1 says that the module keeps its state in C++ globals, such as duplicate_key_error, with no
// storage per module object.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vesk._vesk",
    module_doc,
    -1,
    vesk_python::shard_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool add_duplicate_key_error(PyObject* module) {
    vesk_python::duplicate_key_error = PyErr_NewExceptionWithDoc(
        "vesk.DuplicateKeyError", "Two keys of a build are equal, byte for byte.", PyExc_ValueError, nullptr);
    if (vesk_python::duplicate_key_error == nullptr) return false;
    // PyModule_AddObject() takes over a reference only when it succeeds. This second one is for
    // the module and is dropped again on failure; the global keeps the first.
    Py_INCREF(vesk_python::duplicate_key_error);
    if (PyModule_AddObject(module, "DuplicateKeyError", vesk_python::duplicate_key_error) < 0) {
        Py_DECREF(vesk_python::duplicate_key_error);
        return false;
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__vesk() {
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d", VESK_VERSION_MAJOR, VESK_VERSION_MINOR, VESK_VERSION_PATCH);
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    // The chain stops at the first step that fails, and the half-built module is then dropped.
    const bool ok =
        add_duplicate_key_error(module) && vesk_python::add_function_type(module) &&
        vesk_python::add_map_view_type(module) &&
        PyModule_AddIntConstant(module, "MAX_KEYS", static_cast<long>(VESK_MAX_KEYS)) == 0 &&
        PyModule_AddObject(module, "MAX_JOINED_KEYS", PyLong_FromUnsignedLongLong(VESK_MAX_JOINED_KEYS)) == 0 &&
        PyModule_AddStringConstant(module, "__version__", version) == 0;
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
