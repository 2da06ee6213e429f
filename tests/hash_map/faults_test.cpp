// SPDX-License-Identifier: MIT
// The map under failure: a library that cannot build, allocations that throw, size limits.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "key_kinds.h"
#include "test_access.h"
#include "vesk_hash_map_view.h"

// --- A library that fails on demand: this definition takes the place of the shared library's
// vesk_new for every call made from this program, and forwards to it unless told to fail.
namespace {
int builds_to_fail = 0;
int failure_errno = EINVAL;
}  // namespace

extern "C" vesk_t* vesk_new(vesk_config_t* config) {
    using build_fn = vesk_t* (*)(vesk_config_t*);
    static const auto real = reinterpret_cast<build_fn>(dlsym(RTLD_NEXT, "vesk_new"));
    if (builds_to_fail > 0) {
        --builds_to_fail;
        errno = failure_errno;
        return nullptr;
    }
    return real(config);
}

namespace {

using inspect = vesk_hash_map_inspector;

template <class Kind>
struct FailingLibrary : ::testing::Test {
    using map_type = vesk_hash_map<typename Kind::key, int>;
    map_type m;
    std::unordered_map<typename Kind::key, int, typename map_type::hasher> expected;
    void insert(std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t i = from; i < to; ++i) {
            m.insert({Kind::make(i), static_cast<int>(i)});
            expected[Kind::make(i)] = static_cast<int>(i);
        }
    }
    void TearDown() override {
        builds_to_fail = 0;
        failure_errno = EINVAL;
    }
};
TYPED_TEST_SUITE(FailingLibrary, key_kinds, key_kind_names);

TYPED_TEST(FailingLibrary, FirstBuildFailsKeysStayInSlackAndTheNextInsertRetries) {
    builds_to_fail = 1;
    this->insert(0, 11);
    EXPECT_EQ(inspect::function(this->m), nullptr);
    EXPECT_EQ(inspect::slack(this->m).size(), 11u);
    EXPECT_TRUE(holds_exactly(this->m, this->expected));
    this->insert(11, 12);
    EXPECT_EQ(inspect::covered(this->m), 12u);
    EXPECT_TRUE(holds_exactly(this->m, this->expected));
}

TYPED_TEST(FailingLibrary, LaterBuildFailsTheOldFunctionStays) {
    this->insert(0, 11);
    const vesk_t* const old = inspect::function(this->m);
    builds_to_fail = 3;
    this->insert(11, 11 + 25);
    EXPECT_EQ(inspect::function(this->m), old);
    EXPECT_EQ(inspect::slack(this->m).size(), 25u);
    EXPECT_TRUE(holds_exactly(this->m, this->expected));
    this->insert(36, 37);
    EXPECT_EQ(inspect::covered(this->m), 37u);
    EXPECT_TRUE(holds_exactly(this->m, this->expected));
}

TYPED_TEST(FailingLibrary, PackReportsTheFailureAndChangesNothing) {
    using state = map_state<typename TestFixture::map_type>;
    this->insert(0, 20);
    const state before(this->m);
    builds_to_fail = 1;
    EXPECT_THROW(this->m.pack(), std::runtime_error);
    EXPECT_TRUE(state(this->m) == before);
    builds_to_fail = 1;
    failure_errno = ENOMEM;
    EXPECT_THROW(this->m.pack(), std::bad_alloc);
    EXPECT_TRUE(state(this->m) == before);
}

TYPED_TEST(FailingLibrary, OutOfMemoryInTheLibraryFailsTheInsertionCleanly) {
    using state = map_state<typename TestFixture::map_type>;
    this->insert(0, 10);
    const state before(this->m);
    builds_to_fail = 1;
    failure_errno = ENOMEM;
    EXPECT_THROW(this->m.insert({TypeParam::make(10), 10}), std::bad_alloc);
    EXPECT_TRUE(state(this->m) == before);
    builds_to_fail = 1;
    EXPECT_THROW(this->m[TypeParam::make(10)], std::bad_alloc);
    EXPECT_TRUE(state(this->m) == before);
}

// Repeated keys too: without a function the first of equal keys must still win.
TYPED_TEST(FailingLibrary, RangeConstructorKeepsThePairsInSlack) {
    std::vector<std::pair<typename TypeParam::key, int>> pairs;
    for (std::uint32_t i = 0; i < 50; ++i) {
        pairs.push_back({TypeParam::make(i), static_cast<int>(i)});
        this->expected[TypeParam::make(i)] = static_cast<int>(i);
    }
    pairs.push_back({TypeParam::make(7), -7});
    builds_to_fail = 1;
    const typename TestFixture::map_type built(pairs.begin(), pairs.end());
    EXPECT_EQ(inspect::function(built), nullptr);
    EXPECT_TRUE(holds_exactly(built, this->expected));
}

// --- Allocations that fail on demand.
// Each failure source fails once left calls have been made, and at every call from then on;
// a negative left never fails.
struct allocation_budget {
    static inline long left = -1;
    using exception = std::bad_alloc;
};

template <class T>
struct throwing_allocator {
    using value_type = T;
    throwing_allocator() = default;
    template <class U>
    throwing_allocator(const throwing_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (allocation_budget::left == 0) throw std::bad_alloc();
        if (allocation_budget::left > 0) --allocation_budget::left;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    friend bool operator==(const throwing_allocator&, const throwing_allocator&) { return true; }
    friend bool operator!=(const throwing_allocator&, const throwing_allocator&) { return false; }
};

// Strings whose own copies fail on demand too, so that copying a key is a failure point.
using counted_string = std::basic_string<char, std::char_traits<char>, throwing_allocator<char>>;

template <class Kind, class Fingerprints = vesk_no_fingerprints>
using counted_map =
    vesk_hash_map<typename Kind::key, int, vesk::detail::default_hash<typename Kind::key>,
                  vesk::detail::default_key_equal<typename Kind::key>, throwing_allocator<int>, Fingerprints>;
template <class Map>
using operation = std::function<void(Map&)>;

// A hasher whose calls fail on demand: the failure may then meet a member at any of its
// hashes, a rollback's included, where a throw inside a noexcept member would end the program.
struct hash_budget {
    static inline long left = -1;
    struct exception : std::runtime_error {
        exception() : std::runtime_error("hash failure") {}
    };
};

template <class Key>
struct throwing_hash {
    std::size_t operator()(const Key& k) const {
        if (hash_budget::left == 0) throw hash_budget::exception();
        if (hash_budget::left > 0) --hash_budget::left;
        return vesk::detail::default_hash<Key>()(k);
    }
};

template <class Kind, class Fingerprints = vesk_no_fingerprints>
using hash_failing_map = vesk_hash_map<typename Kind::key, int, throwing_hash<typename Kind::key>,
                                       vesk::detail::default_key_equal<typename Kind::key>,
                                       std::allocator<std::pair<typename Kind::key, int>>, Fingerprints>;

// Runs the operations in order. Before each one, makes it fail at each call of Source's in
// turn and checks that the failure left the map exactly as it was, its fingerprints (when it
// keeps them) in step; then runs it for real. Returns the number of failure points covered.
template <class Map, class Source = allocation_budget>
long sweep_failures(const std::vector<operation<Map>>& ops) {
    Map m;
    long points = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const map_state<Map> before(m);
        for (long budget = 0;; ++budget) {
            Source::left = budget;
            bool threw = false;
            try {
                ops[i](m);
            } catch (const typename Source::exception&) {
                threw = true;
            }
            Source::left = -1;
            if (!threw) break;
            ++points;
            if (!(map_state<Map>(m) == before)) {
                ADD_FAILURE() << "operation " << i << " changed the map when call " << budget << " failed";
                return points;
            }
            if constexpr (std::is_same_v<typename Map::fingerprints, vesk_pair_fingerprints>) {
                if (!fingerprints_in_step(m)) {
                    ADD_FAILURE() << "operation " << i << " left the fingerprints behind when call " << budget
                                  << " failed";
                    return points;
                }
            }
        }
    }
    for (auto it = m.begin(); it != m.end(); ++it) EXPECT_EQ(m.find(it->first), it);
    return points;
}

template <class Kind>
struct AllocationFailures : ::testing::Test {};
using fault_key_kinds = ::testing::Types<int_keys, wide_int_keys, byte_array_keys, short_string_keys,
                                         long_string_keys<counted_string>, embedded_nul_keys>;
TYPED_TEST_SUITE(AllocationFailures, fault_key_kinds, key_kind_names);

TYPED_TEST(AllocationFailures, DemoSequenceGivesTheStrongGuarantee) {
    using map_type = counted_map<TypeParam>;
    std::vector<operation<map_type>> ops;
    for (std::uint32_t i = 0; i < 1001; ++i) {
        ops.push_back([k = TypeParam::make(i), i](map_type& m) { m.insert({k, static_cast<int>(i)}); });
    }
    const long points = sweep_failures<map_type>(ops);
    std::printf("demo sequence: %ld allocation points covered\n", points);
    EXPECT_GT(points, 1000);
}

// Every member that adds or removes pairs, each failing at every call of Source's it makes.
template <class Kind, class map_type, class Source = allocation_budget>
long sweep_mixed_sequence() {
    using value_type = typename map_type::value_type;
    std::mt19937 rng(20261221);
    std::vector<operation<map_type>> ops;
    for (int step = 0; step < 1500; ++step) {
        const std::uint32_t i = rng() % 400;
        const auto k = Kind::make(i);
        switch (rng() % 20) {
            case 0: ops.push_back([](map_type& m) { m.pack(); }); break;
            case 1:
                if (step % 5 == 0) ops.push_back([](map_type& m) { m.clear(); });
                break;
            case 2:
            case 3:
            case 4: ops.push_back([k](map_type& m) { m.erase(k); }); break;
            case 5:
                ops.push_back([i](map_type& m) {
                    if (!m.empty()) m.erase(m.begin() + static_cast<std::ptrdiff_t>(i % m.size()));
                });
                break;
            case 6:
            case 7: ops.push_back([k](map_type& m) { m[k] += 1; }); break;
            case 8: ops.push_back([k](map_type& m) { m.try_emplace(k, 8); }); break;
            case 9: ops.push_back([k](map_type& m) { m.insert_or_assign(k, 9); }); break;
            case 10: ops.push_back([k](map_type& m) { m.emplace(k, 10); }); break;
            case 11: {
                const std::vector<value_type> run{{k, 11}, {Kind::make(i + 1), 11}, {Kind::make(i + 2), 11}};
                ops.push_back([run](map_type& m) { m.insert(run.begin(), run.end()); });
                break;
            }
            default: ops.push_back([k, i](map_type& m) { m.insert({k, static_cast<int>(i)}); }); break;
        }
    }
    const long points = sweep_failures<map_type, Source>(ops);
    std::printf("mixed sequence: %zu operations, %ld failure points covered\n", ops.size(), points);
    return points;
}

TYPED_TEST(AllocationFailures, MixedSequenceGivesTheStrongGuarantee) {
    EXPECT_GT((sweep_mixed_sequence<TypeParam, counted_map<TypeParam>>()), 1000);
}

// The fingerprints' own allocations are failure points too, on insertion and rebuild.
TYPED_TEST(AllocationFailures, MixedSequenceWithFingerprintsGivesTheStrongGuarantee) {
    EXPECT_GT((sweep_mixed_sequence<TypeParam, counted_map<TypeParam, vesk_pair_fingerprints>>()), 1000);
}

// The same members, with a hasher that fails at each of its calls: every failure leaves the
// map as it was, and none reaches a noexcept member (which would end the program), the
// rollback of a failed insertion above all, since the hasher has just thrown there.
template <class Kind>
struct HasherFailures : ::testing::Test {};
TYPED_TEST_SUITE(HasherFailures, key_kinds, key_kind_names);

TYPED_TEST(HasherFailures, MixedSequenceGivesTheStrongGuarantee) {
    EXPECT_GT((sweep_mixed_sequence<TypeParam, hash_failing_map<TypeParam>, hash_budget>()), 1000);
    EXPECT_GT((sweep_mixed_sequence<TypeParam, hash_failing_map<TypeParam, vesk_pair_fingerprints>, hash_budget>()),
              1000);
}

// Hashers whose copy, or whose move, throws: moving a map moves its function objects, and is
// noexcept exactly when moving them cannot throw, as the standard containers' moves are; a
// move that throws does so before it takes anything, and leaves the source whole.
struct copy_throwing_hash : std::hash<int> {
    copy_throwing_hash() = default;
    copy_throwing_hash(const copy_throwing_hash&) : std::hash<int>() { throw std::runtime_error("hasher copied"); }
    copy_throwing_hash(copy_throwing_hash&&) noexcept = default;
    copy_throwing_hash& operator=(const copy_throwing_hash&) { throw std::runtime_error("hasher copied"); }
    copy_throwing_hash& operator=(copy_throwing_hash&&) noexcept = default;
};

struct move_throwing_hash : std::hash<int> {
    static inline bool throws = false;
    move_throwing_hash() = default;
    move_throwing_hash(const move_throwing_hash&) = default;
    move_throwing_hash(move_throwing_hash&&) noexcept(false) : std::hash<int>() {
        if (throws) throw std::runtime_error("hasher moved");
    }
    move_throwing_hash& operator=(const move_throwing_hash&) = default;
    move_throwing_hash& operator=(move_throwing_hash&&) noexcept(false) { return *this; }
};

TEST(HasherFailures, MovingAMapMovesItsFunctionObjects) {
    using copy_throwing_map = vesk_hash_map<int, int, copy_throwing_hash>;
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<copy_throwing_map>);
    EXPECT_TRUE(std::is_nothrow_move_assignable_v<copy_throwing_map>);
    copy_throwing_map m;
    for (int k = 0; k < 100; ++k) m[k] = k;
    copy_throwing_map moved(std::move(m));
    EXPECT_EQ(moved.size(), 100u);
    EXPECT_TRUE(m.empty());
    copy_throwing_map assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 100u);
    EXPECT_EQ(assigned.at(42), 42);

    using move_throwing_map = vesk_hash_map<int, int, move_throwing_hash>;
    EXPECT_FALSE(std::is_nothrow_move_constructible_v<move_throwing_map>);
    EXPECT_FALSE(std::is_nothrow_move_assignable_v<move_throwing_map>);
    move_throwing_map source;
    for (int k = 0; k < 100; ++k) source[k] = k;
    move_throwing_hash::throws = true;
    EXPECT_THROW(move_throwing_map taken(std::move(source)), std::runtime_error);
    move_throwing_hash::throws = false;
    ASSERT_EQ(source.size(), 100u);
    for (int k = 0; k < 100; ++k) EXPECT_EQ(source.at(k), k);
}

// A mapped value with a copy and no move, as older classes have: erasing a pair moves the last
// one into its place, which copies this value and allocates, a failure point after the slack
// table's record of the move was made.
struct copy_only_value {
    counted_string text;
    copy_only_value() = default;
    explicit copy_only_value(const char* s) : text(s) {}
    copy_only_value(const copy_only_value&) = default;
    copy_only_value& operator=(const copy_only_value&) = default;
    bool operator==(const copy_only_value& o) const { return text == o.text; }
};

TEST(EraseFailures, ACopyThatFailsLeavesTheMapAsItWas) {
    using map_type = vesk_hash_map<std::uint64_t, copy_only_value, std::hash<std::uint64_t>,
                                   std::equal_to<std::uint64_t>, throwing_allocator<int>>;
    map_type m;
    for (std::uint64_t k = 0; k < 100; ++k) m.try_emplace(k);
    m.pack();
    // Longer than the string's own buffer, so that copying it into the hole allocates.
    (m.end() - 1)->second = copy_only_value("a value too long for the small-string buffer");
    const map_state<map_type> before(m);
    const std::uint64_t erased = m.begin()->first;
    long budget = 0;
    for (;; ++budget) {
        allocation_budget::left = budget;
        bool threw = false;
        try {
            m.erase(m.begin());
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        allocation_budget::left = -1;
        if (!threw) break;
        ASSERT_TRUE(map_state<map_type>(m) == before) << "allocation " << budget << " failed";
    }
    EXPECT_GE(budget, 2) << "the slack entry and the copy should each have failed once";
    EXPECT_EQ(m.size(), 99u);
    EXPECT_EQ(m.count(erased), 0u);
    for (auto it = m.begin(); it != m.end(); ++it) EXPECT_EQ(m.find(it->first), it);
}

// --- The size limit, made small by an allocator that admits only a few elements.
template <class T>
struct small_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = small_allocator<U>;
    };
    small_allocator() = default;
    template <class U>
    small_allocator(const small_allocator<U>&) noexcept {}
    std::size_t max_size() const noexcept { return 20; }
};

TEST(SizeLimit, InsertionBeyondMaxSizeThrowsAndChangesNothing) {
    vesk_hash_map<int, int, std::hash<int>, std::equal_to<int>, small_allocator<int>> m;
    ASSERT_EQ(m.max_size(), 20u);
    for (int k = 0; k < 20; ++k) m.insert({k, k});
    const auto before = map_state<decltype(m)>(m);
    EXPECT_THROW(m.insert({20, 20}), std::length_error);
    EXPECT_THROW(m[21], std::length_error);
    EXPECT_TRUE(map_state<decltype(m)>(m) == before);
    EXPECT_FALSE(m.insert({3, 3}).second) << "present keys are still found at the limit";
}

TEST(SizeLimit, NeverAboveTheLibrarysPositions) {
    const vesk_hash_map<std::uint64_t, char> m;
    EXPECT_LE(std::uintmax_t{m.max_size()}, std::uintmax_t{VESK_MAX_KEYS});
}

// Every error of the container, its stream and its view begins with the function the caller
// called, as "function: what went wrong", so that a log line says where to look.
TEST(ErrorTexts, NameTheFunctionThatRaisedThem) {
    using full_map = vesk_hash_map<int, int, std::hash<int>, std::equal_to<int>, small_allocator<int>>;
    full_map full;
    for (int k = 0; k < 20; ++k) full.insert({k, k});
    // Held in the slack table, so that packing it, or saving it, builds a function.
    vesk_hash_map<int, int> unpacked;
    unpacked[1] = 1;
    const std::string not_a_map(100, 'x');
    const std::uint64_t not_a_map_words[13] = {};
    const struct {
        const char* function;
        std::function<void()> call;
    } cases[] = {
        {"vesk_hash_map::insert",
         [&] {
             full.insert({20, 20});
         }},
        {"vesk_hash_map::emplace", [&] { full.emplace(20, 20); }},
        {"vesk_hash_map::try_emplace", [&] { full.try_emplace(20, 20); }},
        {"vesk_hash_map::insert_or_assign", [&] { full.insert_or_assign(20, 20); }},
        {"vesk_hash_map::operator[]", [&] { full[20]; }},
        {"vesk_hash_map::reserve", [&] { full.reserve(21); }},
        {"vesk_hash_map::at", [&] { full.at(20); }},
        {"vesk_hash_map::pack",
         [&] {
             builds_to_fail = 1;
             unpacked.pack();
         }},
        {"vesk_save",
         [&] {
             builds_to_fail = 1;
             std::ostringstream out;
             vesk_save(unpacked, out);
         }},
        {"vesk_load",
         [&] {
             vesk_hash_map<int, int> target;
             std::istringstream in(not_a_map);
             vesk_load(target, in);
         }},
        {"vesk_hash_map_view", [&] { vesk_hash_map_view<int, int>(not_a_map_words, sizeof not_a_map_words); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.function) + ": ", 0), 0u) << e.what();
        }
        builds_to_fail = 0;
    }
}

}  // namespace
