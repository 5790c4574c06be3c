/*
 * Checks that the search guided by the tree gives the same length and position as the plain search
 * over the suffix index, which serves as the reference. Each case pairs old bytes with probe
 * bytes: indexed() builds the arrays, and expect_same_matches() puts the same probe tails to both
 * searches. The index must be built before the tree, which is derived from it. One seeded
 * generator runs through the random cases in turn, so adding or moving a case changes the data of
 * those after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "delta/match_search.hpp"
#include "delta/search_tree.hpp"
#include "delta/suffix_index.hpp"

namespace {

using bindelta::Match;
using bindelta::Position;
using Bytes = std::vector<std::uint8_t>;

struct Indexed {
    Bytes old;
    std::vector<Position> index;
    std::vector<Position> tree;
};

Indexed indexed(Bytes old) {
    Indexed result{std::move(old), {}, {}};
    const std::size_t slots = result.old.size() + 1;
    // There is one slot more than there are old bytes, so even empty input gets a slot. A negative
    // fill is no valid position, so a slot the build leaves unwritten does not pass for a result.
    result.index.assign(slots, -7);
    result.tree.assign(slots, -7);
    bindelta::build_suffix_index(result.index, result.tree, result.old);
    // The tree array has just served as the second array of the index build. Overwriting it shows
    // that build_search_tree() does not depend on what that left behind.
    std::fill(result.tree.begin(), result.tree.end(), 0x5A5A5A5A);
    bindelta::build_search_tree(result.index, result.old, result.tree);
    return result;
}

// Every tail of `probe_bytes` must get exactly the reference search's answer.
void expect_same_matches(const Indexed& in, const Bytes& probe_bytes, const std::string& name) {
    const auto n = static_cast<Position>(in.old.size());
    for (std::size_t start = 0; start < probe_bytes.size(); ++start) {
        const std::span<const std::uint8_t> tail(probe_bytes.data() + start, probe_bytes.size() - start);
        const Match want = bindelta::find_longest_match(in.index, in.old, tail, 0, n);
        const Match got = bindelta::find_longest_match_guided(in.index, in.tree, in.old, tail);
        // A failed ASSERT returns from this helper only: the other tails of the case are skipped,
        // but the test goes on to its next case.
        ASSERT_EQ(got.length, want.length) << name << " tail at " << start;
        ASSERT_EQ(got.position, want.position) << name << " tail at " << start;
    }
}

Bytes random_bytes(std::mt19937& rng, std::size_t size, int alphabet) {
    std::uniform_int_distribution<int> byte(0, alphabet - 1);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(byte(rng));
    }
    return out;
}

Bytes repeated(const std::string& period, std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(period[i % period.size()]);
    }
    return out;
}

// A copy with scattered substitutions, insertions and deletions.
Bytes mutated(std::mt19937& rng, const Bytes& source, int edits, int alphabet) {
    Bytes out = source;
    std::uniform_int_distribution<int> byte(0, alphabet - 1);
    // Deletions can empty the copy; out.size() - 1 would then wrap to a huge upper bound, hence
    // the second condition.
    for (int e = 0; e < edits && !out.empty(); ++e) {
        std::uniform_int_distribution<std::size_t> where(0, out.size() - 1);
        const auto at = static_cast<std::ptrdiff_t>(where(rng));
        switch (rng() % 3) {
            case 0: out[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(byte(rng)); break;
            case 1: out.insert(out.begin() + at, static_cast<std::uint8_t>(byte(rng))); break;
            default: out.erase(out.begin() + at); break;
        }
    }
    return out;
}

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SearchTree, AgreesWithTheBisectionOnEveryTail) {
    std::mt19937 rng(1234);
    struct Case {
        std::string name;
        Bytes old;
        Bytes probes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty old", {}, text("abc")});
    cases.push_back({"one byte", {7}, Bytes{7, 7, 8}});
    cases.push_back({"abcabz", text("abcabz"), text("abmabcabzab")});
    cases.push_back({"prefix quirk", text("abcdab"), text("abcxabcdabcd")});
    cases.push_back({"xyz", text("xyzxyz"), text("xyzxyzxyzxy")});
    for (const std::size_t size : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{300}, std::size_t{3000}}) {
        const Bytes old = random_bytes(rng, size, 256);
        cases.push_back({"random " + std::to_string(size), old, mutated(rng, old, 8, 256)});
        const Bytes two = random_bytes(rng, size, 2);
        cases.push_back({"two letters " + std::to_string(size), two, mutated(rng, two, 8, 2)});
    }
    const Bytes zeros(2000, 0);
    cases.push_back({"zeros against zeros", zeros, Bytes(2500, 0)});
    cases.push_back({"zeros against edited zeros", zeros, mutated(rng, zeros, 5, 3)});
    Bytes padded = random_bytes(rng, 500, 256);
    padded.resize(2500, 0);
    cases.push_back({"random then zeros", padded, mutated(rng, padded, 6, 256)});
    const Bytes period = repeated("abcab", 2000);
    // These edits write bytes 0 to 2, which the text does not contain, so each substituted or
    // inserted byte cuts a long periodic match.
    cases.push_back({"short period", period, mutated(rng, repeated("abcab", 2600), 4, 3)});
    const Bytes fib = [] {
        std::string a = "a";
        std::string b = "ab";
        // Grows "ab", "aba", "abaab" and so on; the lengths 2, 3, 5, 8 run up to 1597, the first
        // not below 1500.
        while (b.size() < 1500) {
            std::string next = b + a;
            a = b;
            b = next;
        }
        return text(b);
    }();
    cases.push_back({"fibonacci word", fib, mutated(rng, fib, 3, 2)});
    for (const auto& c : cases) {
        expect_same_matches(indexed(c.old), c.probes, c.name);
    }
}

}  // namespace
