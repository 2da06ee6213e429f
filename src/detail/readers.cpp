// readers.cpp: choosing how vesk_new() reads a source.
#include "detail/readers.h"

namespace vesk::detail {

std::unique_ptr<key_reader> make_reader(const vesk_io_adapter_t& source) {
    if (source.read == owned_adapter<record_source>::read && source.data != nullptr) {
        const record_source& records = static_cast<const owned_adapter<record_source>*>(source.data)->source;
        if (records.nkeys != source.nkeys) return nullptr;
        return std::make_unique<source_reader<record_source>>(records);
    }
    if (source.read == nullptr || source.rewind == nullptr) return nullptr;
    return std::make_unique<source_reader<callback_source>>(callback_source(source));
}

}  // namespace vesk::detail
