// readers.cpp: reading keys for the builder, straight from records or through callbacks.
#include "detail/readers.h"

#include <cstddef>
#include <new>

#include "detail/function.h"
#include "detail/hash.h"

namespace vesk::detail {

int struct_vector_read(void* data, const void** key, std::uint32_t* keylen) {
    auto* sv = static_cast<struct_vector*>(data);
    if (sv->cursor >= sv->nkeys) return -1;
    *key = sv->base + static_cast<std::size_t>(sv->cursor) * sv->struct_size + sv->key_offset;
    *keylen = sv->key_len;
    ++sv->cursor;
    return 0;
}

void struct_vector_dispose(void*, const void*, std::uint32_t) {}

void struct_vector_rewind(void* data) { static_cast<struct_vector*>(data)->cursor = 0; }

namespace {

// What key_reader::hash_partitioned() does with each hash: without out, counts it into its
// partition's cursor; with out, writes it at that cursor. False when the partition's range
// is already full, which means the keys changed since they were counted.
struct partition_sink {
    std::uint32_t parts;
    std::uint32_t* cursor;
    const std::uint32_t* end;
    std::uint64_t* out;

    bool put(std::uint64_t h) const {
        const std::uint32_t p = partition_of(h, parts);
        if (out == nullptr) {
            ++cursor[p];
        } else if (cursor[p] < end[p]) {
            out[cursor[p]++] = h;
        } else {
            return false;
        }
        return true;
    }
};

// Reads the records in place, without going through the callbacks; the common key lengths
// get a loop of their own so the length test leaves the inner loop.
class struct_vector_reader final : public key_reader {
  public:
    struct_vector_reader(const struct_vector& sv, std::uint32_t nkeys) : sv_(sv), nkeys_(nkeys) {}

    status hash_all(const hash_keys& keys, std::uint64_t* out) override {
        return hashes(keys, [out](std::size_t i, std::uint64_t h) { out[i] = h; });
    }

    status hash_partitioned(const hash_keys& keys, std::uint32_t parts, std::uint32_t* cursor, const std::uint32_t* end,
                            std::uint64_t* out) override {
        const partition_sink sink{parts, cursor, end, out};
        bool fits = true;
        const status st = hashes(keys, [&](std::size_t, std::uint64_t h) {
            if (!sink.put(h)) fits = false;
        });
        return fits ? st : status::malformed;
    }

    status visit_all(const hash_keys& keys, visitor& v) override {
        if (sv_.nkeys != nkeys_) return status::malformed;
        bool go = true;
        each([&](const unsigned char* k, std::size_t) {
            if (go) go = v.visit(k, sv_.key_len, hash_key(k, sv_.key_len, keys));
        });
        return go ? status::ok : status::stopped;
    }

  private:
    template <class F>
    status hashes(const hash_keys& keys, F put) const {
        if (sv_.nkeys != nkeys_) return status::malformed;
        switch (sv_.key_len) {
            case 4: each([&](const unsigned char* k, std::size_t i) { put(i, hash4(load32(k), keys)); }); break;
            case 8: each([&](const unsigned char* k, std::size_t i) { put(i, hash8(load64(k), keys)); }); break;
            default: each([&](const unsigned char* k, std::size_t i) { put(i, hash_bytes(k, sv_.key_len, keys)); });
        }
        return status::ok;
    }

    template <class F>
    void each(F f) const {
        // Address each key from the base: with no keys the base may be null, and stepping past
        // the last record would leave the array.
        for (std::size_t i = 0; i < sv_.nkeys; ++i) f(sv_.base + i * sv_.struct_size + sv_.key_offset, i);
    }

    const struct_vector& sv_;
    const std::uint32_t nkeys_;
};

// Any other adapter: rewind, then read until read() reports the end, which must come right
// after nkeys keys. Every key read is disposed of, on every path.
class callback_reader final : public key_reader {
  public:
    explicit callback_reader(const vesk_io_adapter_t& a) : a_(a), n_(a.nkeys) {}

    status hash_all(const hash_keys& keys, std::uint64_t* out) override {
        return pass([&](const unsigned char* k, std::uint32_t len, std::uint32_t i) {
            out[i] = hash_key(k, len, keys);
            return true;
        });
    }

    status hash_partitioned(const hash_keys& keys, std::uint32_t parts, std::uint32_t* cursor, const std::uint32_t* end,
                            std::uint64_t* out) override {
        const partition_sink sink{parts, cursor, end, out};
        bool fits = true;
        const status st = pass([&](const unsigned char* k, std::uint32_t len, std::uint32_t) {
            fits = sink.put(hash_key(k, len, keys));
            return fits;
        });
        return fits ? st : status::malformed;
    }

    status visit_all(const hash_keys& keys, visitor& v) override {
        return pass([&](const unsigned char* k, std::uint32_t len, std::uint32_t) {
            return v.visit(k, len, hash_key(k, len, keys));
        });
    }

  private:
    struct disposer {
        const vesk_io_adapter_t& a;
        const void* key;
        std::uint32_t len;
        ~disposer() {
            if (a.dispose != nullptr) a.dispose(a.data, key, len);
        }
    };

    template <class F>
    status pass(F f) {
        a_.rewind(a_.data);
        const std::uint32_t n = n_;
        for (std::uint64_t i = 0;; ++i) {
            const void* key = nullptr;
            std::uint32_t len = 0;
            if (a_.read(a_.data, &key, &len) != 0) return i == n ? status::ok : status::malformed;
            const disposer d{a_, key, len};
            if (i == n || (key == nullptr && len != 0)) return status::malformed;
            if (!f(static_cast<const unsigned char*>(key), len, static_cast<std::uint32_t>(i))) {
                return status::stopped;
            }
        }
    }

    const vesk_io_adapter_t& a_;
    // The count the builder sized its arrays by, kept so that a callback changing nkeys
    // cannot move the bound.
    const std::uint32_t n_;
};

}  // namespace

std::unique_ptr<key_reader> make_reader(const vesk_io_adapter_t& source) {
    if (source.read == struct_vector_read && source.data != nullptr) {
        return std::make_unique<struct_vector_reader>(*static_cast<const struct_vector*>(source.data), source.nkeys);
    }
    if (source.read == nullptr || source.rewind == nullptr) return nullptr;
    return std::make_unique<callback_reader>(source);
}

}  // namespace vesk::detail
