// SPDX-License-Identifier: MIT
// kv_store_files.h: the files behind bench/kv_file_bench.cpp: a scratch directory that goes
// away with the process, read-only mappings of whole files, and writing a file in one go.
#ifndef VESK_BENCH_KV_STORE_FILES_H
#define VESK_BENCH_KV_STORE_FILES_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace vesk_bench {

[[noreturn]] inline void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A fresh directory under $TMPDIR (default /tmp), removed with all it holds when destroyed.
class scratch_directory {
  public:
    explicit scratch_directory(const char* prefix) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp " + pattern);
        path_ = std::move(pattern);
    }
    ~scratch_directory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A whole file mapped read-only and shared, as a reader of a store's file maps it.
class mapped_file {
  public:
    explicit mapped_file(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw_errno("open " + path);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            throw_errno("fstat " + path);
        }
        size_ = static_cast<std::size_t>(st.st_size);
        bytes_ = size_ == 0 ? nullptr : ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (bytes_ == MAP_FAILED) throw_errno("mmap " + path);
    }
    ~mapped_file() {
        if (bytes_ != nullptr) ::munmap(bytes_, size_);
    }
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(bytes_); }
    std::size_t size() const { return size_; }

  private:
    void* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// Creates the file at path and lets write fill the stream; throws when any write failed.
template <class Write>
void write_file(const std::string& path, Write write) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.exceptions(std::ios::failbit | std::ios::badbit);
    write(out);
    out.close();
}

inline std::uint64_t file_bytes(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace vesk_bench

#endif  // VESK_BENCH_KV_STORE_FILES_H
