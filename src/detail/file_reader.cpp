// SPDX-License-Identifier: MIT
// file_reader.cpp: reading the records of a file, and the adapter over it.
// Offsets past 2 GiB in 32-bit builds too.
#define _FILE_OFFSET_BITS 64
#include "detail/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "detail/readers.h"

namespace vesk::detail {
namespace {

// A walk's buffer: large enough that a read costs little beside the hashing of its keys, small
// enough that every thread of a build holds one.
constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 20;

struct file_adapter {
    vesk_io_adapter_t adapter;
    file_state file;
    file_walker reader;
    std::uint64_t cursor = 0;  // the next key read() presents

    file_adapter() : reader(file) {}

    static int read(void* data, const void** key, std::uint32_t* keylen) {
        auto* a = static_cast<file_adapter*>(data);
        if (a->cursor >= a->file.count) return -1;
        const unsigned char* k = a->reader.key(a->cursor);
        if (k == nullptr) return -1;
        ++a->cursor;
        *key = k;
        *keylen = a->file.key_len;
        return 0;
    }

    static void rewind(void* data) { static_cast<file_adapter*>(data)->cursor = 0; }
};

}  // namespace

key_reader::status file_state::fail(int err) {
    int none = 0;
    error.compare_exchange_strong(none, err);
    return key_reader::status::malformed;
}

file_walker::file_walker(file_state& file)
    : file_(file), per_block_(std::max<std::uint64_t>(1, kBlockBytes / std::max(file.record_size, 1u))) {}

const unsigned char* file_walker::key(std::uint64_t i) {
    if (i < first_ || i - first_ >= loaded_) {
        loaded_ = 0;
        const std::uint64_t count = std::min(per_block_, file_.count - i);
        if (load(i, count) != key_reader::status::ok) return nullptr;
        first_ = i;
        loaded_ = count;
    }
    return buffer_.get() + (i - first_) * file_.record_size;
}

key_reader::status file_walker::load(std::uint64_t first, std::uint64_t count) {
    // Only the bytes from the first key to the end of the last: a record larger than a block
    // costs the read of its key alone.
    const std::uint64_t bytes = (count - 1) * file_.record_size + file_.key_len;
    if (!buffer_) buffer_.reset(new unsigned char[(per_block_ - 1) * file_.record_size + file_.key_len]);
    std::uint64_t offset = first * file_.record_size + file_.key_offset;
    for (std::uint64_t done = 0; done < bytes;) {
        const ssize_t got = ::pread(file_.fd, buffer_.get() + done, static_cast<std::size_t>(bytes - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return file_.fail(errno);
        if (got == 0) return file_.fail(EIO);  // the file was cut short since it was opened
        done += static_cast<std::uint64_t>(got);
    }
    return key_reader::status::ok;
}

file_state* file_of(const vesk_io_adapter_t& adapter) {
    if (adapter.read != file_adapter::read || adapter.data == nullptr) return nullptr;
    return &static_cast<file_adapter*>(adapter.data)->file;
}

std::uint64_t key_count(const vesk_io_adapter_t& adapter) {
    const file_state* const file = file_of(adapter);
    return file != nullptr ? file->count : adapter.nkeys;
}

std::unique_ptr<key_reader> file_reader(const vesk_io_adapter_t& adapter) {
    file_state* const file = file_of(adapter);
    if (file == nullptr || file->count != adapter.nkeys) return nullptr;
    return std::make_unique<source_reader<file_source>>(file_source{file});
}

vesk_io_adapter_t* make_file_adapter(const char* path, std::uint32_t record_size, std::uint32_t key_offset,
                                     std::uint32_t key_len) {
    if (path == nullptr || key_len == 0 || std::uint64_t{key_offset} + key_len > record_size) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    // Only a regular file has a length that counts its records.
    if (err == 0 && (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) % record_size != 0)) err = EINVAL;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return nullptr;
    }
    auto* a = new (std::nothrow) file_adapter;
    if (a == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    a->file.fd = fd;
    a->file.count = static_cast<std::uint64_t>(st.st_size) / record_size;
    a->file.record_size = record_size;
    a->file.key_offset = key_offset;
    a->file.key_len = key_len;
    const std::uint32_t nkeys = a->file.count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(a->file.count);
    a->adapter = vesk_io_adapter_t{a, nkeys, file_adapter::read, nullptr, file_adapter::rewind};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return &a->adapter;
}

void destroy_file_adapter(vesk_io_adapter_t* adapter) {
    if (adapter == nullptr) return;
    auto* a = static_cast<file_adapter*>(adapter->data);
    ::close(a->file.fd);
    delete a;
}

}  // namespace vesk::detail
