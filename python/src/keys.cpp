// SPDX-License-Identifier: MIT
#include "keys.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vesk_python {
namespace {

// Turns Python objects into pointers and lengths of key bytes, borrowing the memory of the object
// where it can. A lookup key goes through single_key, while a whole key set is tried as a
// key_array first and, when that answers 0, can be iterated into key_strings. Each holder is
// filled by one assign() and gives back its buffers or references in its destructor, so the bytes
// may be used only while the holder lives. Lengths are checked against this limit before they are
// narrowed to uint32_t.
constexpr Py_ssize_t max_key_bytes = UINT32_MAX;

bool host_is_little_endian() {
    const uint16_t one = 1;
    unsigned char first;
    // The lowest-addressed byte of 0x0001 is 1 on a little-endian host and 0 on a big-endian one.
    std::memcpy(&first, &one, 1);
    return first == 1;
}

const char* kind_name(key_kind kind) { return kind == key_kind::integers ? "integer" : "str or bytes"; }

bool check_kind(key_kind wanted, key_kind function_kind, PyObject* key) {
    // A function of kind any passes here for both sorts of key, so kind_name() is reached only
    // with one of the two definite kinds.
    if (function_kind == key_kind::any || function_kind == wanted) return true;
    PyErr_Format(PyExc_TypeError, "this function was built over %s keys, not %.200s", kind_name(function_kind),
                 Py_TYPE(key)->tp_name);
    return false;
}

// The value of an int (or of an object with __index__) as int_bytes bytes in native order:
// negative values in two's complement, so -1 and 2**64 - 1 are the same 8-byte key, as they
// are in an int64 and a uint64 array.
bool int_key_bytes(PyObject* key, unsigned int_bytes, uint64_t* out) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
    // -1 is both a valid key and the error result, so only a pending exception tells them apart. A
    // value out of range also gives -1, but sets overflow and no exception.
    if (value == -1 && PyErr_Occurred()) return false;
    uint64_t bits = static_cast<uint64_t>(value);
    bool fits = overflow == 0;
    if (overflow > 0 && int_bytes == 8) {  // 2**63 .. 2**64 - 1 are uint64 keys
        // PyLong_AsUnsignedLongLong() takes only a real int, so an object with __index__ is
        // converted first; both branches give a reference to release.
        PyObject* index = PyLong_Check(key) ? (Py_INCREF(key), key) : PyNumber_Index(key);
        if (index == nullptr) return false;
        bits = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
        fits = !PyErr_Occurred();
        // 2**64 and above leave an OverflowError pending; it is dropped so that the message below,
        // which names the width, replaces it.
        PyErr_Clear();
    }
    // Four bytes take -2**31 to 2**32 - 1, so -1 and 4294967295 both become ff ff ff ff. On
    // overflow value is -1, which lies in this range, so the earlier fits must stay part of the
    // test.
    if (int_bytes == 4) fits = fits && value >= INT32_MIN && value <= static_cast<long long>(UINT32_MAX);
    if (!fits) {
        PyErr_Format(PyExc_OverflowError, "integer key does not fit in %u bytes", int_bytes);
        return false;
    }
    if (int_bytes == 8) {
        std::memcpy(out, &bits, 8);
    } else {
        // Narrowing the number before copying picks the low half on either byte order; the first
        // four bytes of bits would be the high half on a big-endian host.
        const uint32_t low = static_cast<uint32_t>(bits);
        std::memcpy(out, &low, 4);
    }
    return true;
}

Py_ssize_t optional_size(PyObject* value, Py_ssize_t fallback, const char* name) {
    if (value == Py_None) return fallback;
    // Naming an exception makes a huge integer raise instead of being clipped to the largest
    // Py_ssize_t.
    const Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", name);
        return -1;
    }
    return n;
}

}  // namespace

PyObject* over_keys(PyObject* (*iterate)(PyObject*), PyObject* keys, const char* kinds) {
    PyObject* result = iterate(keys);
    // The message is replaced only for an object with no way to iterate; a TypeError raised inside
    // its own __iter__ passes through unchanged.
    if (result == nullptr && PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(keys)->tp_iter == nullptr &&
        !PySequence_Check(keys)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "keys are %s, not %.200s", kinds, Py_TYPE(keys)->tp_name);
    }
    return result;
}

bool parse_integer_format(const char* format, integer_format* out) {
    if (format == nullptr) format = "B";
    char order = '@';
    // strchr() also finds the terminating null, hence the separate test for an empty string here
    // and below.
    if (*format != '\0' && std::strchr("@=<>!", *format) != nullptr) order = *format++;
    // Exactly one code may follow the order mark: "<q" passes, while "2i" and "ii" fail on their
    // second character.
    if (format[0] == '\0' || format[1] != '\0' || std::strchr("bBhHiIlLqQnN", format[0]) == nullptr) return false;
    out->code = format[0];
    // "<q" is native on a little-endian host and ">q" is not; '@', '=' and no mark at all mean the
    // host's order.
    out->native = order == '<'                   ? host_is_little_endian()
                  : order == '>' || order == '!' ? !host_is_little_endian()
                                                 : true;
    return true;
}

single_key::~single_key() {
    // view_ is uninitialized memory until has_view_ is set, so the flag must be tested first.
    if (has_view_) PyBuffer_Release(&view_);
}

bool single_key::assign(PyObject* key, key_rules rules) {
    Py_ssize_t size = 0;
    // Integers are tested first, but a str or bytes subclass that defines __index__ still counts
    // as a string. A bool is an int here, so True is the key 1.
    if (PyLong_Check(key) || (!PyUnicode_Check(key) && !PyBytes_Check(key) && PyIndex_Check(key))) {
        if (!check_kind(key_kind::integers, rules.kind, key)) return false;
        if (!int_key_bytes(key, rules.int_bytes, &int_bytes_)) return false;
        // data_ points into this very object, which is one reason it cannot be copied.
        data_ = &int_bytes_;
        size_ = rules.int_bytes;
        return true;
    }
    if (PyUnicode_Check(key)) {
        if (!check_kind(key_kind::strings, rules.kind, key)) return false;
        // The UTF-8 form is cached inside the str and borrowed without taking a reference, so the
        // caller must keep key alive while it uses data(); the same goes for bytes below.
        data_ = PyUnicode_AsUTF8AndSize(key, &size);
        if (data_ == nullptr) return false;
    } else if (PyBytes_Check(key)) {
        if (!check_kind(key_kind::strings, rules.kind, key)) return false;
        data_ = PyBytes_AS_STRING(key);
        size = PyBytes_GET_SIZE(key);
    } else if (PyByteArray_Check(key) || PyMemoryView_Check(key)) {
        if (!check_kind(key_kind::strings, rules.kind, key)) return false;
        // The export is held until destruction, which stops a bytearray from being resized under
        // data_.
        if (PyObject_GetBuffer(key, &view_, PyBUF_SIMPLE) < 0) return false;
        has_view_ = true;
        data_ = view_.buf;
        size = view_.len;
    } else {
        PyErr_Format(PyExc_TypeError, "a key is an int, str or bytes, not %.200s", Py_TYPE(key)->tp_name);
        return false;
    }
    if (size > max_key_bytes) {
        PyErr_SetString(PyExc_ValueError, "a key is at most 2**32 - 1 bytes long");
        return false;
    }
    size_ = static_cast<uint32_t>(size);
    return true;
}

bool parse_records_geometry(PyObject* record_size, PyObject* key_offset, PyObject* key_len, records_geometry* out) {
    if (record_size == Py_None) {
        if (key_offset != Py_None || key_len != Py_None) {
            PyErr_SetString(PyExc_ValueError, "key_offset and key_len describe records: give record_size too");
            return false;
        }
        out->given = false;
        return true;
    }
    out->given = true;
    out->record_size = optional_size(record_size, 0, "record_size");
    if (out->record_size < 0) return false;
    out->key_offset = optional_size(key_offset, 0, "key_offset");
    if (out->key_offset < 0) return false;
    // By default the key runs to the end of the record: size 16 and offset 4 give 12 bytes. An
    // offset past the end gives 0, which the next check refuses.
    out->key_len = optional_size(key_len, std::max<Py_ssize_t>(out->record_size - out->key_offset, 0), "key_len");
    if (out->key_len < 0) return false;
    // Comparing with the difference avoids a sum that could overflow. A record size of 0 cannot
    // pass either, since no nonempty key fits in it, and assign_records() divides by that size.
    if (out->key_len == 0 || out->record_size > max_key_bytes || out->key_offset > out->record_size ||
        out->key_len > out->record_size - out->key_offset) {
        PyErr_Format(PyExc_ValueError,
                     "a key of %zd bytes at offset %zd does not fit in a record of %zd bytes (keys are not empty)",
                     out->key_len, out->key_offset, out->record_size);
        return false;
    }
    return true;
}

key_array::~key_array() {
    if (has_view_) PyBuffer_Release(&view_);
}

int key_array::assign(PyObject* obj, const records_geometry& geometry) {
    if (geometry.given) return assign_records(obj, geometry) ? 1 : -1;
    return assign_integers(obj);
}

int key_array::assign_integers(PyObject* obj) {
    if (PyUnicode_Check(obj) || !PyObject_CheckBuffer(obj)) return 0;
    // This request fills in format and strides, which the code below reads. An exporter that
    // cannot meet it is left to be iterated, so its exception is cleared.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return 0;
    }
    has_view_ = true;
    integer_format format;
    // An array of floats, say, ends here with 0; the view stays held until the destructor releases
    // it.
    if (!parse_integer_format(view_.format, &format)) return 0;
    if (view_.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "an array of keys has one dimension, not %d", view_.ndim);
        return -1;
    }
    // A bytes object reaches this point as an array of one-byte integers and is refused, not
    // iterated.
    if (view_.itemsize != 4 && view_.itemsize != 8) {
        PyErr_Format(PyExc_TypeError, "integer keys are 4 or 8 bytes wide, not %zd", view_.itemsize);
        return -1;
    }
    integers = true;
    key_len = static_cast<uint32_t>(view_.itemsize);
    count = static_cast<size_t>(view_.shape[0]);
    base = static_cast<const unsigned char*>(view_.buf);
    const Py_ssize_t step = view_.strides[0];
    // With fewer than two keys no step is ever taken, so the exporter's value, whatever it is, is
    // replaced by the key width.
    stride = count > 1 ? static_cast<size_t>(step) : key_len;
    // For 8-byte keys, a step of 24 from one column of a table is read in place, while -8 from a
    // reversed array or 0 from a repeated element needs a copy.
    const bool in_place = count <= 1 || (step >= view_.itemsize && step <= static_cast<Py_ssize_t>(UINT32_MAX));
    if (in_place && format.native) return 1;
    return repack(!format.native) ? 1 : -1;
}

bool key_array::repack(bool swap_bytes) {
    try {
        copy_.resize(count * key_len);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    const auto* source = static_cast<const unsigned char*>(view_.buf);
    for (size_t i = 0; i < count; ++i) {
        // The step is the view's signed one, not the stride member: buf points at key 0, so with a
        // negative step later keys lie at lower addresses.
        const unsigned char* key = source + static_cast<Py_ssize_t>(i) * view_.strides[0];
        unsigned char* to = copy_.data() + i * key_len;
        if (swap_bytes) {
            std::reverse_copy(key, key + key_len, to);
        } else {
            std::memcpy(to, key, key_len);
        }
    }
    base = copy_.data();
    stride = key_len;
    return true;
}

bool key_array::assign_records(PyObject* obj, const records_geometry& geometry) {
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "records come in a buffer (bytes, a numpy array...), not %.200s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    // Strided arrays fail this request; the exporter's own error is exchanged for one that says
    // how to get a contiguous copy.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError,
                        "records are read from one C-contiguous buffer; copy the array first "
                        "(numpy.ascontiguousarray)");
        return false;
    }
    has_view_ = true;
    if (view_.len % geometry.record_size != 0) {
        PyErr_Format(PyExc_ValueError, "a buffer of %zd bytes is not a whole number of %zd-byte records", view_.len,
                     geometry.record_size);
        return false;
    }
    // 48 bytes in 16-byte records make 3 keys; base then starts key_offset bytes into the first
    // record and stride carries it to the next.
    count = static_cast<size_t>(view_.len / geometry.record_size);
    stride = static_cast<size_t>(geometry.record_size);
    key_len = static_cast<uint32_t>(geometry.key_len);
    base = static_cast<const unsigned char*>(view_.buf) + geometry.key_offset;
    integers = false;
    return true;
}

key_strings::~key_strings() {
    for (PyObject* ref : refs_) Py_DECREF(ref);
}

bool key_strings::assign(PyObject* iterable) {
    PyObject* iterator = over_keys(PyObject_GetIter, iterable, "an iterable of str or bytes or an integer array");
    if (iterator == nullptr) return false;
    // The hint only sizes the reservations, so a wrong one does no harm to the result; a negative
    // one means an exception is set.
    const Py_ssize_t hint = PyObject_LengthHint(iterable, 0);
    bool ok = hint >= 0;
    try {
        if (ok) {
            refs_.reserve(static_cast<size_t>(hint));
            data.reserve(static_cast<size_t>(hint));
            sizes.reserve(static_cast<size_t>(hint));
        }
        while (ok) {
            PyObject* key = PyIter_Next(iterator);
            // A null key means either the end or an exception raised by the iterator.
            if (key == nullptr) {
                ok = !PyErr_Occurred();
                break;
            }
            // The reference is stored before the key is examined, so the destructor releases it
            // even when append() refuses it.
            refs_.push_back(key);
            ok = append(key);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ok = false;
    }
    Py_DECREF(iterator);
    return ok;
}

bool key_strings::append(PyObject* key) {
    const size_t index = data.size();
    const bool is_str = PyUnicode_Check(key);
    if (!is_str && !PyBytes_Check(key)) {
        PyErr_Format(PyExc_TypeError, "key %zu is %.200s: keys are all str or all bytes, or an integer array", index,
                     Py_TYPE(key)->tp_name);
        return false;
    }
    // Key 0 settles the kind that every later key must match.
    if (index == 0) are_str = is_str;
    if (is_str != are_str) {
        PyErr_Format(PyExc_TypeError, "key %zu is %s but key 0 is %s: keys are all str or all bytes", index,
                     is_str ? "str" : "bytes", are_str ? "str" : "bytes");
        return false;
    }
    // index equals the number of keys already held, so this refuses the key after the last one
    // allowed.
    if (index == UINT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "a function holds at most 2**32 - 1 keys");
        return false;
    }
    Py_ssize_t size;
    const char* bytes;
    if (is_str) {
        // The pointer stays good because refs_ keeps the str, and with it the cached UTF-8, alive.
        bytes = PyUnicode_AsUTF8AndSize(key, &size);
        if (bytes == nullptr) return false;
    } else {
        bytes = PyBytes_AS_STRING(key);
        size = PyBytes_GET_SIZE(key);
    }
    if (size > max_key_bytes) {
        PyErr_Format(PyExc_ValueError, "key %zu is longer than 2**32 - 1 bytes", index);
        return false;
    }
    data.push_back(bytes);
    sizes.push_back(static_cast<uint32_t>(size));
    return true;
}

}  // namespace vesk_python
