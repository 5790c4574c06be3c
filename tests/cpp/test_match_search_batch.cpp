#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "delta/induced_sort.hpp"
#include "delta/leading_pairs.hpp"
#include "delta/match_search.hpp"
#include "delta/match_search_batch.hpp"
#include "delta/match_search_top.hpp"
#include "delta/search_guide.hpp"
#include "support/doubling_sort.hpp"
#include "support/inputs.hpp"

namespace {

using bindelta::InterleavedSearch;
using bindelta::Match;
using bindelta::Position;
using bindelta::testing::bytes_of;
using bindelta::testing::Bytes;
using bindelta::testing::fibonacci;
using bindelta::testing::mutated;
using bindelta::testing::periodic;
using bindelta::testing::random_bytes;

struct Indexed {
    Bytes old;
    std::vector<Position> index;
    std::vector<Position> pair_table;
    std::vector<std::uint64_t> top_keys;
};

// With the bisection's top kept down to single slots, so that every kind of
// suffix (short ones, ones that begin the tail) lands on a node.
Indexed indexed(Bytes old) {
    Indexed in{std::move(old), {}, std::vector<Position>(bindelta::LeadingPairs::slots), {}};
    in.index = bindelta::suffix_index_by_doubling(in.old);
    const std::atomic<bool> keep_going{false};
    EXPECT_TRUE(bindelta::LeadingPairs::fill(in.old, in.pair_table, keep_going));
    const auto levels = static_cast<unsigned>(std::bit_width(in.old.size() + 1));
    in.top_keys.resize(bindelta::BisectionTop::nodes_for(levels));
    EXPECT_TRUE(bindelta::BisectionTop::fill(in.index, in.old, in.top_keys, keep_going));
    return in;
}

// The ways a search may take its first steps: by compares alone, the
// leading pairs, the top levels, or both.
struct FirstSteps {
    const bindelta::LeadingPairs* pairs;
    const bindelta::BisectionTop* top;
    std::string name;
};

std::vector<FirstSteps> first_steps(const bindelta::LeadingPairs& pairs,
                                    const bindelta::BisectionTop& top) {
    return {{nullptr, nullptr, "compares"}, {&pairs, nullptr, "pairs"}, {nullptr, &top, "top"},
            {&pairs, &top, "pairs and top"}};
}

Match reference(const Indexed& in, std::span<const std::uint8_t> tail) {
    return bindelta::find_longest_match(in.index, in.old, tail, 0,
                                        static_cast<Position>(in.old.size()));
}

// Longest agreement of the tail with any old suffix: a compare can agree
// for the whole quick span only if some suffix does.
std::size_t longest_anywhere(const Bytes& old, std::span<const std::uint8_t> tail) {
    std::size_t longest = 0;
    for (std::size_t p = 0; p < old.size(); ++p) {
        longest = std::max(longest, static_cast<std::size_t>(bindelta::common_prefix_length(
                                        std::span(old).subspan(p), tail)));
    }
    return longest;
}

struct Case {
    std::string name;
    Bytes old;
    Bytes probes;
    // Whether every search must be answered: no tail agrees for long.
    bool all_answered;
};

std::vector<Case> cases() {
    std::mt19937 rng(77);
    std::vector<Case> out;
    out.push_back({"empty old", {}, bytes_of("abcabc"), true});
    out.push_back({"one byte", {7}, Bytes{7, 7, 8, 7}, true});
    // Equal candidates, short suffixes that compare equal, unsigned order.
    out.push_back({"abcabz", bytes_of("abcabz"), bytes_of("abmabcabzab"), true});
    out.push_back({"short suffix quirk", bytes_of("abcdab"), bytes_of("abcxabcdabcd"), true});
    out.push_back({"periodic suffixes", bytes_of("xyzxyz"), bytes_of("xyzxyzxyzxy"), true});
    out.push_back({"high bytes", Bytes{0x80, 0x7F, 0xFF, 0x00, 0x80}, Bytes{0x7F, 0x80, 0x80, 0xFF, 0x00}, true});
    out.push_back({"last byte begins tails", bytes_of("qaqbzqq"), bytes_of("qqaqzqbqrpq"), true});
    for (const std::size_t size : {std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{700}, std::size_t{3000}}) {
        const Bytes noise = random_bytes(rng, size);
        out.push_back({"random unrelated " + std::to_string(size), noise, random_bytes(rng, size), true});
        out.push_back({"random edited " + std::to_string(size), noise, mutated(rng, noise, 6), false});
        // Many ties in the first eight bytes, decided past them.
        const Bytes two = random_bytes(rng, size, 2);
        out.push_back({"two letters " + std::to_string(size), two, random_bytes(rng, size, 2), false});
    }
    out.push_back({"zeros", Bytes(1500, 0), Bytes(1700, 0), false});
    Bytes padded = random_bytes(rng, 300, 256);
    padded.resize(1500, 0);
    out.push_back({"random then zeros", padded, mutated(rng, padded, 4), false});
    const Bytes period = periodic(bytes_of("abcab"), 1500);
    out.push_back({"short period", period, mutated(rng, periodic(bytes_of("abcab"), 1700), 3, 3), false});
    out.push_back({"fibonacci word", fibonacci(1597, 'a', 'b'), fibonacci(1200, 'a', 'b'), false});
    // Tails whose first eight bytes tie with many suffixes, and short
    // suffixes that begin them or end in bytes above and below.
    out.push_back({"keys tie", periodic(bytes_of("abcdefgh"), 64), periodic(bytes_of("abcdefgh"), 80), false});
    out.push_back({"short suffixes", bytes_of("abcdefgabcdefghabc"), bytes_of("abcdefgabcabcdefgzabc\xff"), true});
    out.push_back({"short suffix of high bytes", Bytes{1, 0xFF, 0xFF, 0xFF, 2, 0xFF, 0xFF},
                   Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF}, true});
    return out;
}

// One search at a time, with each way of taking the first steps.
TEST(BisectionTop, SearchesAnswerAsTheBisection) {
    for (const Case& c : cases()) {
        const Indexed in = indexed(c.old);
        const bindelta::LeadingPairs pairs(in.pair_table);
        const bindelta::BisectionTop top(in.top_keys);
        for (const FirstSteps& steps : first_steps(pairs, top)) {
            for (std::size_t at = 0; at < c.probes.size(); ++at) {
                const auto tail = std::span<const std::uint8_t>(c.probes).subspan(at);
                const Match want = reference(in, tail);
                const Match got = bindelta::find_with_guide(in.index, {}, in.old, tail, steps.pairs, steps.top);
                ASSERT_EQ(got.length, want.length) << c.name << ", " << steps.name << ", tail at " << at;
                ASSERT_EQ(got.position, want.position) << c.name << ", " << steps.name << ", tail at " << at;
            }
        }
    }
}

// The bisection over the sorted suffixes themselves while a suffix's first
// two bytes decide against a tail that begins with first, second: a suffix
// of one byte never compares below a tail it begins. Returns low, high and
// the node, as a pair's table entry holds them.
std::array<std::size_t, 3> steps_by_suffixes(const Indexed& in, std::uint8_t first,
                                             std::uint8_t second) {
    std::size_t low = 0;
    std::size_t high = in.old.size();
    std::size_t node = 0;
    while (high - low >= 2) {
        const std::size_t mid = low + (high - low) / 2;
        const auto position = static_cast<std::size_t>(in.index[mid]);
        const std::uint8_t* const suffix = in.old.data() + position;
        bool below = suffix[0] < first;
        if (suffix[0] == first && in.old.size() - position >= 2) {
            if (suffix[1] == second) {
                break;
            }
            below = suffix[1] < second;
        }
        bindelta::step_bisection(below, mid, node, low, high);
    }
    return {low, high, node};
}

// Every pair of leading bytes: the pair table holds where the bisection
// stands once the pair has decided all it can, and so the answers agree.
// The pairs that begin with the old bytes' last byte step differently from
// the empty pairs beside them, which share their slot range; where that
// byte occurs only at the end, every such step meets the one-byte suffix.
// Pairs absent, present once and many times settle in groups.
TEST(LeadingPairs, EveryPairStandsAndAnswersAsTheBisection) {
    std::mt19937 rng(91);
    // Random letters ending in q, with q before it or not.
    const auto letters = [&](std::size_t size, bool q_before) {
        Bytes out = random_bytes(rng, size, 26);
        std::transform(out.begin(), out.end(), out.begin(), [&](std::uint8_t b) {
            const auto letter = static_cast<std::uint8_t>('a' + b);
            return letter == 'q' && !q_before ? std::uint8_t{'z'} : letter;
        });
        out.push_back('q');
        return out;
    };
    Bytes zeros_then_one(3000, 0);
    zeros_then_one.back() = 1;
    const std::vector<std::pair<std::string, Bytes>> olds = {
        {"empty", {}},
        {"one byte", {7}},
        {"last byte only at the end", letters(400, false)},
        {"last byte also before", letters(400, true)},
        {"every byte value", random_bytes(rng, 2000)},
        {"most pairs present", random_bytes(rng, 300000)},
        {"ends in 0xFF", Bytes{3, 0xFF, 0, 0xFF, 0xFF}},
        {"ends in 0x00", Bytes{0, 0, 7, 0}},
        {"zeros", Bytes(3000, 0)},
        {"zeros then one", zeros_then_one},
        {"fibonacci word", fibonacci(4000, 'a', 'b')},
    };
    for (const auto& [name, old] : olds) {
        const Indexed in = indexed(old);
        const bindelta::LeadingPairs pairs(in.pair_table);
        for (unsigned first = 0; first < 256; ++first) {
            for (unsigned second = 0; second < 256; ++second) {
                const auto a = static_cast<std::uint8_t>(first);
                const auto b = static_cast<std::uint8_t>(second);
                const Position* const entry =
                    in.pair_table.data() + ((first << 8) | second) * bindelta::LeadingPairs::fields;
                const std::array<std::size_t, 3> stored = {static_cast<std::size_t>(entry[0]),
                                                           static_cast<std::size_t>(entry[1]),
                                                           static_cast<std::uint32_t>(entry[2])};
                ASSERT_EQ(stored, steps_by_suffixes(in, a, b)) << name << ", pair " << first << " " << second;
                for (const Bytes& tail : {Bytes{a, b}, Bytes{a, b, a, 'q'}}) {
                    const Match want = reference(in, tail);
                    const Match got = bindelta::find_with_guide(in.index, {}, in.old, tail, &pairs);
                    ASSERT_EQ(got.length, want.length) << name << ", pair " << first << " " << second;
                    ASSERT_EQ(got.position, want.position) << name << ", pair " << first << " " << second;
                }
            }
        }
    }
}

// Old bytes large enough for the tables to be filled in parts on threads:
// the pairs counted and settled, and the top's subtrees, in parts that
// split runs, pairs and subtrees anywhere, give the one-thread tables.
TEST(FirstStepTables, SameOnEveryThreadCount) {
    std::mt19937 rng(17);
    Bytes letters_then_end = random_bytes(rng, (std::size_t{3} << 19) + 5, 26);
    letters_then_end.push_back(200);  // the last byte, nowhere before it
    const std::vector<std::pair<std::string, Bytes>> olds = {
        {"random", random_bytes(rng, std::size_t{1} << 20)},
        {"letters, a lone last byte", letters_then_end},
        {"edited repeats", mutated(rng, periodic(random_bytes(rng, 5000), std::size_t{5} << 19), 300)},
    };
    const std::atomic<bool> keep_going{false};
    for (const auto& [name, old] : olds) {
        std::vector<Position> index(old.size() + 1);
        ASSERT_EQ(bindelta::build_suffix_index(index, old, keep_going, 4),
                  bindelta::SortResult::sorted);
        const std::size_t nodes =
            bindelta::BisectionTop::nodes_for(bindelta::BisectionTop::levels_for(old.size()));
        std::vector<Position> one_pairs(bindelta::LeadingPairs::slots);
        std::vector<std::uint64_t> one_keys(nodes);
        ASSERT_TRUE(bindelta::LeadingPairs::fill(old, one_pairs, keep_going, 1));
        ASSERT_TRUE(bindelta::BisectionTop::fill(index, old, one_keys, keep_going, 1));
        for (const unsigned threads : {2U, 3U, 8U}) {
            std::vector<Position> pairs(bindelta::LeadingPairs::slots, -7);
            std::vector<std::uint64_t> keys(nodes, 7);
            ASSERT_TRUE(bindelta::LeadingPairs::fill(old, pairs, keep_going, threads));
            ASSERT_TRUE(bindelta::BisectionTop::fill(index, old, keys, keep_going, threads));
            EXPECT_EQ(pairs, one_pairs) << name << ", " << threads << " threads";
            EXPECT_EQ(keys, one_keys) << name << ", " << threads << " threads";
        }
    }
}

// Batches of every length around the number of lanes, at every start, with
// each way of taking the first steps: each answer is the bisection's, or
// left unanswered only for a tail that agrees with some suffix for long.
TEST(InterleavedSearch, AnswersAsTheBisection) {
    for (const Case& c : cases()) {
        const Indexed in = indexed(c.old);
        const bindelta::LeadingPairs pairs(in.pair_table);
        const bindelta::BisectionTop top(in.top_keys);
        for (const FirstSteps& steps : first_steps(pairs, top)) {
            InterleavedSearch search(in.index, in.old);
            search.use_leading_pairs(steps.pairs);
            search.use_top(steps.top);
            const std::size_t total = c.probes.size();
            for (const std::size_t batch : {std::size_t{1}, InterleavedSearch::lanes - 1,
                                            InterleavedSearch::lanes + 1, total}) {
                std::vector<Match> answers(total, Match{-7, -7});
                for (std::size_t first = 0; first < total; first += batch) {
                    const std::size_t count = std::min(batch, total - first);
                    search.search(c.probes, first, std::span(answers).subspan(first, count));
                }
                for (std::size_t at = 0; at < total; ++at) {
                    const auto tail = std::span<const std::uint8_t>(c.probes).subspan(at);
                    const std::string where = c.name + ", " + steps.name + ", batch " +
                                              std::to_string(batch) + ", tail at " +
                                              std::to_string(at);
                    if (answers[at].was_given_up()) {
                        ASSERT_FALSE(c.all_answered) << where;
                        ASSERT_GE(longest_anywhere(in.old, tail), InterleavedSearch::quick_span) << where;
                        continue;
                    }
                    const Match want = reference(in, tail);
                    ASSERT_EQ(answers[at].length, want.length) << where;
                    ASSERT_EQ(answers[at].position, want.position) << where;
                }
            }
        }
    }
}

// The batch finder, interleaving, in the orders a scan and other callers may
// ask: one step at a time, with jumps, each tail twice, backwards, and tails
// of another buffer in between.
TEST(BatchFinder, AnswersAsTheBisectionInAnyOrder) {
    for (const Case& c : cases()) {
        const Indexed in = indexed(c.old);
        const bindelta::LeadingPairs pairs(in.pair_table);
        const bindelta::BisectionTop top(in.top_keys);
        const std::size_t total = c.probes.size();
        std::vector<std::size_t> every(total);
        for (std::size_t at = 0; at < total; ++at) {
            every[at] = at;
        }
        std::vector<std::size_t> jumps;
        std::vector<std::size_t> twice;
        for (std::size_t at = 0; at < total; at += at % 40 == 39 ? std::size_t{23} : std::size_t{1}) {
            jumps.push_back(at);
        }
        for (const std::size_t at : every) {
            twice.insert(twice.end(), {at, at});
        }
        std::vector<std::size_t> backwards(every.rbegin(), every.rend());
        std::mt19937 rng(3);
        const Bytes foreign = random_bytes(rng, total);
        for (const auto* order : {&every, &jumps, &twice, &backwards}) {
            bindelta::BatchFinder finder(in.index, in.old, c.probes, true);
            finder.use_leading_pairs(&pairs);
            finder.use_top(&top);
            for (const std::size_t at : *order) {
                const auto tail = std::span<const std::uint8_t>(c.probes).subspan(at);
                const Match want = reference(in, tail);
                const Match got = finder.find(tail);
                ASSERT_EQ(got.length, want.length) << c.name << ", tail at " << at;
                ASSERT_EQ(got.position, want.position) << c.name << ", tail at " << at;
                if (at % 17 == 5) {
                    const auto other = std::span<const std::uint8_t>(foreign).subspan(at);
                    const Match other_want = reference(in, other);
                    const Match other_got = finder.find(other);
                    ASSERT_EQ(other_got.length, other_want.length) << c.name << ", foreign at " << at;
                    ASSERT_EQ(other_got.position, other_want.position) << c.name << ", foreign at " << at;
                }
            }
        }
    }
}

}  // namespace
