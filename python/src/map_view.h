// SPDX-License-Identifier: MIT
// vesk._vesk.MapView: a read-only mapping over a map that the C++ vesk_save() wrote, which the
// package's vesk.MapView completes into a collections.abc.Mapping.
#ifndef VESK_PYTHON_MAP_VIEW_H
#define VESK_PYTHON_MAP_VIEW_H

#include <Python.h>

namespace vesk_python {

// Creates the type and its iterator's and adds the first to module as MapView; false with an
// exception set.
bool add_map_view_type(PyObject* module);

}  // namespace vesk_python

#endif  // VESK_PYTHON_MAP_VIEW_H
