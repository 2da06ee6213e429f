// SPDX-License-Identifier: MIT
// identifier_generator.h: generated keys shaped like identifiers, the string keys every
// benchmark of string maps and stores is fed.
#ifndef VESK_BENCH_IDENTIFIER_GENERATOR_H
#define VESK_BENCH_IDENTIFIER_GENERATOR_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "bench_common.h"

namespace vesk_bench {

// Keys shaped like the identifiers of real code: a module prefix shared by many keys,
// words joined by '_' or in camel case, sometimes a number. Lengths run from 3 to 60: two
// thirds are at most 15 characters (held inside a std::string), one third longer (on the
// heap), for a mean near 15. Distinct, and the same on every run.
class identifier_generator {
  public:
    explicit identifier_generator(std::uint64_t seed) : state_(seed) {}

    std::string next() {
        const std::size_t length = next_length();
        std::string s;
        if (draw(2) == 0) s = prefixes[draw(std::size(prefixes))];
        const bool camel = draw(3) == 0;
        while (s.size() < length) {
            std::string word = words[draw(std::size(words))];
            if (camel && !s.empty()) {
                word[0] = static_cast<char>(word[0] - 'a' + 'A');
            } else if (!s.empty() && s.back() != '_' && s.back() != ':') {
                s.push_back('_');
            }
            s += word;
            if (draw(4) == 0) s += std::to_string(draw(100));
        }
        s.resize(length);
        return s;
    }

    // Makes a key that was drawn before distinct, at the same length: its tail becomes salt
    // in base 36, as a numbered variant of a name would be.
    static void vary(std::string& s, std::uint64_t salt) {
        for (std::size_t i = s.size(); i-- > 0 && salt != 0; salt /= 36) {
            s[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[salt % 36];
        }
    }

  private:
    // Short lengths weighted by L - 2, so that few keys must share the small space of three
    // and four letter names; long ones mostly just above 15.
    std::size_t next_length() {
        if (draw(3) != 0) {
            std::size_t ticket = draw(91);  // 1 + 2 + ... + 13 tickets
            std::size_t length = 3;
            for (std::size_t weight = 1; ticket >= weight; ++weight, ++length) ticket -= weight;
            return length;
        }
        const double u = static_cast<double>(draw(1u << 20)) / (1u << 20);
        return 16 + static_cast<std::size_t>(44.0 * std::pow(u, 5.0));  // 16 .. 59, mean 23
    }
    std::size_t draw(std::size_t range) {
        state_ = vesk_bench::mix64(state_);
        return static_cast<std::size_t>(((state_ >> 32) * range) >> 32);
    }

    static constexpr const char* prefixes[] = {"net_",    "http_",      "ui::",  "db_",     "io_",
                                               "gfx_",    "core_",      "util_", "app::",   "m_",
                                               "config_", "scheduler_", "VESK_", "parser_", "k"};
    static constexpr const char* words[] = {
        "get",    "set",     "is",     "has",    "on",    "to",      "from",   "value", "count",  "size",
        "buffer", "request", "reply",  "header", "index", "offset",  "length", "name",  "id",     "key",
        "table",  "entry",   "node",   "tree",   "list",  "map",     "cache",  "state", "handle", "error",
        "status", "open",    "close",  "read",   "write", "flush",   "begin",  "end",   "first",  "last",
        "next",   "prev",    "parent", "child",  "user",  "session", "token",  "width", "height", "color"};
    std::uint64_t state_;
};

}  // namespace vesk_bench

#endif  // VESK_BENCH_IDENTIFIER_GENERATOR_H
