// The map under failure: a library that cannot build, allocations that throw, size limits.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "test_access.h"
#include "vesk_hash_map.h"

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
using int_map = vesk_hash_map<int, int>;

struct FailingLibrary : ::testing::Test {
    int_map m;
    std::map<int, int> expected;
    void insert(int from, int to) {
        for (int k = from; k < to; ++k) {
            m.insert({k, k});
            expected[k] = k;
        }
    }
    void TearDown() override {
        builds_to_fail = 0;
        failure_errno = EINVAL;
    }
};

TEST_F(FailingLibrary, FirstBuildFailsKeysStayInSlackAndTheNextInsertRetries) {
    builds_to_fail = 1;
    insert(0, 11);
    EXPECT_EQ(inspect::function(m), nullptr);
    EXPECT_EQ(inspect::slack(m).size(), 11u);
    EXPECT_TRUE(holds_exactly(m, expected));
    insert(11, 12);
    EXPECT_EQ(inspect::covered(m), 12u);
    EXPECT_TRUE(holds_exactly(m, expected));
}

TEST_F(FailingLibrary, LaterBuildFailsTheOldFunctionStays) {
    insert(0, 11);
    const vesk_t* const old = inspect::function(m);
    builds_to_fail = 3;
    insert(11, 11 + 25);
    EXPECT_EQ(inspect::function(m), old);
    EXPECT_EQ(inspect::slack(m).size(), 25u);
    EXPECT_TRUE(holds_exactly(m, expected));
    insert(36, 37);
    EXPECT_EQ(inspect::covered(m), 37u);
    EXPECT_TRUE(holds_exactly(m, expected));
}

TEST_F(FailingLibrary, PackReportsTheFailureAndChangesNothing) {
    insert(0, 20);
    const map_state<int_map> before(m);
    builds_to_fail = 1;
    EXPECT_THROW(m.pack(), std::runtime_error);
    EXPECT_TRUE(map_state<int_map>(m) == before);
    builds_to_fail = 1;
    failure_errno = ENOMEM;
    EXPECT_THROW(m.pack(), std::bad_alloc);
    EXPECT_TRUE(map_state<int_map>(m) == before);
}

TEST_F(FailingLibrary, OutOfMemoryInTheLibraryFailsTheInsertionCleanly) {
    insert(0, 10);
    const map_state<int_map> before(m);
    builds_to_fail = 1;
    failure_errno = ENOMEM;
    EXPECT_THROW(m.insert({10, 10}), std::bad_alloc);
    EXPECT_TRUE(map_state<int_map>(m) == before);
    builds_to_fail = 1;
    EXPECT_THROW(m[10], std::bad_alloc);
    EXPECT_TRUE(map_state<int_map>(m) == before);
}

// Repeated keys too: without a function the first of equal keys must still win.
TEST_F(FailingLibrary, RangeConstructorKeepsThePairsInSlack) {
    std::vector<std::pair<int, int>> pairs;
    for (int k = 0; k < 50; ++k) {
        pairs.push_back({k, k});
        expected[k] = k;
    }
    pairs.push_back({7, -7});
    builds_to_fail = 1;
    const int_map built(pairs.begin(), pairs.end());
    EXPECT_EQ(inspect::function(built), nullptr);
    EXPECT_TRUE(holds_exactly(built, expected));
}

// --- Allocations that fail on demand.
struct allocation_budget {
    static inline long left = -1;  // negative: unlimited
    static inline long made = 0;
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
        ++allocation_budget::made;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    friend bool operator==(const throwing_allocator&, const throwing_allocator&) { return true; }
    friend bool operator!=(const throwing_allocator&, const throwing_allocator&) { return false; }
};

using counted_map = vesk_hash_map<int, int, std::hash<int>, std::equal_to<int>, throwing_allocator<int>>;
using operation = std::function<void(counted_map&)>;

// Runs the operations in order. Before each one, makes it fail at each of its allocations in
// turn and checks that the failure left the map exactly as it was; then runs it for real.
// Returns the number of allocation points covered.
long sweep_allocation_failures(const std::vector<operation>& ops) {
    counted_map m;
    long points = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const map_state<counted_map> before(m);
        for (long budget = 0;; ++budget) {
            allocation_budget::left = budget;
            allocation_budget::made = 0;
            bool threw = false;
            try {
                ops[i](m);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            allocation_budget::left = -1;
            if (!threw) break;
            ++points;
            if (!(map_state<counted_map>(m) == before)) {
                ADD_FAILURE() << "operation " << i << " changed the map when allocation " << budget << " failed";
                return points;
            }
        }
    }
    for (auto it = m.begin(); it != m.end(); ++it) EXPECT_EQ(m.find(it->first), it);
    return points;
}

TEST(AllocationFailures, DemoSequenceGivesTheStrongGuarantee) {
    std::vector<operation> ops;
    ops.push_back([](counted_map& m) { m.insert({-1, -1}); });
    for (int k = 0; k < 1000; ++k) ops.push_back([k](counted_map& m) { m.insert({k, k}); });
    const long points = sweep_allocation_failures(ops);
    std::printf("demo sequence: %ld allocation points covered\n", points);
    EXPECT_GT(points, 1000);
}

TEST(AllocationFailures, MixedSequenceGivesTheStrongGuarantee) {
    std::mt19937 rng(20261221);
    std::vector<operation> ops;
    for (int step = 0; step < 1500; ++step) {
        const int k = static_cast<int>(rng() % 400);
        switch (rng() % 16) {
            case 0: ops.push_back([](counted_map& m) { m.pack(); }); break;
            case 1:
                if (step % 5 == 0) ops.push_back([](counted_map& m) { m.clear(); });
                break;
            case 2:
            case 3:
            case 4: ops.push_back([k](counted_map& m) { m.erase(k); }); break;
            case 5:
                ops.push_back([k](counted_map& m) {
                    if (!m.empty()) m.erase(m.begin() + static_cast<std::ptrdiff_t>(std::size_t(k) % m.size()));
                });
                break;
            case 6:
            case 7: ops.push_back([k](counted_map& m) { m[k] += 1; }); break;
            default: ops.push_back([k](counted_map& m) { m.insert({k, k}); }); break;
        }
    }
    const long points = sweep_allocation_failures(ops);
    std::printf("mixed sequence: %zu operations, %ld allocation points covered\n", ops.size(), points);
    EXPECT_GT(points, 1000);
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

}  // namespace
