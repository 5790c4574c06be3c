/*
 * Tests the byte-comparison helpers and the bisection over sorted old suffixes that looks for the
 * start of a tail. The helpers are checked first, because the randomized and single-slot searches
 * then use common_prefix_length to work out their expected answers. Searches run on an index built
 * by the doubling sort, and a fixed table pins down which position wins on ties and short
 * suffixes, while random inputs are compared with a scan of every old position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delta/match_search.hpp"
#include "support/doubling_sort.hpp"
#include "support/inputs.hpp"

namespace {

using bindelta::common_prefix_length;
using bindelta::find_longest_match;
using bindelta::Match;
using bindelta::Position;
using bindelta::testing::bytes_of;
using Bytes = std::vector<std::uint8_t>;

// Both slot bounds are inclusive: the index has one entry more than old has bytes, because the
// empty suffix takes a slot too. The last slot is therefore old.size(), not old.size() - 1.
Match search_all(const std::vector<Position>& index, const Bytes& old, const Bytes& tail) {
    return find_longest_match(index, old, tail, 0, static_cast<Position>(old.size()));
}

// A start equal to the size is allowed and gives an empty span, which the loops below rely on when
// they reach the empty suffix.
std::span<const std::uint8_t> from(const Bytes& bytes, Position start) {
    return std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(start));
}

TEST(CommonPrefixLength, SmallCases) {
    struct Case {
        std::string_view a;
        std::string_view b;
        Position expected;
    };
    const std::vector<Case> cases = {
        {"", "", 0},        {"abc", "", 0},      {"", "abc", 0},    {"abc", "abd", 2},
        {"abc", "abc", 3},  {"abc", "abcdef", 3}, {"abcdef", "abc", 3}, {"x", "y", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(common_prefix_length(bytes_of(c.a), bytes_of(c.b)), c.expected);
    }
}

// A single differing byte at every offset from the start (and from the end,
// for the suffix twin), and equal inputs cut short by either side, across
// several word boundaries.
TEST(CommonPrefixLength, FirstDifferenceAtEveryOffset) {
    constexpr std::size_t size = 41;
    Bytes base(size);
    for (std::size_t i = 0; i < size; ++i) {
        base[i] = static_cast<std::uint8_t>(0x30 + i);
    }
    const auto flipped = [&](std::size_t at, int flip) {
        Bytes other = base;
        other[at] = static_cast<std::uint8_t>(other[at] ^ flip);
        return other;
    };
    for (std::size_t k = 0; k < size; ++k) {
        SCOPED_TRACE("offset " + std::to_string(k));
        const auto expected = static_cast<Position>(k);
        // These masks change only the lowest bit, only the highest bit, or the whole byte, so the
        // reported length must not depend on where inside the byte the difference lies.
        for (const int flip : {0x01, 0x80, 0xFF}) {
            const Bytes front = flipped(k, flip);
            EXPECT_EQ(common_prefix_length(base, front), expected);
            EXPECT_EQ(common_prefix_length(front, base), expected);
            // Changing the byte at size - 1 - k leaves exactly k equal bytes after it; with k = 0
            // the last byte itself differs and the common suffix is empty.
            const Bytes back = flipped(size - 1 - k, flip);
            EXPECT_EQ(bindelta::common_suffix_length(base, back), expected);
            EXPECT_EQ(bindelta::common_suffix_length(back, base), expected);
        }
        const std::span<const std::uint8_t> head = std::span(base).first(k);
        EXPECT_EQ(common_prefix_length(head, base), expected);
        EXPECT_EQ(common_prefix_length(base, head), expected);
        const std::span<const std::uint8_t> tail = std::span(base).last(k);
        EXPECT_EQ(bindelta::common_suffix_length(tail, base), expected);
        EXPECT_EQ(bindelta::common_suffix_length(base, tail), expected);
    }
}

TEST(FindLongestMatch, KnownSearches) {
    struct Case {
        std::string name;
        Bytes old;
        Bytes tail;
        Position length;
        Position position;
    };
    // The position is fixed even where the length is 0 or several positions tie. For old abcabz
    // and tail abm, the tail sorts between the suffixes at 0 and 3, both sharing ab, and the upper
    // neighbour 3 is expected. For old abcdab and tail abcx, position 0 shares three bytes, yet
    // the answer is two bytes at 4: the suffix ab runs out inside the tail and counts as equal,
    // which steers the bisection away from the longer match.
    const std::vector<Case> cases = {
        {"no old bytes", {}, bytes_of("a"), 0, 0},
        {"no old bytes, zero tail", {}, {0x00, 0x00}, 0, 0},
        {"one byte, equal", bytes_of("a"), bytes_of("a"), 1, 0},
        {"one byte, equal, longer tail", bytes_of("a"), bytes_of("ab"), 1, 0},
        {"one byte, different", bytes_of("a"), bytes_of("b"), 0, 0},
        {"equal candidates: upper wins", bytes_of("abcabz"), bytes_of("abm"), 2, 3},
        {"equal candidates, other order", bytes_of("abzabc"), bytes_of("abm"), 2, 0},
        {"short suffix compares equal", bytes_of("aa"), bytes_of("aa"), 1, 1},
        {"short suffix hides longer match", bytes_of("abcdab"), bytes_of("abcx"), 2, 4},
        {"short suffix, periodic", bytes_of("xyzxyz"), bytes_of("xyzxyzxyz"), 3, 3},
        {"nothing shared, above all", bytes_of("abc"), bytes_of("z"), 0, 2},
        {"nothing shared, below all", bytes_of("abc"), {0x00}, 0, 0},
        {"unsigned compare, low byte", {0x80, 0x7F}, {0x7F}, 1, 1},
        {"unsigned compare, high byte", {0x80, 0x7F}, {0x80, 0x80}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Match match = search_all(bindelta::suffix_index_by_doubling(c.old), c.old, c.tail);
        EXPECT_EQ(match.length, c.length);
        EXPECT_EQ(match.position, c.position);
    }
}

// When no old suffix shorter than the tail is a beginning of it, the
// bisection finds the tail's place in suffix order and the result is a
// longest match anywhere; in every case it is an exact match length.
TEST(FindLongestMatch, AgreesWithExhaustiveSearch) {
    // The fixed seed makes the trial number in a failure message enough to find the same input
    // again.
    std::mt19937 rng(5);
    int exact_cases = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const auto alphabet = static_cast<std::uint32_t>(1 + rng() % 3);
        Bytes old(rng() % 60);
        for (auto& byte : old) {
            byte = static_cast<std::uint8_t>('a' + rng() % alphabet);
        }
        Bytes tail(1 + rng() % 12);
        for (auto& byte : tail) {
            // The tail may draw one letter that old never contains, so some tails break off in a
            // mismatch instead of matching through to an end.
            byte = static_cast<std::uint8_t>('a' + rng() % (alphabet + 1));
        }
        SCOPED_TRACE("trial " + std::to_string(trial));

        const auto n = static_cast<Position>(old.size());
        const auto tail_len = static_cast<Position>(tail.size());
        const Match match = search_all(bindelta::suffix_index_by_doubling(old), old, tail);
        // The bounds must hold before from() is called, since subspan is undefined for a start
        // past the end. Position n itself is valid and stands for the empty suffix.
        ASSERT_GE(match.position, 0);
        ASSERT_LE(match.position, n);
        ASSERT_EQ(match.length, common_prefix_length(from(old, match.position), tail));
        ASSERT_LE(match.length, std::min(n - match.position, tail_len));

        Position longest = 0;
        bool short_suffix_is_beginning = false;
        for (Position p = 0; p <= n; ++p) {
            const Position length = common_prefix_length(from(old, p), tail);
            longest = std::max(longest, length);
            // The p < n test leaves out the empty suffix, which begins every tail and would
            // otherwise set the flag in every trial. With old abcdab and tail abcx, p = 4 sets it:
            // two bytes remain, fewer than four, and both match.
            short_suffix_is_beginning |= p < n && n - p < tail_len && length == n - p;
        }
        if (!short_suffix_is_beginning) {
            ++exact_cases;
            ASSERT_EQ(match.length, longest);
        }
    }
    // Guards against the longest-match check being skipped in nearly all trials, which would let
    // the test pass while proving little.
    EXPECT_GT(exact_cases, 200);
}

// With low = high no bisection happens and that slot alone is the answer.
TEST(FindLongestMatch, SingleSlotRange) {
    const Bytes old = bytes_of("mississippi");
    const Bytes tail = bytes_of("issip");
    const std::vector<Position> index = bindelta::suffix_index_by_doubling(old);
    for (Position slot = 0; slot <= static_cast<Position>(old.size()); ++slot) {
        const Position p = index[static_cast<std::size_t>(slot)];
        // The result must be the suffix in this slot even when a better one exists: position 1
        // shares four bytes with issip and position 4 shares all five, yet each is returned for
        // its own slot.
        const Match match = find_longest_match(index, old, tail, slot, slot);
        EXPECT_EQ(match.position, p);
        EXPECT_EQ(match.length, common_prefix_length(from(old, p), tail));
    }
}

}  // namespace
