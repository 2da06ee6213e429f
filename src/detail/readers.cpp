// SPDX-License-Identifier: MIT
// readers.cpp: choosing how vesk_new() reads a source.
#include "detail/readers.h"

#include "detail/file_reader.h"

namespace vesk::detail {

namespace {

// A reader over an adapter the library made over `Source`; null when the adapter's key count
// was changed from the source's own.
template <class Source>
std::unique_ptr<key_reader> owned_reader(const vesk_io_adapter_t& adapter) {
    const Source& source = static_cast<const owned_adapter<Source>*>(adapter.data)->source;
    if (source.nkeys != adapter.nkeys) return nullptr;
    return std::make_unique<source_reader<Source>>(source);
}

}  // namespace

std::unique_ptr<key_reader> make_reader(const vesk_io_adapter_t& source) {
    if (source.data != nullptr) {
        if (source.read == owned_adapter<record_source>::read) return owned_reader<record_source>(source);
        if (source.read == owned_adapter<strings_source>::read) return owned_reader<strings_source>(source);
        if (file_of(source) != nullptr) return file_reader(source);
    }
    if (source.read == nullptr || source.rewind == nullptr) return nullptr;
    return std::make_unique<source_reader<callback_source>>(callback_source(source));
}

}  // namespace vesk::detail
