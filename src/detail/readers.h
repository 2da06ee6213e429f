// readers.h: the key sources vesk_new() can read, behind one interface.
#ifndef VESK_DETAIL_READERS_H
#define VESK_DETAIL_READERS_H

#include <cstdint>
#include <memory>

#include "detail/builder.h"
#include "vesk_types.h"

namespace vesk::detail {

// The state behind an adapter made by vesk_io_struct_vector_adapter().
struct struct_vector {
    const unsigned char* base;
    std::uint32_t struct_size;
    std::uint32_t key_offset;
    std::uint32_t key_len;
    std::uint32_t nkeys;
    std::uint32_t cursor;
};

// The adapter record and its state in one allocation; the record comes first, so a pointer
// to it is a pointer to the whole.
struct struct_vector_adapter {
    vesk_io_adapter_t adapter;
    struct_vector state;
};

// The callbacks installed in a struct-vector adapter.
int struct_vector_read(void* data, const void** key, std::uint32_t* keylen);
void struct_vector_dispose(void* data, const void* key, std::uint32_t keylen);
void struct_vector_rewind(void* data);

// A reader over source: adapters made by vesk_io_struct_vector_adapter() are read straight
// from their records, any other through its callbacks. Null when the adapter cannot be read
// at all (no read or rewind callback).
std::unique_ptr<key_reader> make_reader(const vesk_io_adapter_t& source);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_READERS_H
