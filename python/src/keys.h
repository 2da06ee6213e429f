// SPDX-License-Identifier: MIT
// From Python objects to the key bytes the library reads: one key for a lookup, an array of
// fixed-length keys read in place, or a list of str or bytes keys.
#ifndef VESK_PYTHON_KEYS_H
#define VESK_PYTHON_KEYS_H

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk_python {

// What a function's keys are, as far as Python knows: the image does not say, so a function
// opened from one takes every kind of key.
enum class key_kind : unsigned char {
    integers,  // int keys, int_bytes bytes wide in native order, as numpy integer arrays hold them
    strings,   // str (as UTF-8), bytes and other byte buffers; records' keys are byte strings too
    any,
};

struct key_rules {
    key_kind kind;
    unsigned char int_bytes;  // 4 or 8: how wide an int key is
};

// One key's bytes, for a lookup. Holds what it borrows until destroyed, so the bytes stay put.
class single_key {
  public:
    single_key() = default;
    single_key(const single_key&) = delete;
    single_key& operator=(const single_key&) = delete;
    ~single_key();

    // Takes key as rules allow: an int (or an object with __index__), str, bytes, bytearray or
    // memoryview. false with a Python exception set otherwise: TypeError for another type or a
    // kind the function was not built over, OverflowError for an int that does not fit
    // int_bytes bytes, ValueError for a key longer than 2^32 - 1 bytes.
    bool assign(PyObject* key, key_rules rules);

    const void* data() const { return data_; }
    uint32_t size() const { return size_; }

  private:
    const void* data_ = nullptr;
    uint32_t size_ = 0;
    uint64_t int_bytes_ = 0;
    Py_buffer view_;  // filled only when has_view_: a lookup should not pay for clearing it
    bool has_view_ = false;
};

// Returns iterate(keys) (PyObject_GetIter, PySequence_Tuple...); when keys cannot be iterated
// at all, the TypeError says which kinds of keys are taken instead.
PyObject* over_keys(PyObject* (*iterate)(PyObject*), PyObject* keys, const char* kinds);

// The integer a buffer format names ('i', '<Q'...): its struct code, and whether it is stored
// in the host's byte order.
struct integer_format {
    char code;
    bool native;
};

// true when format (a Py_buffer's, NULL meaning bytes) names a single integer.
bool parse_integer_format(const char* format, integer_format* out);

// Where the keys sit in the records of a buffer: record_size, key_offset and key_len as the
// caller gave them (record_size None means the buffer is not read as records).
struct records_geometry {
    bool given = false;
    Py_ssize_t record_size = 0;
    Py_ssize_t key_offset = 0;
    Py_ssize_t key_len = 0;
};

// Reads the three keyword arguments; false with ValueError or TypeError set when they do not
// describe keys inside records.
bool parse_records_geometry(PyObject* record_size, PyObject* key_offset, PyObject* key_len, records_geometry* out);

// count fixed-length keys in memory, key i being key_len bytes at base + i * stride: a
// one-dimensional array of 4- or 8-byte integers (numpy, array.array, memoryview), or the
// records of a contiguous buffer. Read in place while the stride is positive and the byte
// order native; otherwise repacked into a copy of its own. Holds the exporter's buffer, so
// the memory cannot be resized or freed while the keys are in use.
class key_array {
  public:
    key_array() = default;
    key_array(const key_array&) = delete;
    key_array& operator=(const key_array&) = delete;
    ~key_array();

    // 1 when obj holds such keys, -1 with an exception set when it is an array that cannot
    // (refused: another width or dimension count, records that do not fit), 0 with nothing
    // set when obj is not an integer array at all and geometry is not given (the caller then
    // iterates it).
    int assign(PyObject* obj, const records_geometry& geometry);

    const unsigned char* base = nullptr;
    size_t stride = 0;
    uint32_t key_len = 0;
    size_t count = 0;
    bool integers = false;

  private:
    int assign_integers(PyObject* obj);
    bool assign_records(PyObject* obj, const records_geometry& geometry);
    bool repack(bool swap_bytes);

    Py_buffer view_{};
    bool has_view_ = false;
    std::vector<unsigned char> copy_;
};

// The keys of an iterable of str or bytes, all of one kind, each read in place (a str through
// its cached UTF-8). Holds a reference to every key until destroyed.
class key_strings {
  public:
    key_strings() = default;
    key_strings(const key_strings&) = delete;
    key_strings& operator=(const key_strings&) = delete;
    ~key_strings();

    // false with an exception set: TypeError for an item that is neither or for str and bytes
    // mixed, UnicodeEncodeError for a str that has no UTF-8 form, ValueError past 2^32 - 1 keys
    // or bytes in a key, MemoryError.
    bool assign(PyObject* iterable);

    std::vector<const char*> data;
    std::vector<uint32_t> sizes;
    bool are_str = false;

  private:
    bool append(PyObject* key);

    std::vector<PyObject*> refs_;
};

}  // namespace vesk_python

#endif  // VESK_PYTHON_KEYS_H
