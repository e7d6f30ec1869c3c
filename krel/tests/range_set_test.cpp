// krel::range_set: merging and cutting half-open ranges, checked against a set of single positions.
#include "krel_range_set.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using range = krel::range_set::range;

// Copies the ranges in the set's own order without sorting them, so comparing the result checks
// the order too.
std::vector<range> ranges_of(const krel::range_set& s) {
    return std::vector<range>(s.begin(), s.end());
}

// Each row starts from an empty set and applies its steps in turn. Ends are exclusive, so {0, 4}
// and {4, 8} share no position yet still merge, and a range whose end is not above its begin, such
// as {7, 3}, is empty.
TEST(range_set, add_and_remove_cases) {
    const struct {
        const char* name;
        std::vector<std::pair<bool, range>> steps; // true: add, false: remove
        std::vector<range> expected;
    } cases[] = {
        {"one range", {{true, {0, 10}}}, {{0, 10}}},
        {"empty ranges change nothing", {{true, {5, 5}}, {true, {7, 3}}, {true, {0, 4}}, {false, {2, 2}}}, {{0, 4}}},
        {"touching ranges merge", {{true, {0, 4}}, {true, {4, 8}}}, {{0, 8}}},
        {"apart ranges stay apart, sorted", {{true, {10, 12}}, {true, {0, 4}}, {true, {5, 6}}},
         {{0, 4}, {5, 6}, {10, 12}}},
        {"one add joins several", {{true, {0, 2}}, {true, {4, 6}}, {true, {8, 10}}, {true, {1, 9}}}, {{0, 10}}},
        {"add inside an existing range", {{true, {0, 10}}, {true, {3, 4}}}, {{0, 10}}},
        {"remove splits", {{true, {0, 10}}, {false, {3, 5}}}, {{0, 3}, {5, 10}}},
        {"remove the front and the back", {{true, {0, 10}}, {false, {0, 2}}, {false, {8, 20}}}, {{2, 8}}},
        {"remove across ranges", {{true, {0, 4}}, {true, {6, 10}}, {true, {12, 14}}, {false, {2, 13}}},
         {{0, 2}, {13, 14}}},
        {"remove everything", {{true, {0, 4}}, {true, {6, 10}}, {false, {0, 10}}}, {}},
        {"remove outside", {{true, {5, 8}}, {false, {0, 5}}, {false, {8, 9}}}, {{5, 8}}},
        {"top of the 32-bit range", {{true, {0xFFFFFFF0u, 0xFFFFFFFFu}}, {false, {0xFFFFFFF1u, 0xFFFFFFFEu}}},
         {{0xFFFFFFF0u, 0xFFFFFFF1u}, {0xFFFFFFFEu, 0xFFFFFFFFu}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::range_set s;
        for (const auto& [add, r] : c.steps) {
            if (add)
                s.add(r.begin, r.end);
            else
                s.remove(r.begin, r.end);
        }
        EXPECT_EQ(ranges_of(s), c.expected);
        // The size counts ranges, not positions: {0, 10} has size 1.
        EXPECT_EQ(s.size(), static_cast<std::int32_t>(c.expected.size()));
        EXPECT_EQ(s.empty(), c.expected.empty());
    }
}

TEST(range_set, agrees_with_a_set_of_positions) {
    // Pseudo-random steps over a small span; after each, the ranges must be exactly the positions held,
    // sorted, non-overlapping and not touching.
    krel::range_set s;
    std::set<std::uint32_t> positions;
    // A fixed start and unsigned arithmetic that wraps at 2^32 give the same steps on each run, so
    // a failing step number can be reproduced.
    std::uint32_t state = 12345;
    for (int step = 0; step < 2000; ++step) {
        state = state * 1103515245u + 12345u;
        // Ranges begin at 0 to 63 and are 0 to 11 long, so empty ones occur as well. The first
        // state is 3554416254, which gives a = 22, b = 27 and an add.
        const std::uint32_t a = (state >> 8) % 64;
        const std::uint32_t b = a + (state >> 20) % 12;
        // Two of the three remainders add, so the set tends to fill and the removals have
        // something to cut.
        const bool add = (state >> 4) % 3 != 0;
        if (add)
            s.add(a, b);
        else
            s.remove(a, b);
        for (std::uint32_t p = a; p < b; ++p) {
            if (add)
                positions.insert(p);
            else
                positions.erase(p);
        }
        std::set<std::uint32_t> held;
        std::uint32_t previous_end = 0;
        for (std::int32_t i = 0; i < s.size(); ++i) {
            ASSERT_LT(s[i].begin, s[i].end);
            if (i > 0) {
                // Strictly greater: a begin equal to the previous end would be two touching ranges
                // that should have been merged.
                ASSERT_GT(s[i].begin, previous_end);
            }
            previous_end = s[i].end;
            for (std::uint32_t p = s[i].begin; p < s[i].end; ++p)
                held.insert(p);
        }
        // Stops at the first step that differs, before later steps can cover it up.
        ASSERT_EQ(held, positions) << step;
    }
}

} // namespace
