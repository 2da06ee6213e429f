// SPDX-License-Identifier: MIT
// vesk_hash_map_stream.h: writing a vesk_hash_map to a std::ostream and reading it back,
// pairs and function together, so that a reader answers lookups without building anything.
//
// The stream, in the writer's byte order (a reader of the other order refuses it):
//
//   header   64 bytes: magic "VESKHMAP", version, byte order, a type tag of the key and of
//            the mapped type, the pair count, the byte lengths of the function's image and of
//            the pairs, and a checksum of these first 56 bytes
//   image    the function, as vesk_serialize() writes it (docs/image.md); none for no pairs
//   pairs    in the function's order; each a byte key's bytes or, for a string key, its
//            character count (32 bits) and characters; then the mapped value's bytes
//   trailer  8 bytes: a checksum of everything before it
//
// Keys and mapped values are written as their bytes, so both must be trivially copyable and
// hold no address (a string key's characters too): a pointer, a std::string or
// std::string_view mapped value, a std::basic_string_view key (whose text the map does not
// own) would mean nothing to another process, and are refused at compile time with one
// message. A bool, or an array of them, must read back as 0 or 1, and a stream that holds
// another byte there is refused. An enum is read back as its bytes, whatever enumerators it
// declares: give it a fixed underlying type (an enum class has one), so that every value read
// is one of its values, and check the ones that matter; a struct's bool members are not
// checked either.
#ifndef VESK_HASH_MAP_STREAM_H
#define VESK_HASH_MAP_STREAM_H

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <istream>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "vesk_hash_map.h"

// Thrown by vesk_load() for a stream it cannot read a map from: a read error or end of
// stream, a stream that is not a map's, another format version or byte order, another key or
// mapped type, a wrong checksum, lengths that cannot be a map's, a damaged function, or a bool
// byte other than 0 and 1; and by vesk_hash_map_view for bytes it cannot read. The text
// begins with the function that threw it.
class vesk_stream_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace vesk_detail {

inline constexpr unsigned char stream_magic[8] = {'V', 'E', 'S', 'K', 'H', 'M', 'A', 'P'};
inline constexpr std::uint32_t stream_version = 1;
inline constexpr std::uint32_t stream_byte_order = 0x01020304;
inline constexpr std::size_t stream_header_bytes = 64;

// Whether a map of Key to Data can be written to a stream and read back, each refusal with
// its one message. Called where the stream's public functions begin, which go no further when
// it is false, so that the message is the only error a user sees.
template <class Key, class Data>
constexpr bool check_stream_types() {
    constexpr bool key_ok = is_byte_key<Key> || is_basic_string<Key>::value;
    constexpr bool data_ok = is_byte_value<Data> && sizeof(Data) < (std::size_t{1} << 24);
    static_assert(key_ok,
                  "vesk_save/vesk_load: Key must be a byte key or a std::basic_string, which the map owns: a "
                  "std::basic_string_view key's text belongs to the caller and cannot be read back");
    static_assert(data_ok,
                  "vesk_save/vesk_load: Data must be trivially copyable and hold no address (no pointer, "
                  "std::string, std::string_view, std::span or smart pointer), smaller than 16 MiB, since the "
                  "stream writes its bytes; use a fixed-size type such as an integer or a std::array<char, N>");
    return key_ok && data_ok;
}

// What a stream records of a byte type: its kind and its size, so that a map of int32_t
// refuses a stream of uint32_t or of float as firmly as one of uint64_t.
template <class T>
constexpr std::uint32_t stream_type_tag() {
    const std::uint32_t kind = std::is_same_v<T, bool>       ? 1
                               : std::is_enum_v<T>           ? 2
                               : std::is_floating_point_v<T> ? 3
                               : std::is_signed_v<T>         ? 4
                               : std::is_integral_v<T>       ? 5
                                                             : 6;
    return (kind << 24) | static_cast<std::uint32_t>(sizeof(T));
}

// A key's tag: a string key records its character size.
template <class Key>
constexpr std::uint32_t stream_key_tag() {
    if constexpr (is_string_key<Key>) {
        return 0x07000000u | sizeof(typename Key::value_type);
    } else {
        return stream_type_tag<Key>();
    }
}

// Throws vesk_stream_error with the text "who: what".
[[noreturn]] inline void throw_stream_error(const char* who, const char* what) {
    throw vesk_stream_error(std::string(who) + ": " + what);
}

// The bools of a byte type, as a count of bool elements (a bool, or arrays of them) filling
// the whole object, or 0 when it holds no bool the stream can see.
template <class T>
struct bool_bytes : std::integral_constant<std::size_t, std::is_same_v<T, bool> ? 1 : 0> {};
template <class T, std::size_t N>
struct bool_bytes<T[N]> : std::integral_constant<std::size_t, N * bool_bytes<T>::value> {};
template <class T, std::size_t N>
struct bool_bytes<std::array<T, N>>
    : std::integral_constant<std::size_t, sizeof(std::array<T, N>) == N * sizeof(T) ? N * bool_bytes<T>::value : 0> {};

// The T whose bytes are at bytes. A bool holds 0 or 1 and nothing else, and reading any other
// byte as one is undefined, so such a byte ends the read with vesk_stream_error, its text
// begun by who; every byte pattern of the other byte types is a value of them.
template <class T>
T value_from_bytes(const unsigned char* bytes, const char* who) {
    static_assert(sizeof(bool) == 1, "vesk_hash_map streams: a bool must be one byte");
    if constexpr (bool_bytes<T>::value != 0) {
        for (std::size_t i = 0; i < bool_bytes<T>::value; ++i) {
            if (bytes[i] > 1) throw_stream_error(who, "a bool byte other than 0 or 1");
        }
    }
    T v;
    std::memcpy(std::addressof(v), bytes, sizeof v);
    return v;
}

// The pair in a fixed-size record: the key's bytes, then the mapped value's, read as
// value_from_bytes() reads them. vesk_load() and the view decode records with it.
template <class Key, class Data>
std::pair<Key, Data> record_pair(const unsigned char* record, const char* who) {
    return {value_from_bytes<Key>(record, who), value_from_bytes<Data>(record + sizeof(Key), who)};
}

// Releases a function that a stream's image opened.
struct function_deleter {
    void operator()(vesk_t* f) const noexcept { vesk_destroy(f); }
};

// A checksum of a byte stream fed in pieces of any size: four lanes over 8-byte words, each
// step a bijection of its lane, so a change confined to one word is always detected.
class stream_checksum {
  public:
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes_ += size;
        while (size != 0) {
            if (filled_ == 0 && size >= sizeof block_) {
                mix_block(p);
                p += sizeof block_;
                size -= sizeof block_;
                continue;
            }
            const std::size_t take = std::min(size, sizeof block_ - filled_);
            std::memcpy(block_ + filled_, p, take);
            filled_ += take;
            p += take;
            size -= take;
            if (filled_ == sizeof block_) {
                mix_block(block_);
                filled_ = 0;
            }
        }
    }

    std::uint64_t value() const {
        stream_checksum last = *this;
        std::memset(last.block_ + last.filled_, 0, sizeof block_ - last.filled_);
        last.mix_block(last.block_);
        std::uint64_t h = bytes_ * 0x9e3779b97f4a7c15ULL;
        for (const std::uint64_t lane : last.lane_) h = (h ^ lane) * 0xff51afd7ed558ccdULL, h ^= h >> 33;
        return h;
    }

  private:
    void mix_block(const unsigned char* p) {
        for (std::uint64_t& lane : lane_) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            p += sizeof w;
            lane = (lane ^ w) * 0xc4ceb9fe1a85ec53ULL;
            lane ^= lane >> 31;
        }
    }

    std::uint64_t lane_[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                              0x082efa98ec4e6c89ULL};
    unsigned char block_[32] = {};
    std::size_t filled_ = 0;
    std::uint64_t bytes_ = 0;
};

// Buffered writing to an ostream, with the checksum of everything written.
class stream_writer {
  public:
    explicit stream_writer(std::ostream& out) : out_(out), buffer_(std::size_t{1} << 16) {}

    void put(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (size != 0) {
            if (used_ == buffer_.size()) flush();
            const std::size_t take = std::min(size, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, p, take);
            used_ += take;
            p += take;
            size -= take;
        }
    }
    template <class T>
    void put_value(const T& v) {
        put(std::addressof(v), sizeof v);
    }
    void flush() {
        sum_.add(buffer_.data(), used_);
        out_.write(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::streamsize>(used_));
        used_ = 0;
    }
    // Writes the checksum of everything so far, then flushes the stream.
    void finish() {
        flush();
        const std::uint64_t sum = sum_.value();
        out_.write(reinterpret_cast<const char*>(&sum), sizeof sum);
        out_.flush();
        if (!out_) throw std::ios_base::failure("vesk_save: the stream refused the map's bytes");
    }

  private:
    std::ostream& out_;
    std::vector<unsigned char> buffer_;
    std::size_t used_ = 0;
    stream_checksum sum_;
};

// Buffered reading from an istream, with the checksum of everything read. Never reads past
// the bytes allowed, so the stream is left just after the map.
class stream_reader {
  public:
    stream_reader(std::istream& in, std::size_t allowed) : in_(in), buffer_(std::size_t{1} << 16), allowed_(allowed) {}

    // Allows bytes more to be read.
    void allow(std::size_t bytes) { allowed_ += bytes; }

    // The bytes still to be taken that the stream holds, those buffered included, when it can
    // seek to tell (a file or a string stream can, a pipe cannot); SIZE_MAX otherwise. Leaves
    // the stream where it was.
    std::size_t bytes_left() const {
        std::streambuf* const buffer = in_.rdbuf();
        if (buffer == nullptr) return SIZE_MAX;
        try {
            const std::streampos here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
            if (here == std::streampos(-1)) return SIZE_MAX;
            const std::streampos end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
            if (buffer->pubseekpos(here, std::ios::in) != here || end == std::streampos(-1) || end < here) {
                return SIZE_MAX;
            }
            const auto unread = static_cast<std::uint64_t>(end - here);
            return static_cast<std::size_t>(std::min<std::uint64_t>(unread, SIZE_MAX - (end_ - next_))) +
                   (end_ - next_);
        } catch (...) {
            return SIZE_MAX;
        }
    }

    void take(void* data, std::size_t size) {
        auto* p = static_cast<unsigned char*>(data);
        while (size != 0) {
            if (next_ == end_) refill();
            const std::size_t step = std::min(size, end_ - next_);
            std::memcpy(p, buffer_.data() + next_, step);
            next_ += step;
            p += step;
            size -= step;
        }
    }
    template <class T>
    T take_value() {
        T v;
        take(std::addressof(v), sizeof v);
        return v;
    }
    // The checksum of the bytes taken so far.
    std::uint64_t checksum() const {
        stream_checksum sum = sum_;
        sum.add(buffer_.data(), next_);
        return sum.value();
    }

  private:
    // Reads the next bytes the map still needs, a buffer's worth at most. A stream that ends
    // or fails first ends the load with vesk_stream_error, whether it says so through its state
    // or, as its exceptions() may ask, by throwing std::ios_base::failure.
    void refill() {
        sum_.add(buffer_.data(), end_);
        next_ = end_ = 0;
        const std::size_t want = std::min(buffer_.size(), allowed_);
        try {
            if (want != 0) in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(want));
        } catch (const std::ios_base::failure&) {
            throw_cut_short();
        }
        end_ = want == 0 ? 0 : static_cast<std::size_t>(in_.gcount());
        allowed_ -= end_;
        if (end_ == 0) throw_cut_short();
    }

    [[noreturn]] static void throw_cut_short() {
        throw vesk_stream_error("vesk_load: the stream ended or failed before the map did");
    }

    std::istream& in_;
    std::vector<unsigned char> buffer_;
    std::size_t next_ = 0, end_ = 0;
    std::size_t allowed_;
    stream_checksum sum_;
};

struct stream_header {
    unsigned char magic[8];
    std::uint32_t version;
    std::uint32_t byte_order;
    std::uint32_t key_tag;
    std::uint32_t mapped_tag;
    std::uint64_t count;
    std::uint64_t image_bytes;
    std::uint64_t pair_bytes;
    std::uint64_t zero;
    std::uint64_t header_checksum;  // of the 56 bytes before it
};
static_assert(sizeof(stream_header) == stream_header_bytes, "stream_header must have the same layout everywhere");

inline std::uint64_t header_checksum(const stream_header& h) {
    stream_checksum sum;
    sum.add(&h, offsetof(stream_header, header_checksum));
    return sum.value();
}

// The bytes of a pair's record that do not depend on its key's length.
template <class Key, class Mapped>
constexpr std::size_t smallest_record() {
    if constexpr (is_string_key<Key>) {
        return sizeof(std::uint32_t) + sizeof(Mapped);
    } else {
        return sizeof(Key) + sizeof(Mapped);
    }
}

// Checks all that the header of a stream of Key -> Mapped pairs says, before anything is
// allocated from it, and returns the bytes that follow the header, trailer included: every
// sum of lengths is checked in 64 bits before it is made, and it must make a size, and the
// pairs their fixed part each. Throws vesk_stream_error, its text begun by who.
template <class Key, class Mapped>
std::size_t check_stream_header(const char* who, const stream_header& h, std::size_t max_pairs) {
    if (std::memcmp(h.magic, stream_magic, sizeof stream_magic) != 0 || h.header_checksum != header_checksum(h) ||
        h.zero != 0) {
        throw_stream_error(who, "not a map's stream, or a damaged one");
    }
    if (h.version != stream_version || h.byte_order != stream_byte_order) {
        throw_stream_error(who, "another format version or byte order");
    }
    if (h.key_tag != stream_key_tag<Key>() || h.mapped_tag != stream_type_tag<Mapped>()) {
        throw_stream_error(who, "a map with another key or mapped type");
    }
    constexpr std::uint64_t most = SIZE_MAX;
    const std::uint64_t trailer = sizeof(std::uint64_t);
    const bool lengths_fit = h.image_bytes <= most - trailer && h.pair_bytes <= most - trailer - h.image_bytes;
    if (h.count > max_pairs || (h.count == 0) != (h.image_bytes == 0) || !lengths_fit ||
        h.pair_bytes / smallest_record<Key, Mapped>() < h.count) {
        throw_stream_error(who, "counts that cannot be a map's");
    }
    return static_cast<std::size_t>(h.image_bytes + h.pair_bytes + trailer);
}

// Reads size bytes into into, a vector of words or a string, which grows a chunk at a time as
// the bytes arrive: a length that claims more than its stream holds costs no more memory than
// the stream does before the stream runs out. Throws vesk_stream_error, or std::bad_alloc.
template <class Elements>
void take_growing(stream_reader& reader, Elements& into, std::size_t size) {
    constexpr std::size_t element = sizeof(typename Elements::value_type);
    constexpr std::size_t chunk = std::size_t{1} << 20;
    static_assert(chunk % element == 0, "take_growing: a chunk must hold whole elements");
    for (std::size_t done = 0; done < size;) {
        const std::size_t step = std::min(chunk, size - done);
        into.resize((done + step + element - 1) / element);
        reader.take(reinterpret_cast<unsigned char*>(&into[0]) + done, step);
        done += step;
    }
}

// Opens the function of a stream whose header h was checked, from its image at image, with
// vesk_deserialize()'s flags. Throws vesk_stream_error, its text begun by who, or
// std::bad_alloc.
inline vesk_t* open_stream_function(const char* who, const void* image, const stream_header& h, unsigned flags) {
    vesk_t* const f = vesk_deserialize(image, static_cast<std::size_t>(h.image_bytes), flags);
    if (f == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        throw_stream_error(who, "the function is damaged");
    }
    if (vesk_size(f) != h.count) {
        vesk_destroy(f);
        throw_stream_error(who, "a function over another number of pairs");
    }
    return f;
}

}  // namespace vesk_detail

// Writes and reads a map's state through its core; use vesk_save() and vesk_load().
struct vesk_hash_map_stream {
    template <class Map>
    static void save(const Map& map, std::ostream& out) {
        if (map.core().packed()) {
            write(map, out);
        } else {
            // Pairs found through the slack table have no function position to be written at;
            // a packed copy gives every pair one, and leaves the map as it is.
            Map packed(map);
            if (!packed.core().packed()) throw_build_failure();
            write(packed, out);
        }
    }

    template <class Map>
    static void load(Map& map, std::istream& in) {
        using namespace vesk_detail;
        using key_type = typename Map::key_type;
        using mapped_type = typename Map::mapped_type;
        stream_reader reader(in, sizeof(stream_header));
        stream_header h;
        reader.take(&h, sizeof h);
        Map fresh(map.get_allocator());
        reader.allow(check_stream_header<key_type, mapped_type>(load_name, h, fresh.max_size()));
        std::unique_ptr<vesk_t, function_deleter> function;
        if (h.count != 0) {
            std::vector<std::uint64_t> image;
            take_growing(reader, image, static_cast<std::size_t>(h.image_bytes));
            function.reset(open_stream_function(load_name, image.data(), h, 0));
        }
        typename Map::core_type::values_type values(map.get_allocator());
        read_pairs<Map>(reader, static_cast<std::size_t>(h.count), static_cast<std::size_t>(h.pair_bytes), values);
        const std::uint64_t expected = reader.checksum();
        if (reader.take_value<std::uint64_t>() != expected) {
            throw_stream_error(load_name, "a checksum that does not match its bytes");
        }
        // The checksums catch damage, not a stream made to pass them: a pair away from its
        // key's position would be found by no lookup, and could then be inserted twice. The
        // stream holds no fingerprints, whatever the map's type: a map that keeps them
        // computes them from its own hasher, so one stream serves maps of either choice.
        fresh.set_build_threads(map.build_threads());
        if (!fresh.core().adopt(function.release(), std::move(values), map.core().hash(), map.core().equal())) {
            throw_stream_error(load_name, "a pair that is not at its key's position");
        }
        map.swap(fresh);
    }

  private:
    static constexpr const char* load_name = "vesk_load";

    [[noreturn]] static void throw_build_failure() {
        throw std::runtime_error("vesk_save: the perfect-hash library could not build a function");
    }

    template <class Map>
    static void write(const Map& map, std::ostream& out) {
        using namespace vesk_detail;
        stream_header h{};
        std::memcpy(h.magic, stream_magic, sizeof stream_magic);
        h.version = stream_version;
        h.byte_order = stream_byte_order;
        h.key_tag = stream_key_tag<typename Map::key_type>();
        h.mapped_tag = stream_type_tag<typename Map::mapped_type>();
        const auto& values = map.core().values();
        const vesk_t* const function = map.core().function();
        h.count = values.size();
        std::vector<unsigned char> image(values.empty() ? 0 : vesk_serialized_size(function));
        if (!image.empty()) vesk_serialize(function, image.data(), image.size());
        h.image_bytes = image.size();
        for (const auto& pair : values) h.pair_bytes += record_bytes(pair);
        h.header_checksum = header_checksum(h);
        stream_writer writer(out);
        writer.put_value(h);
        writer.put(image.data(), image.size());
        for (const auto& pair : values) {
            write_key(writer, pair.first);
            writer.put_value(pair.second);
        }
        writer.finish();
    }

    template <class Pair>
    static std::uint64_t record_bytes(const Pair& pair) {
        using key_type = typename Pair::first_type;
        if constexpr (vesk_detail::is_string_key<key_type>) {
            return sizeof(std::uint32_t) + pair.first.size() * sizeof(typename key_type::value_type) +
                   sizeof(pair.second);
        } else {
            return sizeof(key_type) + sizeof(pair.second);
        }
    }

    template <class Key>
    static void write_key(vesk_detail::stream_writer& writer, const Key& key) {
        if constexpr (vesk_detail::is_string_key<Key>) {
            // The map refuses keys of more than UINT32_MAX bytes, so the count fits.
            writer.put_value(static_cast<std::uint32_t>(key.size()));
            writer.put(key.data(), key.size() * sizeof(typename Key::value_type));
        } else {
            writer.put_value(key);
        }
    }

    // Makes room in values, which will hold count pairs, for needed of them, before their bytes
    // are taken. The first room is for as many pairs as the stream can still hold: all of them, in one array advised
    // before it is filled, when the stream holds what its header says; a few MiB's worth when the stream cannot tell.
    // After that the array doubles, never past count, each new one advised before the pairs move in: a count that
    // claims more pairs than the stream holds costs no more memory than the stream does before the stream runs out.
    template <class Map>
    static void make_room(vesk_detail::stream_reader& reader, typename Map::core_type::values_type& values,
                          std::size_t needed, std::size_t count) {
        if (values.capacity() < needed) grow<Map>(reader, values, needed, count);
    }

    // Kept out of line, so that the loops that read the pairs stay as small as they were.
    template <class Map>
    [[gnu::noinline]] static void grow(vesk_detail::stream_reader& reader, typename Map::core_type::values_type& values,
                                       std::size_t needed, std::size_t count) {
        using key_type = typename Map::key_type;
        using mapped_type = typename Map::mapped_type;
        std::size_t room;
        if (values.capacity() == 0) {
            constexpr std::size_t few_mib = (std::size_t{4} << 20) / sizeof(typename Map::value_type);
            room = std::max(few_mib, reader.bytes_left() / vesk_detail::smallest_record<key_type, mapped_type>());
        } else {
            room = values.capacity() > count / 2 ? count : 2 * values.capacity();
        }
        typename Map::core_type::values_type bigger(values.get_allocator());
        Map::core_type::reserve_pairs(bigger, std::min(count, std::max(needed, room)));
        bigger.insert(bigger.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
        values.swap(bigger);
    }

    // Reads count pairs of pair_bytes bytes in all into values; a string's length is checked
    // against what is left, and its characters are allocated as they arrive.
    template <class Map>
    static void read_pairs(vesk_detail::stream_reader& reader, std::size_t count, std::size_t pair_bytes,
                           typename Map::core_type::values_type& values) {
        using key_type = typename Map::key_type;
        using mapped_type = typename Map::mapped_type;
        using vesk_detail::value_from_bytes;
        const auto overrun = [] { vesk_detail::throw_stream_error(load_name, "pairs that overrun their length"); };
        if constexpr (vesk_detail::is_string_key<key_type>) {
            using char_type = typename key_type::value_type;
            constexpr std::size_t fixed = sizeof(std::uint32_t) + sizeof(mapped_type);
            std::size_t left = pair_bytes;
            for (std::size_t i = 0; i < count; ++i) {
                make_room<Map>(reader, values, i + 1, count);
                const std::uint32_t length = reader.take_value<std::uint32_t>();
                if (left < fixed || (left - fixed) / sizeof(char_type) < length) overrun();
                left -= fixed + std::size_t{length} * sizeof(char_type);
                key_type key;
                vesk_detail::take_growing(reader, key, std::size_t{length} * sizeof(char_type));
                unsigned char mapped[sizeof(mapped_type)];
                reader.take(mapped, sizeof mapped);
                values.emplace_back(std::move(key), value_from_bytes<mapped_type>(mapped, load_name));
            }
            if (left != 0) overrun();
        } else {
            // Fixed-size records, decoded a buffer at a time so that every copy has a constant
            // size and stays inline.
            constexpr std::size_t record = sizeof(key_type) + sizeof(mapped_type);
            if (pair_bytes != count * record) overrun();
            constexpr std::size_t batch = record >= 4096 ? 1 : 4096 / record;
            unsigned char chunk[batch * record];
            for (std::size_t done = 0; done < count;) {
                const std::size_t k = std::min(batch, count - done);
                make_room<Map>(reader, values, done + k, count);
                reader.take(chunk, k * record);
                for (const unsigned char* at = chunk; at != chunk + k * record; at += record) {
                    values.push_back(vesk_detail::record_pair<key_type, mapped_type>(at, load_name));
                }
                done += k;
            }
        }
    }
};

// Writes map to out: its pairs and its function in one checksummed stream that vesk_load()
// reads back without building. O(size()) and one pass over the pairs. A map that is not
// packed (pairs inserted or erased since the last rebuild) is written as a packed copy of it
// would be: the copy costs a rebuild, and the map itself is unchanged; call pack() first to
// avoid that cost. Throws std::ios_base::failure when the stream fails, std::bad_alloc, or
// std::runtime_error when the library cannot build the copy's function.
template <class Key, class Data, class HashFcn, class EqualKey, class Alloc, class Fingerprints>
void vesk_save(const vesk_hash_map<Key, Data, HashFcn, EqualKey, Alloc, Fingerprints>& map, std::ostream& out) {
    if constexpr (vesk_detail::check_stream_types<Key, Data>()) vesk_hash_map_stream::save(map, out);
}

// Replaces map's content with the map that vesk_save() wrote to in: O(size()), a copy of the
// pairs and of the function and one query per pair, with no rebuild; the map is then packed
// and keeps its hasher, key-equal, allocator and build threads. The function is checked in
// full, the pairs by the stream's checksums, which catch damage, and by that query, which
// refuses a stream made to pass them whose pairs are not where the function puts their keys
// (a pair no lookup would find, a key stored twice). A map with vesk_pair_fingerprints
// computes its fingerprints anew, one hash per pair: the stream is the same for either
// choice, so a map saved with fingerprints loads into one without, and the other way round.
// Reads the stream up to the map's last byte.
// Throws vesk_stream_error for a stream it cannot read a map from (read error or early end,
// another format or type, damage), or std::bad_alloc; map is then unchanged.
template <class Key, class Data, class HashFcn, class EqualKey, class Alloc, class Fingerprints>
void vesk_load(vesk_hash_map<Key, Data, HashFcn, EqualKey, Alloc, Fingerprints>& map, std::istream& in) {
    if constexpr (vesk_detail::check_stream_types<Key, Data>()) vesk_hash_map_stream::load(map, in);
}

#endif  // VESK_HASH_MAP_STREAM_H
