// SPDX-License-Identifier: MIT
#include "saved_map.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "image_file.h"
#include "vesk_hash_map_view.h"

namespace vesk_python {
namespace {

template <class T>
struct type_is {
    using type = T;
};

template <class... T>
struct type_list {};

// The C++ types a saved map's keys and values may have here, each read as a Python int.
using integer_types = type_list<std::uint64_t, std::int64_t, std::uint32_t, std::int32_t>;

template <class T>
constexpr const char* type_name() {
    if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
}

// How a C++ type of a saved map's keys or values meets Python: key() reads a lookup's key, as
// the view's find() takes it, and object() makes the Python object of a key or value read.
template <class T>
struct python_codec {
    static_assert(std::is_integral_v<T>, "python_codec: an integer type, or a specialization");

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

    static PyObject* object(T value) {
        if constexpr (std::is_unsigned_v<T>) {
            return PyLong_FromUnsignedLongLong(value);
        } else {
            return PyLong_FromLongLong(value);
        }
    }
};

// Sets the new references *key and *value (where asked for) to pair's; false with an
// exception set, nothing left set.
template <class Key, class Data, class Pair>
bool pair_objects(const Pair& pair, PyObject** key, PyObject** value) {
    PyObject* k = key != nullptr ? python_codec<Key>::object(pair.first) : nullptr;
    if (key != nullptr && k == nullptr) return false;
    PyObject* v = value != nullptr ? python_codec<Data>::object(pair.second) : nullptr;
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
    explicit view_cursor(const View& view) : at_(view.begin()), end_(view.end()) {}

    int next(PyObject** key, PyObject** value) override {
        return guarded([&] {
            if (at_ == end_) return 0;
            const auto pair = *at_;
            ++at_;
            return pair_objects<Key, Data>(pair, key, value) ? 1 : -1;
        });
    }

  private:
    typename View::const_iterator at_;
    typename View::const_iterator end_;
};

// What the view's find() takes for a Key.
template <class Key>
struct lookup {
    using type = Key;
};

template <class Key, class Data>
class view_map final : public saved_map {
    using view_type = vesk_hash_map_view<Key, Data>;

  public:
    // Reads the map in file, which it unmaps when destroyed; throws what the view's
    // constructor throws, file then still the caller's to unmap.
    view_map(mapped_file file) : file_(file), view_(file.data, file.size) {}
    ~view_map() override { unmap_file(&file_); }

    std::size_t size() const noexcept override { return view_.size(); }

    int find(PyObject* key, PyObject** value) const override {
        typename lookup<Key>::type k;
        const int usable = python_codec<Key>::key(key, &k);
        if (usable <= 0) return usable;
        return guarded([&] {
            const auto it = view_.find(k);
            if (it == view_.end()) return 0;
            *value = python_codec<Data>::object((*it).second);
            return *value != nullptr ? 1 : -1;
        });
    }

    std::unique_ptr<saved_map_cursor> pairs() const override {
        return std::make_unique<view_cursor<Key, Data, view_type>>(view_);
    }

    const char* key_kind() const noexcept override { return type_name<Key>(); }
    const char* value_kind() const noexcept override { return type_name<Data>(); }

  private:
    mapped_file file_;
    view_type view_;
};

// Calls f(type_is<T>{}) for the T of types whose stream tag is tag; false when none has it.
template <class F, class... T>
bool with_type(std::uint32_t tag, type_list<T...>, F&& f) {
    return ((tag == vesk_detail::stream_type_tag<T>() ? (f(type_is<T>{}), true) : false) || ...);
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

const char supported_types[] = "keys and values of int32, uint32, int64 or uint64";

}  // namespace

std::unique_ptr<saved_map> open_saved_map(PyObject* path) {
    mapped_file file;
    if (!map_file(path, "a saved map", &file)) return nullptr;
    vesk_detail::stream_header h;
    if (file.size < sizeof h || std::memcmp(file.data, vesk_detail::stream_magic, sizeof h.magic) != 0) {
        unmap_file(&file);
        PyErr_Format(PyExc_ValueError, "%R is not a saved map", path);
        return nullptr;
    }
    std::memcpy(&h, file.data, sizeof h);
    std::unique_ptr<saved_map> map;
    try {
        with_type(h.key_tag, integer_types{}, [&](auto key) {
            with_type(h.mapped_tag, integer_types{}, [&](auto value) {
                using view = view_map<typename decltype(key)::type, typename decltype(value)::type>;
                map = std::make_unique<view>(file);
            });
        });
    } catch (const vesk_stream_error& e) {
        unmap_file(&file);
        PyErr_Format(PyExc_ValueError, "%R is not a saved map this module can read: %s", path, e.what());
        return nullptr;
    } catch (const std::bad_alloc&) {
        unmap_file(&file);
        PyErr_NoMemory();
        return nullptr;
    }
    if (map == nullptr) {
        unmap_file(&file);
        PyErr_Format(PyExc_ValueError,
                     "%R holds keys of %s and values of %s, which vesk.MapView does not read: it "
                     "reads %s",
                     path, describe_tag(h.key_tag).c_str(), describe_tag(h.mapped_tag).c_str(), supported_types);
    }
    return map;
}

}  // namespace vesk_python
