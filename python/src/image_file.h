// SPDX-License-Identifier: MIT
// Function images in files: written whole or not at all, and mapped read-only for opening in
// place.
#ifndef VESK_PYTHON_IMAGE_FILE_H
#define VESK_PYTHON_IMAGE_FILE_H

#include <Python.h>

#include <cstddef>

#include "vesk.h"

namespace vesk_python {

// Writes f's image to path (str, bytes or os.PathLike) through a temporary file in the same
// directory renamed over it, so a failed save leaves any earlier file as it was. Returns
// false with OSError (errno, file name) or MemoryError set.
bool save_image(const vesk_t* f, PyObject* path);

// A read-only, page-aligned mapping of a whole file.
struct mapped_file {
    void* data = nullptr;
    size_t size = 0;
};

// Maps path; false with OSError set (IsADirectoryError for a directory), or ValueError for an
// empty file, which holds no image.
bool map_file(PyObject* path, mapped_file* out);

// Releases a mapping made by map_file(); accepts an empty one.
void unmap_file(mapped_file* file);

}  // namespace vesk_python

#endif  // VESK_PYTHON_IMAGE_FILE_H
