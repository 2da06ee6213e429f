// SPDX-License-Identifier: MIT
#include "saved_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "errors.h"
#include "vesk_hash_map_view.h"

namespace vesk_python {
namespace {

template <class T>
struct type_is {
    using type = T;
};

template <class... T>
struct type_list {};

// The C++ types a saved map's keys and values may have here: integers, read as int, and
// std::string, read as str (UTF-8) or, for values when asked, as bytes.
using map_types = type_list<std::uint64_t, std::int64_t, std::uint32_t, std::int32_t, std::string>;
const char supported_types[] = "keys and values of int32, uint32, int64, uint64 or std::string";

template <class T>
constexpr const char* type_name() {
    if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    if constexpr (std::is_same_v<T, std::string>) return "std::string";
}

// How a C++ type of a saved map's keys or values meets Python: key() reads a lookup's key as
// the view's find() takes it, and object() makes the Python object of a key or value read.
template <class T>
struct python_codec {
    static_assert(std::is_integral_v<T>, "python_codec: an integer type, or a specialization");
    using lookup_type = T;

    // 1 with *out set, 0 when no T has key's value (so no pair has it as key), -1 with
    // TypeError set for a key that is not an int.
    static int key(PyObject* key, T* out) {
        if (!PyLong_Check(key)) {
            PyErr_Format(PyExc_TypeError, "this map's keys are int (saved as %s), not %.200s", type_name<T>(),
                         Py_TYPE(key)->tp_name);
            return -1;
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (value == -1 && PyErr_Occurred()) return -1;
        if (overflow > 0 && std::is_same_v<T, std::uint64_t>) {
            const unsigned long long wide = PyLong_AsUnsignedLongLong(key);
            if (PyErr_Occurred()) {  // past 2**64 - 1
                PyErr_Clear();
                return 0;
            }
            *out = static_cast<T>(wide);
            return 1;
        }
        if (overflow != 0) return 0;
        if constexpr (std::is_unsigned_v<T>) {
            if (value < 0 || static_cast<unsigned long long>(value) > std::numeric_limits<T>::max()) return 0;
        } else {
            if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return 0;
        }
        *out = static_cast<T>(value);
        return 1;
    }

    static PyObject* object(T value, bool) {
        if constexpr (std::is_unsigned_v<T>) {
            return PyLong_FromUnsignedLongLong(value);
        } else {
            return PyLong_FromLongLong(value);
        }
    }
};

// A std::string is text in UTF-8: a str. As a value, when the view was opened with
// bytes_values, its bytes as they are.
template <>
struct python_codec<std::string> {
    using lookup_type = std::string_view;

    // As for integers; a str that has no UTF-8 form (a lone surrogate) is no key of the map.
    static int key(PyObject* key, std::string_view* out) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "this map's keys are str (saved as std::string), not %.200s",
                         Py_TYPE(key)->tp_name);
            return -1;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();
            return 0;
        }
        *out = std::string_view(text, static_cast<std::size_t>(size));
        return 1;
    }

    // UnicodeDecodeError (a ValueError) for a str whose bytes are not UTF-8.
    static PyObject* object(std::string_view text, bool as_bytes) {
        const auto size = static_cast<Py_ssize_t>(text.size());
        return as_bytes ? PyBytes_FromStringAndSize(text.data(), size)
                        : PyUnicode_DecodeUTF8(text.data(), size, nullptr);
    }
};

// Sets the new references *key and *value (where asked for) to pair's; false with an
// exception set, nothing left set. Keys are never read as bytes.
template <class Key, class Data, class Pair>
bool pair_objects(const Pair& pair, bool bytes_values, PyObject** key, PyObject** value) {
    PyObject* k = key != nullptr ? python_codec<Key>::object(pair.first, false) : nullptr;
    if (key != nullptr && k == nullptr) return false;
    PyObject* v = value != nullptr ? python_codec<Data>::object(pair.second, bytes_values) : nullptr;
    if (value != nullptr && v == nullptr) {
        Py_XDECREF(k);
        return false;
    }
    if (key != nullptr) *key = k;
    if (value != nullptr) *value = v;
    return true;
}

// read(), a read of a view's bytes returning 1, 0 or -1 as saved_map's calls do, with the C++
// exception it may throw for bytes it cannot read turned into the Python one.
template <class Read>
int guarded(Read&& read) noexcept {
    try {
        return read();
    } catch (const vesk_stream_error& e) {
        PyErr_Format(PyExc_ValueError, "the saved map is damaged: %s", e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return -1;
}

template <class Key, class Data, class View>
class view_cursor final : public saved_map_cursor {
  public:
    view_cursor(const View& view, bool bytes_values)
        : at_(view.begin()), end_(view.end()), bytes_values_(bytes_values) {}

    int next(PyObject** key, PyObject** value) override {
        return guarded([&] {
            if (at_ == end_) return 0;
            const auto pair = *at_;
            ++at_;
            return pair_objects<Key, Data>(pair, bytes_values_, key, value) ? 1 : -1;
        });
    }

  private:
    typename View::const_iterator at_;
    typename View::const_iterator end_;
    bool bytes_values_;
};

template <class Key, class Data, class Fingerprints>
class view_map final : public saved_map {
    using view_type = vesk_hash_map_view<Key, Data, Fingerprints>;

  public:
    // Opens the file at path; throws what the view's constructor throws.
    view_map(const char* path, bool bytes_values) : view_(path), bytes_values_(bytes_values) {}

    std::size_t size() const noexcept override { return view_.size(); }

    int find(PyObject* key, PyObject** value) const override {
        typename python_codec<Key>::lookup_type k;
        const int usable = python_codec<Key>::key(key, &k);
        if (usable <= 0) return usable;
        return guarded([&] {
            const auto it = view_.find(k);
            if (it == view_.end()) return 0;
            *value = python_codec<Data>::object(it->second, bytes_values_);
            return *value != nullptr ? 1 : -1;
        });
    }

    std::unique_ptr<saved_map_cursor> pairs() const override {
        return std::make_unique<view_cursor<Key, Data, view_type>>(view_, bytes_values_);
    }

    const char* key_kind() const noexcept override { return type_name<Key>(); }
    const char* value_kind() const noexcept override {
        return std::is_same_v<Data, std::string> && bytes_values_ ? "std::string (as bytes)" : type_name<Data>();
    }

  private:
    view_type view_;
    bool bytes_values_;
};

// Calls f(type_is<T>{}) for the T of types whose stream tag is tag; false when none has it.
template <class F, class... T>
bool with_type(std::uint32_t tag, type_list<T...>, F&& f) {
    return ((tag == vesk_stream_tag<T>() ? (f(type_is<T>{}), true) : false) || ...);
}

// What a stream's type tag says of a C++ type, for a map no view here reads.
std::string describe_tag(std::uint32_t tag) {
    const unsigned size = tag & 0xffffffu;
    const std::string bits = std::to_string(8 * size);
    switch (tag >> 24) {
        case 1: return "bool";
        case 2: return "a " + std::to_string(size) + "-byte enum";
        case 3: return "float" + bits;
        case 4: return "int" + bits;
        case 5: return "uint" + bits;
        case 7: return "strings of " + std::to_string(size) + "-byte characters";
        default: return "a " + std::to_string(size) + "-byte type";
    }
}

// Reads a saved map's header from the file at path into out: 0, an errno (EISDIR for a
// directory, EINVAL for another file that is not a regular one), or -1 when the file is
// shorter than a header, holding *got bytes.
int read_header(const char* path, unsigned char (&out)[sizeof(vesk::detail::stream_header)], ssize_t* got) {
    // Without blocking, so that a FIFO is refused rather than waited on.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (err == 0) {
        *got = pread(fd, out, sizeof out, 0);
        if (*got < 0) err = errno;
    }
    close(fd);
    if (err != 0) return err;
    return *got == static_cast<ssize_t>(sizeof out) ? 0 : -1;
}

// The view of the map at path for the types kinds names: nullptr when no view here reads them.
// Throws what the view's constructor throws.
std::unique_ptr<saved_map> open_view(const char* path, const vesk_stream_kinds_t& kinds, bool bytes_values) {
    std::unique_ptr<saved_map> map;
    with_type(kinds.key_tag, map_types{}, [&](auto key) {
        with_type(kinds.mapped_tag, map_types{}, [&](auto value) {
            using key_type = typename decltype(key)::type;
            using mapped_type = typename decltype(value)::type;
            if (kinds.fingerprints) {
                map = std::make_unique<view_map<key_type, mapped_type, vesk_pair_fingerprints>>(path, bytes_values);
            } else {
                map = std::make_unique<view_map<key_type, mapped_type, vesk_no_fingerprints>>(path, bytes_values);
            }
        });
    });
    return map;
}

}  // namespace

std::unique_ptr<saved_map> open_saved_map(PyObject* path, bool bytes_values) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) return nullptr;
    const char* file = PyBytes_AS_STRING(encoded);
    unsigned char header[sizeof(vesk::detail::stream_header)];
    ssize_t got = 0;
    int err;
    std::unique_ptr<saved_map> map;
    std::exception_ptr failure;
    vesk_stream_kinds_t kinds{};
    Py_BEGIN_ALLOW_THREADS err = read_header(file, header, &got);
    if (err == 0) {
        try {
            kinds = vesk_stream_kinds(header, sizeof header);
            map = open_view(file, kinds, bytes_values);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    Py_END_ALLOW_THREADS Py_DECREF(encoded);
    if (err > 0) {
        raise_file_error(err, path);
        return nullptr;
    }
    if (err < 0) {
        PyErr_Format(PyExc_ValueError, got == 0 ? "%R is empty: not a saved map" : "%R is not a saved map", path);
        return nullptr;
    }
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        raise_file_error(e.code().value(), path);
        return nullptr;
    } catch (const vesk_stream_error& e) {
        if (kinds.version == 0) {
            PyErr_Format(PyExc_ValueError, "%R is not a saved map (%s)", path, e.what());
        } else {
            PyErr_Format(PyExc_ValueError, "%R is not a saved map this module can read (%s)", path, e.what());
        }
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {  // none is documented; none may reach the interpreter
        PyErr_Format(PyExc_RuntimeError, "%R: %s", path, e.what());
        return nullptr;
    }
    if (map == nullptr) {
        PyErr_Format(PyExc_ValueError,
                     "%R holds keys of %s and values of %s, which vesk.MapView does not read: it reads %s", path,
                     describe_tag(kinds.key_tag).c_str(), describe_tag(kinds.mapped_tag).c_str(), supported_types);
    }
    return map;
}

}  // namespace vesk_python
