// SPDX-License-Identifier: MIT
// vesk_hash_map_stream.h: writing a vesk_hash_map to a std::ostream and reading it back,
// pairs and function together, so that a reader answers lookups without building anything.
// The bytes are laid out as docs/stream.md describes: a checksummed header, the function's
// image, the pairs (fixed records, or an offsets array and an arena of entries when the key or
// the mapped value is a string), the fingerprints when the map keeps them, and a trailer
// checksum. vesk_save() writes version 2; vesk_load() reads versions 1 and 2.
//
// Keys and mapped values are written as their bytes, or a std::basic_string as its
// characters, so a byte type must be trivially copyable and hold no address: a pointer, a
// std::string_view, a span or a smart pointer would mean nothing to another process, and a
// std::basic_string_view key's text is not the map's; these are refused at compile time with
// one message. A bool, or an array of them, must read back as 0 or 1, and a stream that holds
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

#include "detail/stream_format.h"
#include "vesk_hash_map.h"

namespace vesk_detail {

// Whether a map of Key to Data can be written to a stream and read back, each refusal with
// its one message. Called where the stream's public functions begin, which go no further when
// it is false, so that the message is the only error a user sees.
template <class Key, class Data>
constexpr bool check_stream_types() {
    constexpr bool key_ok = is_byte_key<Key> || is_basic_string<Key>::value;
    constexpr bool data_ok =
        (is_byte_value<Data> && sizeof(Data) < (std::size_t{1} << 24)) || is_basic_string<Data>::value;
    static_assert(key_ok,
                  "vesk_save/vesk_load: Key must be a byte key or a std::basic_string, which the map owns: a "
                  "std::basic_string_view key's text belongs to the caller and cannot be read back");
    static_assert(data_ok,
                  "vesk_save/vesk_load: Data must be a std::basic_string, or trivially copyable, holding no address "
                  "and smaller than 16 MiB (no pointer, std::string_view, std::span, container or smart pointer), "
                  "since the stream writes its characters or its bytes");
    return key_ok && data_ok;
}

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
    // Takes size bytes without keeping them; whether they were all zero.
    bool skip(std::size_t size) {
        unsigned char any = 0;
        while (size != 0) {
            if (next_ == end_) refill();
            const std::size_t step = std::min(size, end_ - next_);
            for (std::size_t i = 0; i < step; ++i) any |= buffer_[next_ + i];
            next_ += step;
            size -= step;
        }
        return any == 0;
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
        const auto count = static_cast<std::size_t>(h.count);
        if (h.version == 1) {
            // check_stream_header() refuses string values in version 1.
            if constexpr (!stream_part<mapped_type>::chars) {
                read_v1_pairs<Map>(reader, count, static_cast<std::size_t>(h.pair_bytes), values);
            }
        } else {
            if (!reader.skip(static_cast<std::size_t>(padded8(h.image_bytes) - h.image_bytes))) throw_bad_padding();
            stream_sections sections;
            sections_of<key_type, mapped_type>(h, sections);
            if constexpr (variable_pairs<key_type, mapped_type>) {
                read_entries<Map>(reader, h, sections, values);
            } else {
                read_records<Map>(reader, count, values);
                const std::uint64_t records = h.count * fixed_record_bytes<key_type, mapped_type>();
                if (!reader.skip(static_cast<std::size_t>(sections.arena_at - records))) throw_bad_padding();
            }
            // The stream's fingerprints are not the map's, which come from its own hasher.
            reader.skip(static_cast<std::size_t>(sections.end - sections.fingerprints_at));
        }
        const std::uint64_t expected = reader.checksum();
        if (reader.take_value<std::uint64_t>() != expected) {
            throw_stream_error(load_name, "a checksum that does not match its bytes");
        }
        // The checksums catch damage, not a stream made to pass them: a pair away from its
        // key's position would be found by no lookup, and could then be inserted twice. A map
        // that keeps fingerprints computes them from its own hasher, so one stream serves maps
        // of either choice.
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
    [[noreturn]] static void throw_overrun() {
        vesk_detail::throw_stream_error(load_name, "pairs that overrun their length");
    }
    [[noreturn]] static void throw_bad_padding() {
        vesk_detail::throw_stream_error(load_name, "padding that is not zero");
    }

    // A string's characters or a byte value's bytes, and how many characters it holds.
    template <class T>
    static vesk_detail::key_span bytes_of(const T& v) {
        return vesk_detail::key_bytes<T>::of(v);
    }
    template <class T>
    static std::uint64_t units_of(const T& v) {
        if constexpr (vesk_detail::stream_part<T>::chars) {
            return v.size();
        } else {
            return 0;
        }
    }

    template <class Map>
    static void write(const Map& map, std::ostream& out) {
        using namespace vesk_detail;
        using key_type = typename Map::key_type;
        using mapped_type = typename Map::mapped_type;
        using format = entry_format<key_type, mapped_type>;
        constexpr bool keeps_fingerprints = Map::core_type::fingerprint_array::stored;
        stream_header h{};
        std::memcpy(h.magic, stream_magic, sizeof stream_magic);
        h.version = stream_version;
        h.byte_order = stream_byte_order;
        h.key_tag = stream_type_tag<key_type>();
        h.mapped_tag = stream_type_tag<mapped_type>();
        h.flags = keeps_fingerprints ? stream_has_fingerprints : 0;
        const auto& values = map.core().values();
        const vesk_t* const function = map.core().function();
        h.count = values.size();
        std::vector<unsigned char> image(values.empty() ? 0 : vesk_serialized_size(function));
        if (!image.empty()) vesk_serialize(function, image.data(), image.size());
        h.image_bytes = image.size();
        const std::uint64_t fingerprint_bytes = keeps_fingerprints ? padded8(h.count) : 0;
        std::uint64_t arena_used = 0;
        if constexpr (variable_pairs<key_type, mapped_type>) {
            for (const auto& pair : values) arena_used = entry_end(arena_used, pair);
            h.offset_bytes = arena_used <= UINT32_MAX ? 4 : 8;
            h.pair_bytes = padded8((h.count + 1) * h.offset_bytes) + padded8(arena_used) + fingerprint_bytes;
        } else {
            h.pair_bytes = padded8(h.count * fixed_record_bytes<key_type, mapped_type>()) + fingerprint_bytes;
        }
        h.header_checksum = header_checksum(h);
        stream_writer writer(out);
        writer.put_value(h);
        writer.put(image.data(), image.size());
        pad(writer, image.size());
        if constexpr (variable_pairs<key_type, mapped_type>) {
            std::uint64_t at = 0;
            const auto put_offset = [&](std::uint64_t offset) {
                if (h.offset_bytes == 4) {
                    writer.put_value(static_cast<std::uint32_t>(offset));
                } else {
                    writer.put_value(offset);
                }
            };
            put_offset(0);
            for (const auto& pair : values) put_offset(at = entry_end(at, pair));
            pad(writer, (h.count + 1) * h.offset_bytes);
            at = 0;
            for (const auto& pair : values) {
                const std::uint64_t start = aligned_up(at, format::entry_alignment);
                const auto places = format::place(start, units_of(pair.first), units_of(pair.second));
                unsigned char zeros[8] = {};
                writer.put(zeros, static_cast<std::size_t>(start - at));
                const vesk_detail::key_span key = bytes_of(pair.first), value = bytes_of(pair.second);
                if constexpr (stream_part<key_type>::chars) {
                    // The count, then zeros up to the characters' alignment.
                    unsigned char prefix[16] = {};
                    format::put_varint(prefix, units_of(pair.first));
                    writer.put(prefix, static_cast<std::size_t>(places.key - start));
                }
                writer.put(key.data, key.size);
                writer.put(zeros, static_cast<std::size_t>(places.value - places.key_end));
                writer.put(value.data, value.size);
                at = places.end;
            }
            pad(writer, at);
        } else {
            for (const auto& pair : values) {
                writer.put_value(pair.first);
                writer.put_value(pair.second);
            }
            pad(writer, h.count * fixed_record_bytes<key_type, mapped_type>());
        }
        if constexpr (keeps_fingerprints) {
            for (const auto& pair : values) {
                const vesk_detail::key_span key = bytes_of(pair.first);
                writer.put_value(stream_fingerprint(key.data, key.size));
            }
            pad(writer, h.count);
        }
        writer.finish();
    }

    // Where the entry of pair ends in the arena when the entry before it ends at at.
    template <class Pair>
    static std::uint64_t entry_end(std::uint64_t at, const Pair& pair) {
        using format = vesk_detail::entry_format<typename Pair::first_type, typename Pair::second_type>;
        return format::place(vesk_detail::aligned_up(at, format::entry_alignment), units_of(pair.first),
                             units_of(pair.second))
            .end;
    }

    // Zeros after a section of written bytes, up to a multiple of 8.
    static void pad(vesk_detail::stream_writer& writer, std::uint64_t written) {
        const unsigned char zeros[8] = {};
        writer.put(zeros, static_cast<std::size_t>(vesk_detail::padded8(written) - written));
    }

    // Makes room in values, which will hold count pairs, for needed of them, before their bytes
    // are taken. The first room is for as many pairs as the stream can still hold, at smallest
    // bytes each: all of them, in one array advised before it is filled, when the stream holds
    // what its header says; a few MiB's worth when the stream cannot tell. After that the
    // array doubles, never past count, each new one advised before the pairs move in: a count
    // that claims more pairs than the stream holds costs no more memory than the stream does
    // before the stream runs out.
    template <class Map>
    static void make_room(vesk_detail::stream_reader& reader, typename Map::core_type::values_type& values,
                          std::size_t needed, std::size_t count, std::size_t smallest) {
        if (values.capacity() < needed) grow<Map>(reader, values, needed, count, smallest);
    }

    // Kept out of line, so that the loops that read the pairs stay as small as they were.
    template <class Map>
    [[gnu::noinline]] static void grow(vesk_detail::stream_reader& reader, typename Map::core_type::values_type& values,
                                       std::size_t needed, std::size_t count, std::size_t smallest) {
        std::size_t room;
        if (values.capacity() == 0) {
            constexpr std::size_t few_mib = (std::size_t{4} << 20) / sizeof(typename Map::value_type);
            room = std::max(few_mib, reader.bytes_left() / smallest);
        } else {
            room = values.capacity() > count / 2 ? count : 2 * values.capacity();
        }
        typename Map::core_type::values_type bigger(values.get_allocator());
        Map::core_type::reserve_pairs(bigger, std::min(count, std::max(needed, room)));
        bigger.insert(bigger.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
        values.swap(bigger);
    }

    // Reads count fixed-size records into values, decoded a buffer at a
    // time so that every copy has a constant size and stays inline.
    template <class Map>
    static void read_records(vesk_detail::stream_reader& reader, std::size_t count,
                             typename Map::core_type::values_type& values) {
        using key_type = typename Map::key_type;
        using mapped_type = typename Map::mapped_type;
        constexpr std::size_t record = sizeof(key_type) + sizeof(mapped_type);
        constexpr std::size_t batch = record >= 4096 ? 1 : 4096 / record;
        unsigned char chunk[batch * record];
        for (std::size_t done = 0; done < count;) {
            const std::size_t k = std::min(batch, count - done);
            make_room<Map>(reader, values, done + k, count, record);
            reader.take(chunk, k * record);
            for (const unsigned char* at = chunk; at != chunk + k * record; at += record) {
                values.push_back(vesk_detail::record_pair<key_type, mapped_type>(at, load_name));
            }
            done += k;
        }
    }

    // Reads a version-2 stream's offsets and the entries they delimit into values: each
    // entry must begin where the one before it ended (the first at 0), after zeros up to its
    // alignment, and its parts must fill it exactly, so that the map saves the same bytes.
    template <class Map>
    static void read_entries(vesk_detail::stream_reader& reader, const vesk_detail::stream_header& h,
                             const vesk_detail::stream_sections& sections,
                             typename Map::core_type::values_type& values) {
        using namespace vesk_detail;
        using key_type = typename Map::key_type;
        using mapped_type = typename Map::mapped_type;
        using format = entry_format<key_type, mapped_type>;
        const auto count = static_cast<std::size_t>(h.count);
        std::vector<std::uint64_t> offsets;
        take_growing(reader, offsets, static_cast<std::size_t>(sections.arena_at));
        const unsigned char* const offset_bytes = reinterpret_cast<const unsigned char*>(offsets.data());
        const auto offset = [&](std::size_t i) { return stream_offset(offset_bytes, h.offset_bytes, i); };
        const std::uint64_t used = offset(count);
        if (offset(0) != 0 || used > sections.arena_bytes || padded8(used) != sections.arena_bytes ||
            (h.offset_bytes == 8) != (used > UINT32_MAX)) {
            throw_overrun();
        }
        const std::size_t smallest = format::smallest() + h.offset_bytes;
        std::vector<std::uint64_t> entry;
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            make_room<Map>(reader, values, i + 1, count, smallest);
            const std::uint64_t start = aligned_up(at, format::entry_alignment), end = offset(i + 1);
            if (end < start || end > used) throw_overrun();
            if (!reader.skip(static_cast<std::size_t>(start - at))) throw_bad_padding();
            take_growing(reader, entry, static_cast<std::size_t>(end - start));
            const auto* const bytes = reinterpret_cast<const unsigned char*>(entry.data());
            typename format::places p;
            if (!format::parse(bytes, 0, end - start, p)) throw_overrun();
            for (std::uint64_t gap = p.key_end; gap < p.value; ++gap) {
                if (bytes[gap] != 0) throw_bad_padding();
            }
            values.emplace_back(part<key_type>(bytes, p.key, p.key_end), part<mapped_type>(bytes, p.value, p.end));
            at = end;
        }
        if (at != used) throw_overrun();
        if (!reader.skip(static_cast<std::size_t>(sections.arena_bytes - used))) throw_bad_padding();
    }

    // The key or mapped value held in bytes [from, to) of an entry.
    template <class T>
    static T part(const unsigned char* bytes, std::uint64_t from, std::uint64_t to) {
        if constexpr (vesk_detail::stream_part<T>::chars) {
            using char_type = typename T::value_type;
            const auto units = static_cast<std::size_t>((to - from) / sizeof(char_type));
            T s(units, char_type());
            if (units != 0) std::memcpy(&s[0], bytes + from, units * sizeof(char_type));
            return s;
        } else {
            return vesk_detail::value_from_bytes<T>(bytes + from, load_name);
        }
    }

    // Reads a version-1 stream's count pairs of pair_bytes bytes in all into values; a
    // string's length is checked against what is left, and its characters are allocated as
    // they arrive.
    template <class Map>
    static void read_v1_pairs(vesk_detail::stream_reader& reader, std::size_t count, std::size_t pair_bytes,
                              typename Map::core_type::values_type& values) {
        using key_type = typename Map::key_type;
        using mapped_type = typename Map::mapped_type;
        using vesk_detail::value_from_bytes;
        if constexpr (vesk_detail::is_string_key<key_type>) {
            using char_type = typename key_type::value_type;
            constexpr std::size_t fixed = sizeof(std::uint32_t) + sizeof(mapped_type);
            std::size_t left = pair_bytes;
            for (std::size_t i = 0; i < count; ++i) {
                make_room<Map>(reader, values, i + 1, count, fixed);
                const std::uint32_t length = reader.take_value<std::uint32_t>();
                if (left < fixed || (left - fixed) / sizeof(char_type) < length) throw_overrun();
                left -= fixed + std::size_t{length} * sizeof(char_type);
                key_type key;
                vesk_detail::take_growing(reader, key, std::size_t{length} * sizeof(char_type));
                unsigned char mapped[sizeof(mapped_type)];
                reader.take(mapped, sizeof mapped);
                values.emplace_back(std::move(key), value_from_bytes<mapped_type>(mapped, load_name));
            }
            if (left != 0) throw_overrun();
        } else {
            if (pair_bytes != count * (sizeof(key_type) + sizeof(mapped_type))) throw_overrun();
            read_records<Map>(reader, count, values);
        }
    }
};

// Writes map to out: its pairs and its function in one checksummed stream that vesk_load()
// and vesk_hash_map_view read back without building, with the fingerprints when the map keeps
// them. O(size()) and three passes over the pairs. A map that is not packed (pairs inserted
// or erased since the last rebuild) is written as a packed copy of it would be: the copy costs
// a rebuild, and the map itself is unchanged; call pack() first to avoid that cost. Throws
// std::ios_base::failure when the stream fails, std::bad_alloc, or std::runtime_error when
// the library cannot build the copy's function.
template <class Key, class Data, class HashFcn, class EqualKey, class Alloc, class Fingerprints>
void vesk_save(const vesk_hash_map<Key, Data, HashFcn, EqualKey, Alloc, Fingerprints>& map, std::ostream& out) {
    if constexpr (vesk_detail::check_stream_types<Key, Data>()) vesk_hash_map_stream::save(map, out);
}

// Replaces map's content with the map that vesk_save() wrote to in, in either format version:
// O(size()), a copy of the pairs and of the function and one query per pair, with no rebuild;
// the map is then packed and keeps its hasher, key-equal, allocator and build threads. The
// function is checked in full, the pairs by the stream's checksums, which catch damage, and
// by that query, which refuses a stream made to pass them whose pairs are not where the
// function puts their keys (a pair no lookup would find, a key stored twice). A map with
// vesk_pair_fingerprints computes its fingerprints anew, one hash per pair, and the stream's
// are skipped: a map saved with fingerprints loads into one without, and the other way round.
// Reads the stream up to the map's last byte.
// Throws vesk_stream_error for a stream it cannot read a map from (read error or early end,
// another format or type, damage), or std::bad_alloc; map is then unchanged.
template <class Key, class Data, class HashFcn, class EqualKey, class Alloc, class Fingerprints>
void vesk_load(vesk_hash_map<Key, Data, HashFcn, EqualKey, Alloc, Fingerprints>& map, std::istream& in) {
    if constexpr (vesk_detail::check_stream_types<Key, Data>()) vesk_hash_map_stream::load(map, in);
}

// What the header of a saved map says of it: enough for a caller that learns the types from
// the file (a binding, a tool) to choose the vesk_hash_map_view or vesk_hash_map to read it
// with. The tags are those of vesk_stream_tag(), as docs/stream.md lists them.
struct vesk_stream_kinds_t {
    std::uint32_t version;     // 1 or 2
    std::uint32_t key_tag;     // vesk_stream_tag<Key>()
    std::uint32_t mapped_tag;  // vesk_stream_tag<Data>()
    bool fingerprints;         // saved from a map with vesk_pair_fingerprints (version 2)
    std::uint64_t count;       // pairs
};

// The tag a stream records of a key or mapped type T: its kind in the top byte (1 bool,
// 2 enum, 3 floating point, 4 signed integer, 5 unsigned integer, 6 other byte type,
// 7 std::basic_string), its size in the low 24 bits (a string's character size).
template <class T>
constexpr std::uint32_t vesk_stream_tag() {
    return vesk_detail::stream_type_tag<T>();
}

// The kinds of the saved map whose first size bytes are at bytes (at least its 64-byte
// header). O(1); checks the magic, the header's checksum, the version and byte order only.
// Throws vesk_stream_error when the bytes do not begin a saved map.
inline vesk_stream_kinds_t vesk_stream_kinds(const void* bytes, std::size_t size) {
    using namespace vesk_detail;
    constexpr const char* who = "vesk_stream_kinds";
    stream_header h;
    if (size < sizeof h) throw_stream_error(who, "fewer bytes than a map's header");
    std::memcpy(&h, bytes, sizeof h);
    if (std::memcmp(h.magic, stream_magic, sizeof stream_magic) != 0 || h.header_checksum != header_checksum(h)) {
        throw_stream_error(who, "not a map's stream, or a damaged one");
    }
    if ((h.version != 1 && h.version != stream_version) || h.byte_order != stream_byte_order) {
        throw_stream_error(who, "another format version or byte order");
    }
    return {h.version, h.key_tag, h.mapped_tag, (h.flags & stream_has_fingerprints) != 0, h.count};
}

#endif  // VESK_HASH_MAP_STREAM_H
