#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "delta/induced_sort.hpp"
#include "delta/sort_threads.hpp"
#include "delta/two_stage_sort.hpp"
#include "support/doubling_sort.hpp"
#include "support/inputs.hpp"

namespace {

using bindelta::Position;
using bindelta::SortResult;
using Bytes = std::vector<std::uint8_t>;

// A budget no input here can exhaust.
constexpr std::uint64_t unlimited = std::uint64_t{1} << 40;

// The two-stage sort of `old` into an index full of garbage first.
std::optional<SortResult> two_stage(const Bytes& old, std::vector<Position>& index,
                                    unsigned threads, std::uint64_t budget = unlimited,
                                    const std::atomic<bool>* stop = nullptr) {
    static const std::atomic<bool> keep_going{false};
    std::mt19937 rng(static_cast<std::uint32_t>(old.size()));
    index.resize(old.size() + 1);
    for (auto& v : index) {
        v = static_cast<Position>(rng());
    }
    return bindelta::sort_in_two_stages(index, old, stop == nullptr ? keep_going : *stop,
                                        threads, budget);
}

void expect_sorted_like_reference(const Bytes& old, const std::string& name) {
    const std::vector<Position> want = bindelta::suffix_index_by_doubling(old);
    std::vector<Position> index;
    for (const unsigned threads : {1U, 3U}) {
        ASSERT_EQ(two_stage(old, index, threads), SortResult::sorted) << name;
        ASSERT_EQ(index, want) << name << " on " << threads << " threads";
    }
}

Bytes cycle_0_to_255(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i);
    }
    return out;
}

// A random block, a copy of it with a few bytes changed, and the block again:
// long shared prefixes between suffixes that are not periodic.
Bytes repeated_block(std::size_t block, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const Bytes first = bindelta::testing::random_bytes(rng, block);
    Bytes out = first;
    Bytes second = first;
    for (int i = 0; i < 4; ++i) {
        second[rng() % block] ^= 1;
    }
    out.insert(out.end(), second.begin(), second.end());
    out.insert(out.end(), first.begin(), first.end());
    return out;
}

using bindelta::testing::Shape;

// Inputs whose stars are dense, sparse, deep in repeats, or at the very end,
// where the comparison keys run out of bytes.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"zeros", [](std::size_t n) { return Bytes(n, 0); }},
        {"ff", [](std::size_t n) { return Bytes(n, 0xff); }},
        {"random", [](std::size_t n) {
             std::mt19937 rng(7);
             return bindelta::testing::random_bytes(rng, n);
         }},
        {"binary", [](std::size_t n) {
             std::mt19937 rng(8);
             return bindelta::testing::random_bytes(rng, n, 2);
         }},
        {"period_3", [](std::size_t n) { return bindelta::testing::periodic({1, 9, 4}, n); }},
        {"period_ab", [](std::size_t n) { return bindelta::testing::periodic({'a', 'b'}, n); }},
        {"cycle_0_255", cycle_0_to_255},
        {"fibonacci", [](std::size_t n) { return bindelta::testing::fibonacci(n, 'a', 'b'); }},
        {"fibonacci_ff_00",
         [](std::size_t n) { return bindelta::testing::fibonacci(n, 0xff, 0x00); }},
        // A run of zeros ending in a rise: stars whose keys hold padding zeros
        // next to real ones.
        {"zeros_then_one", [](std::size_t n) {
             Bytes out(n, 0);
             if (n > 0) {
                 out[n - 1] = 1;
             }
             return out;
         }},
        // Copies of one block, each changed at one byte somewhere up to past
        // its end: groups of stars that share stretches shorter and longer
        // than the sort crosses at once, some up to the end of the text.
        {"changed_copies", [](std::size_t n) {
             std::mt19937 rng(9);
             const Bytes block = bindelta::testing::random_bytes(rng, 300, 8);
             Bytes out;
             while (out.size() < n) {
                 Bytes copy = block;
                 copy.push_back(static_cast<std::uint8_t>(rng()));
                 copy[rng() % copy.size()] ^= 0x40;
                 out.insert(out.end(), copy.begin(), copy.end());
             }
             out.resize(n);
             return out;
         }},
        {"ab_zeros_tail", [](std::size_t n) {
             Bytes out = bindelta::testing::periodic({0, 0, 1}, n);
             std::fill(out.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 9)),
                       out.end(), 0);
             return out;
         }},
    };
    return all;
}

TEST(TwoStageSort, MatchesReferenceOnEveryShapeAndLength) {
    // Every length up to 40, where the stars near the end use the short keys,
    // and a few larger ones with big buckets.
    std::vector<std::size_t> lengths(41);
    std::iota(lengths.begin(), lengths.end(), 0);
    lengths.insert(lengths.end(), {255, 256, 257, 5000, 20000});
    for (const auto& shape : shapes()) {
        for (const auto n : lengths) {
            expect_sorted_like_reference(shape.make(n), std::string(shape.name) + " n=" +
                                                            std::to_string(n));
        }
    }
}

TEST(TwoStageSort, MatchesReferenceOnEveryShortBinaryAndTernaryString) {
    std::vector<Position> index;
    bindelta::testing::for_each_short_string([&](const Bytes& old) {
        const bool sorted = two_stage(old, index, 1) == SortResult::sorted &&
                            index == bindelta::suffix_index_by_doubling(old);
        EXPECT_TRUE(sorted) << old.size() << " bytes";
        return sorted;
    });
}

TEST(TwoStageSort, MatchesReferenceOnLargeInputsOnEveryThreadCount) {
    // Over 1 MiB, so that threads classify the text in parts: long runs of
    // one byte cross the parts' ends, rising, falling or up to the end.
    // Buckets of every size, some far larger than the rest, so that the
    // threads share them unevenly.
    constexpr std::size_t mib = std::size_t{1} << 20;
    std::mt19937 rng(11);
    const auto text_with_run = [&](std::size_t before, std::size_t run, Bytes after) {
        Bytes text = bindelta::testing::random_bytes(rng, before, 4);
        text.insert(text.end(), run, 'a');
        text.insert(text.end(), after.begin(), after.end());
        return text;
    };
    Bytes mixed = bindelta::testing::random_bytes(rng, mib, 4);
    const Bytes block = repeated_block(50000, 12);
    mixed.insert(mixed.end(), block.begin(), block.end());
    // A star at every other byte: their list fills all of the index that
    // the parts' notes of their stars leave, or more.
    Bytes alternating(mib + 1, 'a');
    for (std::size_t i = 1; i < alternating.size(); i += 2) {
        alternating[i] = static_cast<std::uint8_t>('b' + rng() % 2);
    }
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"random with repeats", mixed},
        {"star at every other byte", alternating},
        {"run then a larger byte", text_with_run(1000, mib, {'b', 'a', 0})},
        {"run then a smaller byte", text_with_run(300000, mib, {0, 'b', 'a'})},
        {"run to the end", text_with_run(mib / 3, mib, {})},
    };
    // Helpers kept from sort to sort, as a diff keeps them from step to step.
    bindelta::sort_threads::Team team(6);
    for (const auto& [name, text] : cases) {
        const std::vector<Position> want = bindelta::suffix_index_by_doubling(text);
        std::vector<Position> index;
        for (const unsigned threads : {1U, 2U, 3U, 4U, 7U, 40U}) {
            ASSERT_EQ(two_stage(text, index, threads), SortResult::sorted) << name;
            EXPECT_EQ(index, want) << name << " on " << threads << " threads";
        }
        const bindelta::sort_threads::Team::Use using_team(team);
        for (const unsigned threads : {3U, 7U}) {
            ASSERT_EQ(two_stage(text, index, threads), SortResult::sorted) << name;
            EXPECT_EQ(index, want) << name << " on " << threads << " threads of a team";
        }
    }
}

// Lines of words picked at random from a couple of hundred, as in a
// script: its stars agree with others for most of a line, past the stars
// that follow them, and are sorted by those stars' places once the sort
// proves that costly. With `lead` before every word, one sub-bucket holds a
// star per word.
Bytes picked_lines(std::size_t n, std::uint32_t seed, const Bytes& lead = {}) {
    std::mt19937 rng(seed);
    std::vector<Bytes> lines(200);
    for (auto& line : lines) {
        for (std::size_t word = 0, words = 4 + rng() % 12; word < words; ++word) {
            line.insert(line.end(), lead.begin(), lead.end());
            for (std::size_t i = 0, len = 3 + rng() % 8; i < len; ++i) {
                line.push_back(static_cast<std::uint8_t>('a' + rng() % 12));
            }
            line.push_back(' ');
        }
        line.back() = '\n';
    }
    Bytes out;
    while (out.size() < n) {
        const Bytes& line = lines[rng() % lines.size()];
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

TEST(TwoStageSort, MatchesReferenceWhereStarsAgreeFarOnEveryThreadCount) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"picked lines", picked_lines(mib + mib / 4, 31)},
        {"picked lines, small", picked_lines(200000, 32)},
        // A 1 before a letter above the others opens every word: a
        // sub-bucket of over 2^16 stars, more than their places can tell
        // apart.
        {"picked lines, one large sub-bucket", picked_lines(mib + mib / 2, 33, {1, 'a' + 12})},
    };
    for (const auto& [name, text] : cases) {
        const std::vector<Position> want = bindelta::suffix_index_by_doubling(text);
        std::vector<Position> index;
        for (const unsigned threads : {1U, 2U, 4U, 7U}) {
            ASSERT_EQ(two_stage(text, index, threads), SortResult::sorted) << name;
            EXPECT_EQ(index, want) << name << " on " << threads << " threads";
        }
    }
}

TEST(TwoStageSort, GivesUpOnItsBudgetAndTheFallbackSortsTheSame) {
    // Long repeats cost the comparisons about the square of their length; a
    // budget below that ends the sort part-way, on one thread or several,
    // and build_suffix_index then sorts the index it left.
    const struct {
        const char* name;
        Bytes old;
    } cases[] = {
        {"repeated block", repeated_block(20000, 3)},
        {"period 1000", bindelta::testing::periodic(cycle_0_to_255(1000), 60000)},
        {"fibonacci", bindelta::testing::fibonacci(60000, 'a', 'b')},
    };
    const std::atomic<bool> keep_going{false};
    for (const auto& c : cases) {
        const std::vector<Position> want = bindelta::suffix_index_by_doubling(c.old);
        for (const unsigned threads : {1U, 4U}) {
            std::vector<Position> index;
            EXPECT_EQ(two_stage(c.old, index, threads, c.old.size()), std::nullopt) << c.name;
            EXPECT_EQ(bindelta::build_suffix_index(index, c.old, keep_going, threads),
                      SortResult::sorted);
            EXPECT_EQ(index, want) << c.name << " on " << threads << " threads";
        }
        std::vector<Position> index;
        ASSERT_EQ(two_stage(c.old, index, 1), SortResult::sorted) << c.name;
        EXPECT_EQ(index, want) << c.name << " with a budget to spare";
    }
}

TEST(TwoStageSort, GivesUpAtOnceOnALongPeriodicStretch) {
    // Tens of thousands of stars that agree for as long as the stretch lasts:
    // whatever the budget, the sort leaves them to the fallback, which must
    // then sort them from the index left behind.
    const Bytes old = bindelta::testing::periodic({1, 9, 4}, 150000);
    const std::vector<Position> want = bindelta::suffix_index_by_doubling(old);
    const std::atomic<bool> keep_going{false};
    for (const unsigned threads : {1U, 4U}) {
        std::vector<Position> index;
        EXPECT_EQ(two_stage(old, index, threads), std::nullopt);
        EXPECT_EQ(bindelta::build_suffix_index(index, old, keep_going, threads),
                  SortResult::sorted);
        EXPECT_EQ(index, want) << threads << " threads";
    }
}

TEST(TwoStageSort, DefaultBudgetCoversTypicalInputs) {
    // Random and text-like bytes need a few comparisons per star; the budget
    // build_suffix_index gives must not send them to the slower sort.
    std::mt19937 rng(21);
    const Bytes inputs[] = {bindelta::testing::random_bytes(rng, 300000),
                            bindelta::testing::random_bytes(rng, 300000, 4)};
    for (const auto& old : inputs) {
        std::vector<Position> index;
        EXPECT_EQ(two_stage(old, index, 1, bindelta::two_stage_budget(old.size())),
                  SortResult::sorted);
    }
}

TEST(TwoStageSort, ReportsStopped) {
    // Set before the call, and set while the sort runs, at moments in the
    // passes and in the comparisons: every sort either stops or gives the
    // right index.
    std::mt19937 rng(31);
    const Bytes old = bindelta::testing::random_bytes(rng, std::size_t{1} << 21, 3);
    std::vector<Position> index;
    const std::atomic<bool> stopped{true};
    EXPECT_EQ(two_stage(old, index, 1, unlimited, &stopped), SortResult::stopped);
    EXPECT_EQ(two_stage(old, index, 4, unlimited, &stopped), SortResult::stopped);

    const std::vector<Position> want = bindelta::suffix_index_by_doubling(old);
    int stops = 0;
    for (const unsigned threads : {1U, 4U}) {
        for (const int delay_us : {100, 3000, 20000, 60000, 150000}) {
            std::atomic<bool> stop{false};
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                stop.store(true);
            });
            const std::optional<SortResult> result = two_stage(old, index, threads, unlimited, &stop);
            stopper.join();
            ASSERT_TRUE(result.has_value());
            if (*result == SortResult::stopped) {
                ++stops;
            } else {
                EXPECT_EQ(index, want) << threads << " threads, stop after " << delay_us << " us";
            }
        }
    }
    EXPECT_GT(stops, 0);
}

}  // namespace
