// SPDX-License-Identifier: MIT
// function.cpp: giving a function its image, built, copied or borrowed.
#include "detail/function.h"

#include <cassert>
#include <cstring>

#include "vesk_huge_pages.h"

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 8,
              "a function's own image is read as words where it lies: new[] must align it to 8 bytes");

void vesk_s::assign(const vesk::detail::function_parts& parts) {
    using namespace vesk::detail;
    const std::size_t size = vesk::detail::image_size(parts);
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
    vesk::detail::advise_huge_pages(bytes.get(), size);
    write_image(parts, bytes.get());
    function_parts stored;
#ifdef NDEBUG
    const image_check depth = image_check::header;
#else
    const image_check depth = image_check::full;
#endif
    const bool valid = decode_image(bytes.get(), size, depth, stored);
    assert(valid && "the builder made a function that breaks the invariants of detail/function.h");
    (void)valid;
    owned_image = std::move(bytes);
    image = owned_image.get();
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
        copy.reset(new unsigned char[size]);
        vesk::detail::advise_huge_pages(copy.get(), size);
        std::memcpy(copy.get(), bytes, size);
        at = copy.get();
    }
    function_parts parts;
    if (!decode_image(at, size, borrow ? image_check::header : image_check::full, parts)) return false;
    owned_image = std::move(copy);
    image = at;
    image_size = size;
    bind(parts);
    return true;
}
