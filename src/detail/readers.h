// SPDX-License-Identifier: MIT
// readers.h: the key sources vesk_new() can read, and the one reader the builder sees them through.
//
// A source supplies a single step,
//
//     template <class F> key_reader::status for_each_key(std::uint32_t first, std::uint32_t last, F f);
//
// which hands f(key, len) the keys first .. last-1 in order, ends with stopped as soon as f
// returns false, and with malformed when the source does not hold the keys it claims. Every
// operation of key_reader is built on that step once, in source_reader below, so that a new
// source is one step and a line in make_reader(). A source whose keys are addressable by index
// (concurrent = true) may be walked over disjoint ranges by several threads at once; any other
// is walked over all of its keys by one thread at a time.
#ifndef VESK_DETAIL_READERS_H
#define VESK_DETAIL_READERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "detail/builder.h"
#include "detail/function.h"
#include "detail/hash.h"
#include "vesk_types.h"

namespace vesk::detail {

// The keys of an array of fixed-size records, read in place: key i is the key_len bytes at
// base + i * struct_size + key_offset.
struct record_source {
    static constexpr bool concurrent = true;

    const unsigned char* base;
    std::uint32_t struct_size;
    std::uint32_t key_offset;
    std::uint32_t key_len;
    std::uint32_t nkeys;

    template <class F>
    key_reader::status for_each_key(std::uint32_t first, std::uint32_t last, F f) const {
        // The common lengths get a loop of their own, so that the hash sees a constant length.
        switch (key_len) {
            case 4: return walk(first, last, std::integral_constant<std::uint32_t, 4>{}, f);
            case 8: return walk(first, last, std::integral_constant<std::uint32_t, 8>{}, f);
            default: return walk(first, last, key_len, f);
        }
    }

  private:
    template <class Len, class F>
    key_reader::status walk(std::uint32_t first, std::uint32_t last, Len len, F& f) const {
        // Address each key from the base: with no keys the base may be null, and stepping past
        // the last record would leave the array.
        for (std::size_t i = first; i < last; ++i) {
            if (!f(base + i * struct_size + key_offset, std::uint32_t{len})) return key_reader::status::stopped;
        }
        return key_reader::status::ok;
    }
};

// The keys of an array of strings, read in place: key i is lens[i] bytes at keys[i] or, with
// no lengths, the bytes of keys[i] before its terminating NUL (measured again on every walk,
// which keeps no table of lengths on the side).
struct strings_source {
    static constexpr bool concurrent = true;

    const char* const* keys;
    const std::uint32_t* lens;
    std::uint32_t nkeys;

    template <class F>
    key_reader::status for_each_key(std::uint32_t first, std::uint32_t last, F f) const {
        for (std::size_t i = first; i < last; ++i) {
            const char* const key = keys[i];
            const std::size_t len = lens != nullptr ? lens[i] : key == nullptr ? 0 : std::strlen(key);
            // Checked when the adapter was made; failing now means the strings changed since.
            if ((key == nullptr && len != 0) || len > UINT32_MAX) return key_reader::status::malformed;
            if (!f(reinterpret_cast<const unsigned char*>(key), static_cast<std::uint32_t>(len))) {
                return key_reader::status::stopped;
            }
        }
        return key_reader::status::ok;
    }
};

// An adapter the library makes over a source of its own: the public record first, so that a
// pointer to it is a pointer to the whole. Its callbacks serve callers who read the adapter
// themselves; vesk_new() recognises it by its read() and walks the source directly.
template <class Source>
struct owned_adapter {
    vesk_io_adapter_t adapter;
    Source source;
    std::uint32_t cursor;  // the next key read() presents

    // Null (errno left to the caller) when out of memory.
    static vesk_io_adapter_t* make(const Source& source) {
        auto* a = new (std::nothrow) owned_adapter{{}, source, 0};
        if (a == nullptr) return nullptr;
        a->adapter = vesk_io_adapter_t{a, source.nkeys, read, dispose, rewind};
        return &a->adapter;
    }

    static void destroy(vesk_io_adapter_t* a) { delete reinterpret_cast<owned_adapter*>(a); }

    static int read(void* data, const void** key, std::uint32_t* keylen) {
        auto* a = static_cast<owned_adapter*>(data);
        if (a->cursor >= a->source.nkeys) return -1;
        a->source.for_each_key(a->cursor, a->cursor + 1, [&](const unsigned char* k, std::uint32_t len) {
            *key = k;
            *keylen = len;
            return true;
        });
        ++a->cursor;
        return 0;
    }

    static void dispose(void*, const void*, std::uint32_t) {}

    static void rewind(void* data) { static_cast<owned_adapter*>(data)->cursor = 0; }
};

// A caller's adapter, read through its callbacks: rewind, then read until read() reports the
// end, which must come right after nkeys keys. Every key read is disposed of, on every path.
// Only whole passes: the callbacks promise nothing about positions or threads.
class callback_source {
  public:
    static constexpr bool concurrent = false;

    explicit callback_source(const vesk_io_adapter_t& a) : a_(a), nkeys_(a.nkeys) {}

    template <class F>
    key_reader::status for_each_key(std::uint32_t, std::uint32_t, F f) const {
        a_.rewind(a_.data);
        for (std::uint64_t i = 0;; ++i) {
            const void* key = nullptr;
            std::uint32_t len = 0;
            if (a_.read(a_.data, &key, &len) != 0) {
                return i == nkeys_ ? key_reader::status::ok : key_reader::status::malformed;
            }
            const disposer d{a_, key, len};
            if (i == nkeys_ || (key == nullptr && len != 0)) return key_reader::status::malformed;
            if (!f(static_cast<const unsigned char*>(key), len)) return key_reader::status::stopped;
        }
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

    const vesk_io_adapter_t& a_;
    // The count the builder sized its arrays by, kept so that a callback changing nkeys
    // cannot move the bound.
    const std::uint32_t nkeys_;
};

// key_reader over any source, every operation one walk of for_each_key().
template <class Source>
class source_reader final : public key_reader {
  public:
    explicit source_reader(const Source& source) : source_(source) {}

    bool concurrent() const override { return Source::concurrent; }

    status hash_range(const hash_seeds& seeds, std::uint32_t first, std::uint32_t last, std::uint64_t* out) override {
        std::uint64_t* next = out;
        return source_.for_each_key(first, last, [&](const unsigned char* k, std::uint32_t len) {
            *next++ = hash_key(k, len, seeds);
            return true;
        });
    }

    status hash_partitioned(const hash_seeds& seeds, std::uint32_t first, std::uint32_t last,
                            const partition_sink& sink) override {
        const status st = source_.for_each_key(
            first, last, [&](const unsigned char* k, std::uint32_t len) { return sink.put(hash_key(k, len, seeds)); });
        return st == status::stopped ? status::malformed : st;
    }

    status visit_all(const hash_seeds& seeds, std::uint32_t nkeys, visitor& v) override {
        return source_.for_each_key(0, nkeys, [&](const unsigned char* k, std::uint32_t len) {
            return v.visit(k, len, hash_key(k, len, seeds));
        });
    }

  private:
    Source source_;
};

// A reader over source: adapters the library made are walked in place, any other through its
// callbacks. Null when the adapter cannot be read at all (no read or rewind callback) or
// claims a key count other than its records hold.
std::unique_ptr<key_reader> make_reader(const vesk_io_adapter_t& source);

}  // namespace vesk::detail

#endif  // VESK_DETAIL_READERS_H
