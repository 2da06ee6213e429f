// SPDX-License-Identifier: MIT
// file_reader.h: the keys of a file of fixed-size records, read in blocks with pread().
//
// Each walk reads its own blocks into a buffer of its own, so several threads may walk disjoint
// ranges of records at once over the one descriptor. The first read error (or a file found
// shorter than when it was opened, EIO) is kept in the file's state, for vesk_new() to report
// as errno in place of the EINVAL that a source's failed walk means otherwise.
#ifndef VESK_DETAIL_FILE_READER_H
#define VESK_DETAIL_FILE_READER_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "detail/builder.h"
#include "vesk_types.h"

namespace vesk::detail {

struct file_state {
    int fd = -1;
    std::uint64_t count = 0;  // records in the file when it was opened
    std::uint32_t record_size = 0, key_offset = 0, key_len = 0;
    std::atomic<int> error{0};  // the first read error of the current build, 0 if none

    // Records a failed read: keeps the first error, returns malformed.
    key_reader::status fail(int err);
};

// A walk over the records first .. last-1 of a file: f(key, key_len) for each in order, ended
// early when f returns false. The key bytes live until f returns.
class file_walker {
  public:
    explicit file_walker(file_state& file);

    // Key i, read with the records after it when it is not in the block held; null on a read
    // error. Valid until the next call.
    const unsigned char* key(std::uint64_t i);

    template <class F>
    key_reader::status walk(std::uint64_t first, std::uint64_t last, F&& f) {
        while (first < last) {
            const std::uint64_t count = std::min<std::uint64_t>(last - first, per_block_);
            const key_reader::status st = load(first, count);
            if (st != key_reader::status::ok) return st;
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!f(buffer_.get() + i * file_.record_size, file_.key_len)) return key_reader::status::stopped;
            }
            first += count;
        }
        return key_reader::status::ok;
    }

  private:
    // Reads the bytes from the first key of records first .. first+count-1 to the end of the last.
    key_reader::status load(std::uint64_t first, std::uint64_t count);

    file_state& file_;
    std::uint64_t per_block_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::uint64_t first_ = 0, loaded_ = 0;  // the records the buffer holds
};

// The source_reader view of a file (readers.h): walked in ranges by several threads at once.
struct file_source {
    static constexpr bool concurrent = true;
    file_state* file;

    template <class F>
    key_reader::status for_each_key(std::uint32_t first, std::uint32_t last, F f) const {
        return file_walker(*file).walk(first, last, f);
    }
};

// The file behind an adapter made by vesk_io_file_adapter(), or null for any other adapter.
file_state* file_of(const vesk_io_adapter_t& adapter);

// The keys a source holds: a file's full count, which its 32-bit nkeys may not carry.
std::uint64_t key_count(const vesk_io_adapter_t& adapter);

// A reader over a file adapter whose count fits in 32 bits (null otherwise).
std::unique_ptr<key_reader> file_reader(const vesk_io_adapter_t& adapter);

// vesk_io_file_adapter() and its destroy (errno set, null on failure).
vesk_io_adapter_t* make_file_adapter(const char* path, std::uint32_t record_size, std::uint32_t key_offset,
                                     std::uint32_t key_len);
void destroy_file_adapter(vesk_io_adapter_t* adapter);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_FILE_READER_H
