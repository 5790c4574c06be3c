/*
 * Checks that searches helped by a guide, by leading pairs or by a cache give exactly the length
 * and position of find_longest_match, which is the reference throughout. indexed() builds the
 * suffix index first and the guide from it, and the tests then ask for tails of probe bytes in
 * various orders. The stateless find_with_guide is tried on every tail, while a GuideFinder
 * carries its cache from one search to the next, so there the order of the tails matters. The last
 * two tests add a cutoff that makes searches give up, and whole scans whose deltas must equal
 * those of a BisectionFinder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "delta/match_search.hpp"
#include "delta/scan.hpp"
#include "delta/search_guide.hpp"
#include "support/doubling_sort.hpp"
#include "support/bisection_finder.hpp"
#include "support/inputs.hpp"
#include "support/scan_harness.hpp"

namespace {

using bindelta::Match;
using bindelta::Position;
using Bytes = std::vector<std::uint8_t>;
using bindelta::testing::bytes_of;
using bindelta::testing::fibonacci;
using bindelta::testing::periodic;
using bindelta::testing::random_bytes;

// The three tables describe the bytes in old and are good for those bytes only. Finders are built
// over these vectors, so an Indexed has to stay alive and unchanged while one of them is in use.
struct Indexed {
    Bytes old;
    std::vector<Position> index;
    std::vector<Position> guide;
    std::vector<Position> pair_table;
};

Indexed indexed(Bytes old) {
    Indexed result{std::move(old), {}, {}, std::vector<Position>(bindelta::LeadingPairs::slots)};
    // The index and the guide have one slot more than there are old bytes, so an empty old still
    // gets one slot.
    const std::size_t slots = result.old.size() + 1;
    // -7 is no position in old, so a slot that the sort failed to write could not pass for a
    // result.
    result.index.assign(slots, -7);
    result.guide.assign(slots, -7);
    // The sort takes the guide's vector as its second array and may leave anything in it. The fill
    // that follows replaces those leftovers, so the guide build cannot come out right by leaning
    // on them.
    bindelta::build_suffix_index_by_doubling(result.index, result.guide, result.old);
    std::fill(result.guide.begin(), result.guide.end(), 0x5A5A5A5A);
    // Both builds are expected to return true while this flag stays false. The checks are EXPECT
    // and not ASSERT because ASSERT returns without a value, which a function returning Indexed
    // cannot do.
    const std::atomic<bool> keep_going{false};
    EXPECT_TRUE(bindelta::build_search_guide(result.index, result.old, result.guide, keep_going));
    EXPECT_TRUE(bindelta::LeadingPairs::fill(result.old, result.pair_table, keep_going));
    return result;
}

// Every tail of `probe_bytes` must get exactly the reference search's answer.
void expect_same_matches(const Indexed& in, const Bytes& probe_bytes, const std::string& name) {
    const auto n = static_cast<Position>(in.old.size());
    // Tails run from the whole of the probe bytes down to the last byte alone: "abc" gives "abc",
    // "bc" and "c". The empty tail is not asked for.
    for (std::size_t start = 0; start < probe_bytes.size(); ++start) {
        const std::span<const std::uint8_t> tail(probe_bytes.data() + start, probe_bytes.size() - start);
        const Match want = bindelta::find_longest_match(in.index, in.old, tail, 0, n);
        const Match got = bindelta::find_with_guide(in.index, in.guide, in.old, tail);
        // A failed ASSERT leaves this function only, so the caller goes on with its next case.
        // Positions are compared as well as lengths because several old positions can match
        // equally far, and a scan that took another of them would write a different delta.
        ASSERT_EQ(got.length, want.length) << name << " tail at " << start;
        ASSERT_EQ(got.position, want.position) << name << " tail at " << start;
        // The first steps skipped by the leading pairs, with and without
        // the guide for the rest.
        const bindelta::LeadingPairs pairs(in.pair_table);
        // An empty span stands for having no guide, so the second round leaves everything after
        // the skipped steps to plain compares.
        for (const auto guide : {std::span<const Position>(in.guide), std::span<const Position>()}) {
            const Match skipped = bindelta::find_with_guide(in.index, guide, in.old, tail, &pairs);
            ASSERT_EQ(skipped.length, want.length) << name << " tail at " << start << " by pairs";
            ASSERT_EQ(skipped.position, want.position) << name << " tail at " << start << " by pairs";
        }
    }
}

// A copy with scattered one-byte substitutions, insertions and deletions.
Bytes single_byte_edits(std::mt19937& rng, const Bytes& source, int edits, int alphabet) {
    Bytes out = source;
    std::uniform_int_distribution<int> byte(0, alphabet - 1);
    // The loop stops once deletions have used up the bytes: with size 0, the upper bound size - 1
    // below would wrap to a huge number.
    for (int e = 0; e < edits && !out.empty(); ++e) {
        // Made anew for each edit because insertions and deletions change the size: after one
        // deletion from 3 bytes the range is 0..1. An insertion goes before an existing byte, so
        // nothing is ever appended at the end.
        std::uniform_int_distribution<std::size_t> where(0, out.size() - 1);
        const auto at = static_cast<std::ptrdiff_t>(where(rng));
        // A substitution may draw the byte that is already there, so edits is an upper limit on
        // the changes and not their exact number.
        switch (rng() % 3) {
            case 0: out[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(byte(rng)); break;
            case 1: out.insert(out.begin() + at, static_cast<std::uint8_t>(byte(rng))); break;
            default: out.erase(out.begin() + at); break;
        }
    }
    return out;
}

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Runs of one byte of random lengths, each ended by another byte, so that
// runs in the old and new bytes end at every relative offset.
Bytes runs(std::mt19937& rng, std::size_t size, std::size_t longest) {
    std::uniform_int_distribution<std::size_t> length(1, longest);
    Bytes out;
    // Each round adds a run and its ending byte, which can overshoot size. With size 5, "aaab"
    // followed by "aab" makes 7 bytes and is cut to "aaaba", so the last run may lack its ending
    // byte.
    while (out.size() < size) {
        out.insert(out.end(), length(rng), 'a');
        out.push_back(rng() % 4 == 0 ? 'c' : 'b');
    }
    out.resize(size);
    return out;
}

TEST(SearchGuide, AgreesWithTheBisectionOnEveryTail) {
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
    // The one-byte suffix begins tails of every length, and bytes around it.
    cases.push_back({"last byte begins tails", text("qaqbzqq"), text("qqaqzqbqrpq")});
    cases.push_back({"last byte lowest", text("zyx\x01"), text("\x01\x01\x00\x01\x02zy\x01")});
    cases.push_back({"last byte highest", text("abc\xff"), Bytes{0xFF, 0xFE, 0xFF, 0x61, 0x62, 0x63, 0xFF, 0xFF}});
    // 15, 16 and 17 put lengths just below, at and just above 16 next to two much longer ones. The
    // element type is spelled out because all items of the list must have the same one.
    for (const std::size_t size : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{300}, std::size_t{3000}}) {
        const Bytes old = random_bytes(rng, size, 256);
        // The probes are an edited copy of old, so many tails agree with old for a long stretch
        // and then part from it at an edit. Unrelated bytes would mostly test short matches.
        cases.push_back({"random " + std::to_string(size), old, single_byte_edits(rng, old, 8, 256)});
        const Bytes two = random_bytes(rng, size, 2);
        cases.push_back({"two letters " + std::to_string(size), two, single_byte_edits(rng, two, 8, 2)});
    }
    const Bytes zeros(2000, 0);
    // The new run is longer than old: the tail at 0 has 2500 zeros, but no match can exceed the
    // 2000 in old. From tail 500 on, the tail itself is what ends the match.
    cases.push_back({"zeros against zeros", zeros, Bytes(2500, 0)});
    cases.push_back({"zeros against edited zeros", zeros, single_byte_edits(rng, zeros, 5, 3)});
    Bytes padded = random_bytes(rng, 500, 256);
    // resize appends 2000 zeros to the 500 random bytes, so old has both a part with hardly any
    // repeats and one long run that reaches its end.
    padded.resize(2500, 0);
    cases.push_back({"random then zeros", padded, single_byte_edits(rng, padded, 6, 256)});
    const Bytes period = periodic(bytes_of("abcab"), 2000);
    cases.push_back({"short period", period, single_byte_edits(rng, periodic(bytes_of("abcab"), 2600), 4, 3)});
    const Bytes fib = fibonacci(1597, 'a', 'b');
    cases.push_back({"fibonacci word", fib, single_byte_edits(rng, fib, 3, 2)});
    for (const auto& c : cases) {
        // The Indexed is a temporary that lives until the call returns, which is long enough
        // because expect_same_matches keeps nothing of it.
        expect_same_matches(indexed(c.old), c.probes, c.name);
    }
}

// Tail orders the cached finder must handle: the scan's one step at a time,
// each tail twice, irregular steps (the cache's step changes, or jumps past what it knows),
// going back, and tails of another buffer with slightly different bytes
// in between, which must neither use nor disturb what is cached for the new
// bytes.
enum class Order { every, twice, steps, backwards, foreign };

std::vector<std::size_t> tail_starts(Order order, std::size_t size) {
    std::vector<std::size_t> starts;
    if (order == Order::steps) {
        // Seeded with the size, so new bytes of equal length get the same starts on every run, for
        // the pinned and the unpinned finder alike.
        std::mt19937 rng(static_cast<std::uint32_t>(size));
        // Nine of the 15 steps are 1, so short stretches of consecutive tails alternate with small
        // skips and the jumps of 40 and 300. The steps average 363 / 15, about 24, so 2500 bytes
        // give roughly a hundred starts.
        constexpr std::size_t step[] = {1, 1, 1, 1, 1, 2, 3, 1, 1, 2, 7, 1, 40, 1, 300};
        for (std::size_t at = 0; at < size; at += step[rng() % std::size(step)]) {
            starts.push_back(at);
        }
        return starts;
    }
    for (std::size_t at = 0; at < size; ++at) {
        // For a size of 4, backwards gives 3, 2, 1, 0 and twice gives 0, 0, 1, 1, 2, 2, 3, 3. The
        // foreign order has the same starts as every; its extra searches are made by
        // expect_finder_agrees. A size of 0 gives no starts.
        starts.push_back(order == Order::backwards ? size - 1 - at : at);
        if (order == Order::twice) {
            starts.push_back(at);
        }
    }
    return starts;
}

// A finder given the new bytes, or one that takes them from the tails.
void expect_finder_agrees(const Indexed& in, const Bytes& new_bytes, Order order, bool pinned,
                          const std::string& name) {
    const auto n = static_cast<Position>(in.old.size());
    Bytes other = new_bytes;
    // Bytes 50, 147, 244 and so on are raised by one, with 255 wrapping to 0, so each of them
    // really differs. Between them the two buffers agree, so something cached for one could look
    // right for the other.
    for (std::size_t i = 50; i < other.size(); i += 97) {
        ++other[i];
    }
    // One finder serves all the starts, so what it cached at earlier tails is there at the later
    // ones. A new finder for each tail would leave the cache untested.
    const bindelta::GuideFinder finder =
        pinned ? bindelta::GuideFinder(in.index, in.guide, in.old, new_bytes)
               : bindelta::GuideFinder(in.index, in.guide, in.old);
    for (const std::size_t start : tail_starts(order, new_bytes.size())) {
        const std::size_t size = new_bytes.size() - start;
        const std::span<const std::uint8_t> tail(new_bytes.data() + start, size);
        const Match want = bindelta::find_longest_match(in.index, in.old, tail, 0, n);
        // At starts 1, 4, 7 and so on the foreign tail, of the same length and offset, is asked
        // for just before the finder's own. The search right after it shows whether the foreign
        // one disturbed the cache.
        if (order == Order::foreign && start % 3 == 1) {
            const std::span<const std::uint8_t> foreign(other.data() + start, size);
            const Match foreign_want =
                bindelta::find_longest_match(in.index, in.old, foreign, 0, n);
            const Match foreign_got = finder.find(foreign);
            ASSERT_EQ(foreign_got.length, foreign_want.length) << name << " foreign at " << start;
            ASSERT_EQ(foreign_got.position, foreign_want.position) << name << " foreign at " << start;
        }
        const Match got = finder.find(tail);
        ASSERT_EQ(got.length, want.length) << name << " tail at " << start;
        ASSERT_EQ(got.position, want.position) << name << " tail at " << start;
    }
}

TEST(SearchGuide, CachedFinderAgreesWithTheBisection) {
    std::mt19937 rng(99);
    struct Case {
        std::string name;
        Bytes old;
        Bytes probes;
    };
    std::vector<Case> cases;
    const Bytes zeros(3000, 0);
    cases.push_back({"zeros against zeros", zeros, zeros});
    cases.push_back({"zeros against more zeros", zeros, Bytes(4100, 0)});
    cases.push_back({"zeros against fewer zeros", zeros, Bytes(1700, 0)});
    cases.push_back({"zeros against edited zeros", zeros, single_byte_edits(rng, zeros, 6, 3)});
    cases.push_back({"edited zeros against zeros", single_byte_edits(rng, zeros, 6, 3), zeros});
    // The mark sits at 900 in old, but at 1400 and 2601 in the probes, so the runs of zeros before
    // it differ in length between the two sides.
    const Bytes marked = joined({Bytes(900, 0), Bytes{9}, Bytes(1800, 0)});
    cases.push_back({"marked zeros, mark moved", marked,
                     joined({Bytes(1400, 0), Bytes{9}, Bytes(1200, 0), Bytes{9}, Bytes(700, 0)})});
    Bytes padded = random_bytes(rng, 400, 256);
    padded.resize(3000, 0);
    cases.push_back({"random then zeros", padded, padded});
    cases.push_back({"random then zeros, edited", padded, single_byte_edits(rng, padded, 5, 256)});
    const Bytes run_bytes = runs(rng, 3000, 90);
    cases.push_back({"runs against runs", run_bytes, runs(rng, 3000, 90)});
    cases.push_back({"runs against edited runs", run_bytes, single_byte_edits(rng, run_bytes, 6, 4)});
    // A period made of one long run: steps of one and of the period
    // alternate at the same old positions.
    const Bytes run_period = periodic(bytes_of(std::string(40, 'a') + "b"), 3000);
    cases.push_back({"period of a run", run_period, single_byte_edits(rng, run_period, 5, 3)});
    cases.push_back({"edited period of a run", single_byte_edits(rng, run_period, 5, 3), run_period});
    // The list holds plain character pointers, each turned into a std::string as the loop takes
    // it. The new bytes of the first case below run 600 bytes longer than old, so early tails can
    // outlast it.
    for (const std::string period : {"ab", "abc", "abcdefg", "abcdefghijklmnop", "aab"}) {
        const Bytes old = periodic(bytes_of(period), 2500);
        cases.push_back({"period " + period, old, periodic(bytes_of(period), 3100)});
        cases.push_back({"period " + period + ", edited", old, single_byte_edits(rng, old, 5, 4)});
        cases.push_back({"edited period " + period, single_byte_edits(rng, old, 5, 4), old});
    }
    const Bytes two = random_bytes(rng, 2500, 2);
    cases.push_back({"two letters", two, single_byte_edits(rng, two, 8, 2)});
    const Bytes text_like = random_bytes(rng, 2500, 256);
    cases.push_back({"random", text_like, single_byte_edits(rng, text_like, 8, 256)});
    for (const auto& c : cases) {
        // The tables are built once for each case and shared by its ten runs, five orders with and
        // without pinning. Only the finder, with its cache, starts afresh in each run.
        const Indexed in = indexed(c.old);
        for (const Order order :
             {Order::every, Order::twice, Order::steps, Order::backwards, Order::foreign}) {
            for (const bool pinned : {true, false}) {
                expect_finder_agrees(in, c.probes, order, pinned,
                                     c.name + " order " + std::to_string(static_cast<int>(order)) +
                                         (pinned ? " pinned" : " unpinned"));
            }
        }
    }
}

// With its cutoff reached, a finder gives up the searches whose long
// compares run past a MiB (on the way to an answer that may be short) and
// answers the others; what it caches on the way
// stays true, so that once the cutoff is lifted every answer is exact again.
TEST(SearchGuide, CutoffGivesUpLongSearchesOnly) {
    std::mt19937 rng(2024);
    // A period of 1000 random bytes over 3 MiB: a tail of the same period
    // agrees for up to MiBs with the suffixes the bisection compares it
    // with; a random tail does not get past a few bytes.
    const Bytes block = random_bytes(rng, 1000, 256);
    Bytes old;
    // Whole blocks are added until the size reaches 3 * 2^20 = 3145728, which takes 3146 blocks,
    // or 3146000 bytes. No block is cut, so old ends at a period boundary.
    while (old.size() < (std::size_t{3} << 20)) {
        old.insert(old.end(), block.begin(), block.end());
    }
    const Indexed in = indexed(old);
    const auto n = static_cast<Position>(in.old.size());
    Bytes new_bytes = joined({random_bytes(rng, 2000, 256), old});
    // Starts 0 and 1 lie in the 2000 random bytes, and 2000 is where the copy of old begins. 1999
    // has a single random byte before that copy; should this byte happen to equal the last of the
    // block, the tail continues the period and is a long one too. That is why the check on
    // given-up searches allows 1999. It comes last, after the long tails have had their chance to
    // fill the cache.
    const std::vector<std::size_t> starts = {0, 1, 2000, 2001, 2999, 500000, 1999};
    for (const bool with_guide : {false, true}) {
        SCOPED_TRACE(with_guide ? "with the guide" : "plain compares");
        bindelta::GuideFinder finder(
            in.index, with_guide ? std::span<const Position>(in.guide) : std::span<const Position>(),
            in.old, new_bytes);
        bindelta::SearchCutoff cutoff;
        // Set before the first search, so every search of the first round runs with the cutoff
        // already reached.
        cutoff.stop.store(true);
        // The finder gets a pointer, and the later change of stop has to reach it that way, so the
        // cutoff must stay alive for as long as searches are made.
        finder.give_up_at(&cutoff);
        std::size_t given_up = 0;
        for (const std::size_t start : starts) {
            const std::span<const std::uint8_t> tail(new_bytes.data() + start, new_bytes.size() - start);
            const Match want = bindelta::find_longest_match(in.index, in.old, tail, 0, n);
            const Match got = finder.find(tail);
            // A search given up has no length or position to compare; it is only counted, and
            // checked for having been allowed to give up.
            if (got.was_given_up()) {
                ++given_up;
                // The random tails are decided within a few bytes.
                EXPECT_GE(start, 1999U);
            } else {
                EXPECT_EQ(got.length, want.length) << "tail at " << start;
                EXPECT_EQ(got.position, want.position) << "tail at " << start;
            }
        }
        // Required only with plain compares, where the long tails have to be compared byte by
        // byte. With the guide the count is left open, as a search may then be settled without a
        // long compare.
        if (!with_guide) {
            EXPECT_GT(given_up, 0U);
        }
        // The same finder is kept, with whatever it cached during searches it gave up, and asked
        // for the same starts. A cached value left half finished would show as a wrong answer
        // here.
        cutoff.stop.store(false);
        for (const std::size_t start : starts) {
            const std::span<const std::uint8_t> tail(new_bytes.data() + start, new_bytes.size() - start);
            const Match want = bindelta::find_longest_match(in.index, in.old, tail, 0, n);
            const Match got = finder.find(tail);
            EXPECT_EQ(got.length, want.length) << "tail at " << start << " after the cutoff";
            EXPECT_EQ(got.position, want.position) << "tail at " << start << " after the cutoff";
        }
    }
}

// A whole scan through the cached finder must produce the very delta the
// plain bisection gives, on the inputs where the cache does the work.
TEST(SearchGuide, ScanWithCachedFinderGivesTheSameDelta) {
    std::mt19937 rng(4321);
    std::vector<bindelta::testing::NamedPair> cases;
    // Ten times the size used in the test above, which is practical because a scan jumps over what
    // it has matched and need not search at every tail.
    const Bytes zeros(30000, 0);
    cases.push_back({"zeros", zeros, zeros});
    cases.push_back({"zeros, longer new", zeros, Bytes(36000, 0)});
    cases.push_back({"zeros, edited", zeros, single_byte_edits(rng, zeros, 12, 256)});
    cases.push_back({"edited zeros", single_byte_edits(rng, zeros, 12, 256), zeros});
    Bytes padded = random_bytes(rng, 6000, 256);
    // 6000 random bytes followed by 24000 zeros, so one scan passes from bytes with hardly any
    // repeats into a single long run.
    padded.resize(30000, 0);
    cases.push_back({"random then zeros", padded, padded});
    cases.push_back({"random then zeros, edited", padded, single_byte_edits(rng, padded, 12, 256)});
    const Bytes run_bytes = runs(rng, 30000, 400);
    cases.push_back({"runs", run_bytes, single_byte_edits(rng, run_bytes, 12, 4)});
    const Bytes run_period = periodic(bytes_of(std::string(60, 'a') + "b"), 30000);
    cases.push_back({"period of a run", run_period, single_byte_edits(rng, run_period, 12, 3)});
    for (const std::string period : {"ab", "abc", "abcdefg", "0123456789abcdef"}) {
        const Bytes old = periodic(bytes_of(period), 30000);
        cases.push_back({"period " + period, old, old});
        cases.push_back({"period " + period + ", edited", old, single_byte_edits(rng, old, 12, 256)});
        cases.push_back({"edited period " + period, single_byte_edits(rng, old, 12, 256), old});
    }
    for (const auto& c : cases) {
        // The finders search the copy in in.old while the scan reads c.old. The two hold the same
        // bytes, and positions are offsets, so they mean the same in both.
        const Indexed in = indexed(c.old);
        const bindelta::testing::BisectionFinder reference(in.index, in.old);
        const auto want = bindelta::testing::scan_to_delta(c.old, c.new_bytes, reference);
        for (const bool pinned : {true, false}) {
            // A new finder for each round, so the unpinned one cannot profit from what the pinned
            // one cached. The pinned one is given c.new_bytes, the very buffer that is passed to
            // the scan.
            const bindelta::GuideFinder cached =
                pinned ? bindelta::GuideFinder(in.index, in.guide, in.old, c.new_bytes)
                       : bindelta::GuideFinder(in.index, in.guide, in.old);
            const auto got = bindelta::testing::scan_to_delta(c.old, c.new_bytes, cached);
            // The three parts are compared one by one, so a failure shows whether the records, the
            // diff block or the extra block went astray, and the remaining cases still run.
            EXPECT_EQ(got.records, want.records) << c.name;
            EXPECT_EQ(got.diff, want.diff) << c.name;
            EXPECT_EQ(got.extra, want.extra) << c.name;
        }
    }
}

}  // namespace
