#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/doubling_sort.hpp"

namespace {

using bindelta::build_suffix_index_by_doubling;
using bindelta::Position;
using Bytes = std::vector<std::uint8_t>;
using Slots = std::vector<Position>;

Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// What the arrays hold on entry must not matter; each fill is tried.
enum class Fill { zero, minus_one, lowest, highest, noise };

Slots filled(std::size_t size, Fill fill, std::uint32_t seed) {
    switch (fill) {
    case Fill::zero:
        return Slots(size, 0);
    case Fill::minus_one:
        return Slots(size, -1);
    case Fill::lowest:
        return Slots(size, std::numeric_limits<Position>::min());
    case Fill::highest:
        return Slots(size, std::numeric_limits<Position>::max());
    case Fill::noise:
        break;
    }
    std::mt19937 rng(seed);
    Slots slots(size);
    for (Position& slot : slots) {
        slot = static_cast<Position>(rng());
    }
    return slots;
}

struct Built {
    Slots index;
    Slots group_of;
};

Built build(const Bytes& old, Fill fill = Fill::noise, std::uint32_t seed = 1) {
    Built built{filled(old.size() + 1, fill, seed), filled(old.size() + 1, fill, seed + 1)};
    build_suffix_index_by_doubling(built.index, built.group_of, old);
    return built;
}

Slots naive_suffix_order(const Bytes& old) {
    Slots order(old.size() + 1);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&old](Position a, Position b) {
        return std::lexicographical_compare(old.begin() + a, old.end(), old.begin() + b, old.end());
    });
    return order;
}

::testing::AssertionResult is_inverse(const Slots& index, const Slots& group_of) {
    if (index.size() != group_of.size()) {
        return ::testing::AssertionFailure() << "sizes differ";
    }
    for (std::size_t slot = 0; slot < index.size(); ++slot) {
        const Position p = index[slot];
        if (p < 0 || static_cast<std::size_t>(p) >= index.size()) {
            return ::testing::AssertionFailure() << "slot " << slot << " holds " << p;
        }
        if (group_of[static_cast<std::size_t>(p)] != static_cast<Position>(slot)) {
            return ::testing::AssertionFailure()
                   << "group_of[" << p << "] = " << group_of[static_cast<std::size_t>(p)]
                   << ", expected " << slot;
        }
    }
    return ::testing::AssertionSuccess();
}

// Linear-time check for inputs too long for the naive sort: with rank the
// inverse of the index, the order is the suffix order exactly when it starts
// with the empty suffix and every neighbouring pair is ordered by
// (first byte, rank of the suffix after it).
::testing::AssertionResult is_suffix_order(const Bytes& old, const Slots& index) {
    const std::size_t n = old.size();
    if (index.size() != n + 1 || index[0] != static_cast<Position>(n)) {
        return ::testing::AssertionFailure() << "slot 0 must hold the empty suffix";
    }
    Slots rank(n + 1, -1);
    for (std::size_t slot = 0; slot <= n; ++slot) {
        const Position p = index[slot];
        if (p < 0 || static_cast<std::size_t>(p) > n || rank[static_cast<std::size_t>(p)] != -1) {
            return ::testing::AssertionFailure() << "not a permutation at slot " << slot;
        }
        rank[static_cast<std::size_t>(p)] = static_cast<Position>(slot);
    }
    for (std::size_t slot = 1; slot < n; ++slot) {
        const auto p = static_cast<std::size_t>(index[slot]);
        const auto q = static_cast<std::size_t>(index[slot + 1]);
        const bool ordered =
            old[p] < old[q] || (old[p] == old[q] && rank[p + 1] < rank[q + 1]);
        if (!ordered) {
            return ::testing::AssertionFailure()
                   << "suffixes " << p << " and " << q << " out of order at slot " << slot;
        }
    }
    return ::testing::AssertionSuccess();
}

struct Example {
    std::string name;
    Bytes old;
    Slots index;
    Slots group_of;  // empty: only the inverse is checked
};

TEST(SuffixIndex, KnownInputs) {
    const std::vector<Example> examples = {
        {"empty", {}, {0}, {0}},
        {"byte 00", {0x00}, {1, 0}, {1, 0}},
        {"byte 61", {0x61}, {1, 0}, {1, 0}},
        {"byte FF", {0xFF}, {1, 0}, {1, 0}},
        {"aaaa", bytes_of("aaaa"), {4, 3, 2, 1, 0}, {}},
        {"banana", bytes_of("banana"), {6, 5, 3, 1, 0, 4, 2}, {}},
        {"abab", bytes_of("abab"), {4, 2, 0, 3, 1}, {}},
        {"unsigned FF 00", {0xFF, 0x00}, {2, 1, 0}, {}},
        {"lone zero byte", {0x00, 0x61}, {2, 0, 1}, {1, 2, 0}},
        {"abcabz", bytes_of("abcabz"), {6, 0, 3, 1, 4, 2, 5}, {}},
    };
    for (const Example& example : examples) {
        SCOPED_TRACE(example.name);
        for (const Fill fill :
             {Fill::zero, Fill::minus_one, Fill::lowest, Fill::highest, Fill::noise}) {
            const Built built = build(example.old, fill);
            EXPECT_EQ(built.index, example.index);
            if (!example.group_of.empty()) {
                EXPECT_EQ(built.group_of, example.group_of);
            }
            EXPECT_TRUE(is_inverse(built.index, built.group_of));
        }
    }
}

enum class Kind { random, two_letters, all_equal, period_five, mostly_zero };

Bytes generate(Kind kind, std::size_t n, std::mt19937& rng) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
        case Kind::random:
            out[i] = static_cast<std::uint8_t>(rng());
            break;
        case Kind::two_letters:
            out[i] = (rng() & 1U) != 0 ? 'a' : 'b';
            break;
        case Kind::all_equal:
            out[i] = 'q';
            break;
        case Kind::period_five:
            out[i] = static_cast<std::uint8_t>("abcab"[i % 5]);
            break;
        case Kind::mostly_zero:
            // Rare bytes leave lone buckets, zero ones included.
            out[i] = rng() % 8 == 0 ? static_cast<std::uint8_t>(rng() % 3) : 1;
            break;
        }
    }
    return out;
}

// Sizes around the partition threshold and one that needs many passes.
TEST(SuffixIndex, MatchesNaiveSort) {
    std::mt19937 rng(20240601);
    const std::vector<std::pair<Kind, const char*>> kinds = {
        {Kind::random, "random"},
        {Kind::two_letters, "two letters"},
        {Kind::all_equal, "all equal"},
        {Kind::period_five, "period five"},
        {Kind::mostly_zero, "mostly one value"},
    };
    std::uint32_t seed = 7;
    for (const auto& [kind, name] : kinds) {
        for (const std::size_t n : {0U, 1U, 2U, 15U, 16U, 17U, 31U, 32U, 33U, 100U, 3000U}) {
            SCOPED_TRACE(std::string(name) + ", n = " + std::to_string(n));
            const Bytes old = generate(kind, n, rng);
            const Built built = build(old, Fill::noise, ++seed);
            EXPECT_EQ(built.index, naive_suffix_order(old));
            EXPECT_TRUE(is_inverse(built.index, built.group_of));
        }
    }
}

// Many short inputs over small alphabets reach every branch of the partition
// and the selection with all kinds of ties.
TEST(SuffixIndex, MatchesNaiveSortOnManySmallInputs) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = rng() % 120;
        const auto alphabet = static_cast<std::uint32_t>(1 + rng() % 4);
        Bytes old(n);
        for (auto& byte : old) {
            byte = static_cast<std::uint8_t>(rng() % alphabet);
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Built built = build(old, Fill::noise, static_cast<std::uint32_t>(trial));
        ASSERT_EQ(built.index, naive_suffix_order(old));
        ASSERT_TRUE(is_inverse(built.index, built.group_of));
    }
}

TEST(SuffixIndex, LargeRepetitiveInputs) {
    constexpr std::size_t n = 2U << 20U;
    {
        SCOPED_TRACE("one byte value");
        const Bytes old(n, 0x5A);
        const Built built = build(old);
        Slots descending(n + 1);
        std::iota(descending.rbegin(), descending.rend(), 0);
        EXPECT_EQ(built.index, descending);
        EXPECT_TRUE(is_inverse(built.index, built.group_of));
    }
    {
        SCOPED_TRACE("period three");
        Bytes old(n);
        for (std::size_t i = 0; i < n; ++i) {
            old[i] = static_cast<std::uint8_t>("xyz"[i % 3]);
        }
        const Built built = build(old);
        EXPECT_TRUE(is_suffix_order(old, built.index));
        EXPECT_TRUE(is_inverse(built.index, built.group_of));
    }
}

// Blocks FE FF c1 c2: the FE group reaches the pass with h = 2 in position
// order with keys ordered like the pairs (c1, c2). Choosing the pairs so that
// the middle slot always holds the largest key makes every partition leave
// all but one member in its lower part, so pending work nests once per
// member.
Bytes deeply_nesting_input(int blocks) {
    std::vector<int> block_in_slot(static_cast<std::size_t>(blocks));
    std::iota(block_in_slot.begin(), block_in_slot.end(), 0);
    std::vector<int> key(static_cast<std::size_t>(blocks), -1);
    int next_key = blocks - 1;
    // Replays the partition of a range whose middle member is its maximum:
    // that member swaps with the last one and the range shrinks by one.
    for (int size = blocks; size >= 16; --size) {
        auto& middle = block_in_slot[static_cast<std::size_t>(size / 2)];
        key[static_cast<std::size_t>(middle)] = next_key--;
        std::swap(middle, block_in_slot[static_cast<std::size_t>(size - 1)]);
    }
    for (int& k : key) {
        if (k < 0) {
            k = next_key--;
        }
    }
    Bytes out;
    for (const int k : key) {
        out.insert(out.end(), {0xFE, 0xFF, static_cast<std::uint8_t>(k / 254),
                               static_cast<std::uint8_t>(k % 254)});
    }
    return out;
}

// The same block layout with pairs drawn at random: one large group whose
// keys are shuffled, so partitions nest with equal and upper parts of every
// size left pending, and those upper parts are partitioned in turn.
TEST(SuffixIndex, LargeGroupsWithShuffledKeys) {
    std::mt19937 rng(77);
    for (const std::uint32_t key_bytes : {254U, 12U, 3U}) {
        SCOPED_TRACE("pair bytes below " + std::to_string(key_bytes));
        Bytes old;
        for (int block = 0; block < 6000; ++block) {
            old.insert(old.end(), {0xFE, 0xFF, static_cast<std::uint8_t>(rng() % key_bytes),
                                   static_cast<std::uint8_t>(rng() % key_bytes)});
        }
        const Built built = build(old);
        EXPECT_EQ(built.index, naive_suffix_order(old));
        EXPECT_TRUE(is_inverse(built.index, built.group_of));
    }
}

struct ThreadJob {
    const Bytes* old;
    Built* built;
};

// Pending partitions nest about 8000 deep here; a version that nests calls
// needs well over a megabyte of stack for it.
TEST(SuffixIndex, DeepNestingRunsOnSmallStack) {
    const Bytes old = deeply_nesting_input(8000);
    Built built{Slots(old.size() + 1), Slots(old.size() + 1)};
    ThreadJob job{&old, &built};

    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* work = static_cast<ThreadJob*>(arg);
            build_suffix_index_by_doubling(work->built->index, work->built->group_of, *work->old);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);

    EXPECT_EQ(built.index, naive_suffix_order(old));
    EXPECT_TRUE(is_inverse(built.index, built.group_of));
}

}  // namespace
