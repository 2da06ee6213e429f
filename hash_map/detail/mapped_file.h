// SPDX-License-Identifier: MIT
// mapped_file.h: a regular file mapped read-only and shared, owned until destroyed, so that
// every process that maps the same file reads the same pages of the page cache.
#ifndef VESK_MAPPED_FILE_H
#define VESK_MAPPED_FILE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace vesk_detail {

class mapped_file {
  public:
    mapped_file() noexcept = default;

    // Maps the whole file at path (PROT_READ, MAP_SHARED); the descriptor is closed once the
    // pages are mapped. Throws std::system_error with errno's code and the text
    // "who: path: what": the open's errno (ENOENT, EACCES...), EISDIR for a directory,
    // EINVAL for another file that is not a regular one (opened without blocking, so that a
    // FIFO is refused rather than waited on), EFBIG for a file larger than the address space,
    // the mmap's errno.
    mapped_file(const char* path, const std::string& who) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) fail(errno, who, path, "cannot open");
        struct stat st;
        if (::fstat(fd, &st) != 0) fail_closing(fd, errno, who, path, "cannot stat");
        if (S_ISDIR(st.st_mode)) fail_closing(fd, EISDIR, who, path, "not a regular file");
        if (!S_ISREG(st.st_mode)) fail_closing(fd, EINVAL, who, path, "not a regular file");
        if (static_cast<std::uintmax_t>(st.st_size) > SIZE_MAX) fail_closing(fd, EFBIG, who, path, "too large to map");
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ != 0) {
            void* const at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
            if (at == MAP_FAILED) fail_closing(fd, errno, who, path, "cannot map");
            data_ = at;
        }
        ::close(fd);
    }

    mapped_file(mapped_file&& other) noexcept { swap(other); }
    mapped_file& operator=(mapped_file other) noexcept {
        swap(other);
        return *this;
    }
    ~mapped_file() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }

    void swap(mapped_file& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

    // The file's bytes, page aligned; null for an empty file.
    const void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

  private:
    [[noreturn]] static void fail(int code, const std::string& who, const char* path, const char* what) {
        throw std::system_error(code, std::generic_category(), who + ": " + path + ": " + what);
    }
    [[noreturn]] static void fail_closing(int fd, int code, const std::string& who, const char* path,
                                          const char* what) {
        ::close(fd);
        fail(code, who, path, what);
    }

    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vesk_detail

#endif  // VESK_MAPPED_FILE_H
