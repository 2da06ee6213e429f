// SPDX-License-Identifier: MIT
#include "image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "errors.h"

namespace vesk_python {
namespace {

// The file system path of a str, bytes or os.PathLike, or nullptr with an exception set.
PyObject* file_system_path(PyObject* path) {
    PyObject* bytes = nullptr;
    // The converter hands back a new bytes reference, which the caller must release; a path with
    // an embedded null byte is refused here with an exception.
    if (!PyUnicode_FSConverter(path, &bytes)) return nullptr;
    return bytes;
}

// 0 or the errno of the failed write.
int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write() may take fewer bytes than asked, so the loop moves past what was taken and tries
        // again with the rest.
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

// Writes size bytes to a fresh file beside target and renames it over target; 0 or an errno.
int replace_file(const char* target, const char* data, size_t size) noexcept {
    // Unique among this process's threads and among processes saving to the same directory.
    static std::atomic<unsigned long> saves{0};
    std::string temporary;
    // The caller runs this without the GIL and the function is noexcept, so running out of memory
    // has to leave as an errno.
    try {
        temporary =
            std::string(target) + "." + std::to_string(getpid()) + "." + std::to_string(saves.fetch_add(1)) + ".tmp";
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    // O_EXCL makes a leftover file of the same name an EEXIST error instead of something to write
    // into.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = write_all(fd, data, size);
    // close() can report a write error that write() did not; an earlier error is kept because it
    // came first.
    if (close(fd) != 0 && err == 0) err = errno;
    // The rename comes only after a complete write and close, so target never names a partial
    // image.
    if (err == 0 && rename(temporary.c_str(), target) != 0) err = errno;
    if (err != 0) unlink(temporary.c_str());
    return err;
}

}  // namespace

bool save_image(const vesk_t* f, PyObject* path) {
    PyObject* target = file_system_path(path);
    if (target == nullptr) return false;
    const size_t size = vesk_serialized_size(f);
    char* image = static_cast<char*>(PyMem_RawMalloc(size > 0 ? size : 1));
    if (image == nullptr) {
        Py_DECREF(target);
        PyErr_NoMemory();
        return false;
    }
    int err;
    // No Python object may be touched until the GIL is back: the path bytes stay alive through
    // target, and image is a private buffer. A serialized length other than size gives EINVAL
    // before any file is created.
    Py_BEGIN_ALLOW_THREADS err =
        vesk_serialize(f, image, size) == size ? replace_file(PyBytes_AS_STRING(target), image, size) : EINVAL;
    Py_END_ALLOW_THREADS PyMem_RawFree(image);
    Py_DECREF(target);
    if (err != 0) {
        raise_file_error(err, path);
        return false;
    }
    return true;
}

bool map_file(PyObject* path, mapped_file* out) {
    PyObject* source = file_system_path(path);
    if (source == nullptr) return false;
    int err = 0;
    bool empty = false;
    void* data = MAP_FAILED;
    size_t size = 0;
    Py_BEGIN_ALLOW_THREADS const int fd = open(PyBytes_AS_STRING(source), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (st.st_size == 0) {
        empty = true;
    } else {
        size = static_cast<size_t>(st.st_size);
        data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) err = errno;
    }
    // The mapping outlives the descriptor, and err was already saved, so close() cannot disturb
    // it.
    if (fd >= 0) close(fd);
    Py_END_ALLOW_THREADS Py_DECREF(source);
    if (err != 0) {
        raise_file_error(err, path);
        return false;
    }
    if (empty) {
        PyErr_Format(PyExc_ValueError, "%R is empty: not a function image", path);
        return false;
    }
    out->data = data;
    out->size = size;
    return true;
}

void unmap_file(mapped_file* file) {
    if (file->data != nullptr) munmap(file->data, file->size);
    // Clearing the fields makes a second call do nothing.
    file->data = nullptr;
    file->size = 0;
}

}  // namespace vesk_python
