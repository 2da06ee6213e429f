// SPDX-License-Identifier: MIT
// function.cpp: giving a function its image, built, copied or borrowed.
#include "detail/function.h"

#include <cassert>
#include <cstring>

#include "vesk_huge_pages.h"

unsigned char* vesk::detail::image_room(std::size_t size, std::unique_ptr<unsigned char[]>& owner) {
    const std::size_t align = size >= kHugeAdvisedBytes ? kHugePageBytes : kImageAlignment;
    owner.reset(new unsigned char[size + align - 1]);
    const auto at = reinterpret_cast<std::uintptr_t>(owner.get());
    unsigned char* const start = owner.get() + ((align - at % align) % align);
    advise_huge_pages(start, size);
    return start;
}

void vesk_s::assign(const vesk::detail::function_parts& parts) {
    using namespace vesk::detail;
    const std::size_t size = vesk::detail::image_size(parts);
    std::unique_ptr<unsigned char[]> owner;
    unsigned char* const bytes = vesk::detail::image_room(size, owner);
    write_image(parts, bytes);
    function_parts stored;
#ifdef NDEBUG
    const image_check depth = image_check::header;
#else
    const image_check depth = image_check::full;
#endif
    const bool valid = decode_image(bytes, size, depth, stored);
    assert(valid && "the builder made a function that breaks the invariants of detail/function.h");
    (void)valid;
    owned_image = std::move(owner);
    image = bytes;
    image_size = size;
    bind(stored);
}

bool vesk_s::open(const unsigned char* bytes, std::size_t size, bool borrow) {
    using namespace vesk::detail;
    std::unique_ptr<unsigned char[]> copy;
    const unsigned char* at = bytes;
    if (!borrow) {
        // Checked after the copy, so that a caller's buffer changing meanwhile cannot slip
        // unchecked bytes in; its header first, so that bytes that are no image, or a size
        // that is not theirs, cost no copy.
        if (!image_header_ok(bytes, size)) return false;
        unsigned char* const room = vesk::detail::image_room(size, copy);
        std::memcpy(room, bytes, size);
        at = room;
    }
    function_parts parts;
    if (!decode_image(at, size, borrow ? image_check::header : image_check::full, parts)) return false;
    owned_image = std::move(copy);
    image = at;
    image_size = size;
    bind(parts);
    return true;
}
