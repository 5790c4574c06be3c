/*
 * Runs the delta scan on old and new bytes and checks the records, diff block and extra block it
 * gives back. Most tests go through run_scan, which indexes the old bytes, scans with a bisection
 * finder and returns the whole delta. That delta is compared with stored cases, with a reference
 * scan, or with the new bytes it rebuilds when applied. Two tests drive the scan step by step
 * themselves, through finders that wrap the bisection and count searches or give some up. Random
 * inputs come from generators with fixed seeds, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "delta/match_search.hpp"
#include "delta/scan.hpp"
#include "support/doubling_sort.hpp"
#include "support/bisection_finder.hpp"
#include "support/case_table.hpp"
#include "support/inputs.hpp"
#include "support/reference_scan.hpp"
#include "support/scan_harness.hpp"

namespace {

using bindelta::Position;
using bindelta::testing::BisectionFinder;
using bindelta::testing::bytes_of;
using bindelta::testing::mutated;
using bindelta::testing::periodic;
using bindelta::testing::random_bytes;
using bindelta::testing::reference_scan;
using bindelta::testing::ScannedDelta;
using bindelta::testing::scan_to_delta;
using bindelta::testing::StepShape;
using Bytes = std::vector<std::uint8_t>;

// The first length bytes. The caller keeps length within 0..bytes.size(), as nothing here checks
// it. The braces pick the iterator-pair constructor, since iterators do not convert to byte
// values.
Bytes prefix(const Bytes& bytes, std::ptrdiff_t length) {
    return {bytes.begin(), bytes.begin() + length};
}

using Record = bindelta::ScanRecord;

// Sorts the suffixes of old afresh on each call, so the index cannot belong to other old bytes.
// The index is a named local because it has to live until the scan returns. Leaving shape out
// takes the default StepShape, which the resuming test uses as its uninterrupted run.
ScannedDelta run_scan(const Bytes& old, const Bytes& new_bytes, StepShape shape = {}) {
    const std::vector<Position> index = bindelta::suffix_index_by_doubling(old);
    return scan_to_delta(old, new_bytes, BisectionFinder(index, old), shape);
}

// Applies records the way a delta is defined, failing on any read outside
// the old bytes or a block, or on blocks and new length not used up.
::testing::AssertionResult apply_delta(const Bytes& old, std::size_t new_size,
                                       const std::vector<Record>& records, const Bytes& diff,
                                       const Bytes& extra, Bytes& out) {
    // Signed, because a record's seek may be negative and a bad one must show up as a position
    // below zero instead of wrapping to a huge one.
    std::int64_t old_pos = 0;
    std::size_t diff_cursor = 0;
    std::size_t extra_cursor = 0;
    out.clear();
    for (std::size_t r = 0; r < records.size(); ++r) {
        const Record& record = records[r];
        // Has to come before the casts below: a length of -1 would turn into the largest
        // std::size_t.
        if (record.diff_len < 0 || record.extra_len < 0) {
            return ::testing::AssertionFailure() << "negative length in record " << r;
        }
        const auto diff_len = static_cast<std::size_t>(record.diff_len);
        const auto extra_len = static_cast<std::size_t>(record.extra_len);
        // Each length is compared with what is left of its block. The cursors never pass the block
        // sizes, so these subtractions cannot wrap, whereas adding a huge length to a cursor
        // could.
        if (diff_len > diff.size() - diff_cursor || extra_len > extra.size() - extra_cursor ||
            out.size() + diff_len + extra_len > new_size) {
            return ::testing::AssertionFailure() << "record " << r << " overruns";
        }
        // Checked even when diff_len is 0, so each record must start within 0..old.size(), the end
        // included. Where the last record's seek leads is not checked, as nothing is read after
        // it.
        if (old_pos < 0 || old_pos + record.diff_len > static_cast<std::int64_t>(old.size())) {
            return ::testing::AssertionFailure()
                   << "record " << r << " pairs diff bytes with old bytes outside 0.."
                   << old.size() << " from " << old_pos;
        }
        // Diff bytes are added to old bytes modulo 256, which the cast back to a byte does: old
        // 250 with diff 10 gives 260, stored as 4.
        for (std::size_t k = 0; k < diff_len; ++k) {
            out.push_back(static_cast<std::uint8_t>(diff[diff_cursor + k] +
                                                    old[static_cast<std::size_t>(old_pos) + k]));
        }
        out.insert(out.end(), extra.begin() + static_cast<std::ptrdiff_t>(extra_cursor),
                   extra.begin() + static_cast<std::ptrdiff_t>(extra_cursor + extra_len));
        // The old position moves on by the diff bytes and then by the seek; extra bytes do not
        // move it. From 20, a record with 10 diff bytes and a seek of -3 leaves it at 27.
        diff_cursor += diff_len;
        extra_cursor += extra_len;
        old_pos += record.diff_len;
        old_pos += record.old_seek;
    }
    // The loop only rules out reading too much. This catches the opposite: a delta that stops
    // short of the new length or leaves block bytes that no record claims.
    if (out.size() != new_size || diff_cursor != diff.size() || extra_cursor != extra.size()) {
        return ::testing::AssertionFailure() << "delta leaves bytes unused";
    }
    return ::testing::AssertionSuccess();
}

TEST(ScanDelta, KnownDeltas) {
    const auto cases = bindelta::testing::read_case_table("known_deltas.json");
    // Without this, a table that came back empty would let the test pass with nothing compared.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        const auto records = bindelta::testing::records_of<Record>(c["records"]);
        const ScannedDelta outcome = run_scan(c["old"].bytes, c["new"].bytes);
        // Records and both blocks are compared exactly, so a different delta that rebuilds the
        // same new bytes still fails.
        EXPECT_EQ(outcome.records, records);
        EXPECT_EQ(outcome.diff, c["diff"].bytes);
        EXPECT_EQ(outcome.extra, c["extra"].bytes);
    }
}

using Pair = bindelta::testing::NamedPair;

// Inputs shared by several tests, each call giving the same list because the generator starts from
// the same seed. The pairs draw from one generator in order, and braces evaluate their elements
// left to right, so adding or moving a random pair changes the bytes of those after it.
std::vector<Pair> round_trip_pairs() {
    std::mt19937 rng(31337);
    std::vector<Pair> pairs;
    const Bytes random_old = random_bytes(rng, 4000, 256);
    const Bytes text_old = random_bytes(rng, 3000, 4);
    const Bytes repetitive_old = periodic(bytes_of("abcdefg"), 3000);
    const Bytes same_old(2000, 'a');

    pairs.push_back({"unrelated", random_bytes(rng, 2000, 256), random_bytes(rng, 1500, 256)});
    pairs.push_back({"random, edited", random_old, mutated(rng, random_old, 40, 256)});
    pairs.push_back({"random, heavily edited", random_old, mutated(rng, random_old, 400, 256)});
    pairs.push_back({"four letters, edited", text_old, mutated(rng, text_old, 40, 4)});
    pairs.push_back({"period seven, edited", repetitive_old, mutated(rng, repetitive_old, 20, 8)});
    pairs.push_back({"one value, shorter", same_old, Bytes(1800, 'a')});
    pairs.push_back({"one value, edited", same_old, mutated(rng, same_old, 5, 3)});
    // The empty inputs: with no new bytes there must be no records, and with no old bytes there is
    // nothing to pair diff bytes with.
    pairs.push_back({"new empty", random_old, {}});
    pairs.push_back({"old empty", {}, random_bytes(rng, 500, 256)});
    pairs.push_back({"identical", random_old, random_old});
    pairs.push_back({"prefix of old", random_old, prefix(random_old, 1000)});
    pairs.push_back({"suffix of old", random_old, Bytes(random_old.begin() + 3000, random_old.end())});
    // Twice the old bytes, 6000 in all, so following the second copy means going back to the start
    // of old.
    pairs.push_back({"old twice", text_old, [&] {
                         Bytes twice = text_old;
                         twice.insert(twice.end(), text_old.begin(), text_old.end());
                         return twice;
                     }()});
    // Old bytes 2000..3999 come first, then 0..1999. A delta that follows both halves has to seek
    // backwards from the end of old to its start.
    pairs.push_back({"halves swapped", random_old, [&] {
                         Bytes swapped(random_old.begin() + 2000, random_old.end());
                         const Bytes front = prefix(random_old, 2000);
                         swapped.insert(swapped.end(), front.begin(), front.end());
                         return swapped;
                     }()});
    pairs.push_back({"short old, long new", random_bytes(rng, 64, 2), random_bytes(rng, 3000, 2)});
    Bytes extremes = random_bytes(rng, 2000, 2);
    // Turns the two letters into the extreme byte values, so that differences wrap: new 0x00 over
    // old 0xFF needs a diff byte of 0x01, as 0xFF + 0x01 is 0x100 and keeps only 0x00.
    for (auto& byte : extremes) {
        byte = byte != 0 ? 0xFF : 0x00;
    }
    pairs.push_back({"00 and FF", extremes, mutated(rng, extremes, 30, 256)});
    return pairs;
}

// Checks what must hold for a delta of any input, with no expected delta at hand: lengths are not
// negative, they add up to the block sizes and the new size, and applying the records rebuilds the
// new bytes.
TEST(ScanDelta, RoundTripsWithDeltaProperties) {
    for (const Pair& pair : round_trip_pairs()) {
        SCOPED_TRACE(pair.name);
        const ScannedDelta outcome = run_scan(pair.old, pair.new_bytes);
        std::int64_t diff_sum = 0;
        std::int64_t extra_sum = 0;
        for (const Record& record : outcome.records) {
            EXPECT_GE(record.diff_len, 0);
            EXPECT_GE(record.extra_len, 0);
            diff_sum += record.diff_len;
            extra_sum += record.extra_len;
        }
        EXPECT_EQ(diff_sum, static_cast<std::int64_t>(outcome.diff.size()));
        EXPECT_EQ(extra_sum, static_cast<std::int64_t>(outcome.extra.size()));
        // Each new byte comes from exactly one block, so the two sums together make up the new
        // length.
        EXPECT_EQ(diff_sum + extra_sum, static_cast<std::int64_t>(pair.new_bytes.size()));
        // Works both ways: empty new bytes give no records, and any other new bytes give at least
        // one.
        EXPECT_EQ(outcome.records.empty(), pair.new_bytes.empty());

        Bytes rebuilt;
        ASSERT_TRUE(apply_delta(pair.old, pair.new_bytes.size(), outcome.records, outcome.diff,
                                outcome.extra, rebuilt));
        EXPECT_EQ(rebuilt, pair.new_bytes);
    }
}

// Many short inputs over two to four letters, where repeats and equally long matches are frequent.
// The old bytes may be empty, and about one trial in four takes new bytes unrelated to the old.
TEST(ScanDelta, MatchesDefinitionOnSmallInputs) {
    std::mt19937 rng(8086);
    for (int trial = 0; trial < 600; ++trial) {
        const auto alphabet = static_cast<std::uint32_t>(2 + rng() % 3);
        const Bytes old = random_bytes(rng, rng() % 200, alphabet);
        const int edits = 1 + static_cast<int>(rng() % 6);
        const Bytes nw = rng() % 4 == 0 ? random_bytes(rng, rng() % 200, alphabet)
                                        : mutated(rng, old, edits, alphabet);
        SCOPED_TRACE("trial " + std::to_string(trial));
        const ScannedDelta outcome = run_scan(old, nw);
        // The assertion ends the test at the first trial that differs, whose number is in the
        // trace; the fixed seed makes that number enough to find the inputs again.
        ASSERT_EQ(outcome, reference_scan(old, nw, bindelta::suffix_index_by_doubling(old)));
    }
}

// New bytes made of stretches of the old ones, copied exactly or with most
// bytes changed, so that the extensions run on for hundreds of bytes over
// pairs that mostly disagree and may then agree again past their best, and
// agreements are counted over thousands of pairs.
TEST(ScanDelta, MatchesDefinitionWhereExtensionsCrossLongWeakStretches) {
    std::mt19937 rng(4711);
    for (int trial = 0; trial < 80; ++trial) {
        const auto alphabet = static_cast<std::uint32_t>(trial % 2 == 0 ? 256 : 4);
        // At least 6000 bytes, which the stretches below rely on: the longest is 4500 + 1399 =
        // 5899, so old.size() - len stays above zero and can serve as a modulus.
        const Bytes old = random_bytes(rng, 6000 + rng() % 6000, alphabet);
        Bytes nw;
        std::size_t next = 0;
        for (int stretch = 0; stretch < 6; ++stretch) {
            // One stretch in four longer than the counts of agreeing pairs
            // take in one piece.
            const std::size_t len = rng() % 4 == 0 ? 4500 + rng() % 1400 : 50 + rng() % 700;
            // Every other stretch goes on where the last one ended in the old
            // bytes, under the same alignment.
            const std::size_t from = rng() % 2 == 0 && next + len < old.size()
                                         ? next
                                         : rng() % (old.size() - len);
            // Set whether the stretch went on or jumped, so the next one may continue from here,
            // provided it still fits in the old bytes.
            next = from + len;
            // One stretch in three keeps only a fifth to a half of its bytes.
            const auto kept_percent = rng() % 3 == 0 ? 20 + rng() % 31 : 100;
            // A byte not kept is drawn at random and may still equal the old one. With four
            // letters that happens one time in four, so a stretch keeping 20 percent agrees in
            // about 20 + 80 / 4 = 40 percent of its pairs.
            for (std::size_t k = 0; k < len; ++k) {
                nw.push_back(rng() % 100 < kept_percent ? old[from + k]
                                                        : static_cast<std::uint8_t>(rng() % alphabet));
            }
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_EQ(run_scan(old, nw), reference_scan(old, nw, bindelta::suffix_index_by_doubling(old)));
    }
}

// Counts the searches it passes on, to see what one step may do.
class CountingFinder final : public bindelta::MatchFinder {
public:
    // Holds the inner finder by reference, so that finder must outlive this one.
    explicit CountingFinder(const bindelta::MatchFinder& inner) : inner_(inner) {}
    [[nodiscard]] bindelta::Match find(std::span<const std::uint8_t> tail) const noexcept override {
        ++searches;
        return inner_.find(tail);
    }
    // Mutable because find is const in the interface, yet has to count.
    mutable std::size_t searches = 0;

private:
    const bindelta::MatchFinder& inner_;
};

// Cutting the scan into steps anywhere, by budget or by a full record
// buffer, must give the delta of one uninterrupted run.
TEST(ScanDelta, StepsResumeWhereTheyStopped) {
    for (const Pair& pair : round_trip_pairs()) {
        SCOPED_TRACE(pair.name);
        // The yardstick is the scan's own result with the default shape; whether that is the right
        // delta is for the other tests to tell.
        const ScannedDelta whole = run_scan(pair.old, pair.new_bytes);
        for (const StepShape shape : {StepShape{1, 4096}, StepShape{2, 1}, StepShape{7, 3},
                                      StepShape{1000, 1}, StepShape{64, 2}}) {
            SCOPED_TRACE("budget " + std::to_string(shape.budget) + ", capacity " +
                         std::to_string(shape.record_capacity));
            // Compares records as well as bytes, so a step that ends inside a record must not
            // split it in two, even though the split would rebuild the same new bytes.
            EXPECT_EQ(run_scan(pair.old, pair.new_bytes, shape), whole);
        }
    }
}

// Gives up every search at an odd-numbered call, as a finder does when its
// cutoff is reached, and answers the others.
class GivingUpFinder final : public bindelta::MatchFinder {
public:
    explicit GivingUpFinder(const bindelta::MatchFinder& inner) : inner_(inner) {}
    [[nodiscard]] bindelta::Match find(std::span<const std::uint8_t> tail) const noexcept override {
        // The count goes up before the test, so call 1 is given up, call 2 answered, call 3 given
        // up. A search asked again right after being given up therefore gets its answer, and an
        // odd count means that the latest call was given up.
        return ++calls % 2 == 1 ? bindelta::Match::given_up() : inner_.find(tail);
    }
    mutable std::size_t calls = 0;

private:
    const bindelta::MatchFinder& inner_;
};

// A search given up ends the step and is asked again: the delta is that of
// a scan whose searches all answered, the step's records kept.
TEST(ScanDelta, SearchesGivenUpAreMadeAgain) {
    for (const Pair& pair : round_trip_pairs()) {
        SCOPED_TRACE(pair.name);
        const std::vector<Position> index = bindelta::suffix_index_by_doubling(pair.old);
        const BisectionFinder bisection(index, pair.old);
        const GivingUpFinder finder(bisection);
        // The blocks together hold as many bytes as the new ones, so either alone needs at most
        // that many. The extra byte keeps data() pointing at real storage when the new bytes are
        // empty.
        Bytes diff(pair.new_bytes.size() + 1);
        Bytes extra(pair.new_bytes.size() + 1);
        bindelta::DeltaScan scan(pair.old, pair.new_bytes, finder, diff.data(), extra.data());
        std::vector<Record> records;
        std::vector<Record> buffer(4096);
        std::size_t given_up = 0;
        while (!scan.finished()) {
            const std::size_t calls_before = finder.calls;
            // The buffer is used again by the next step, so the records written are copied out at
            // once, including those of a step that ended in a search given up.
            const std::size_t written = scan.step(buffer, 1000);
            records.insert(records.end(), buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(written));
            // Only the search given up ends a step early.
            EXPECT_EQ(scan.gave_up(), !scan.finished() && finder.calls % 2 == 1);
            given_up += scan.gave_up() ? 1U : 0U;
            // A step must make a search or write a record. One that did neither could repeat
            // forever, so the assertion leaves the test instead of looping.
            ASSERT_GT(finder.calls + written, calls_before) << "the scan makes no progress";
        }
        // Cut to the bytes used only once the scan has finished, since the scan writes through the
        // pointers it was given.
        diff.resize(static_cast<std::size_t>(scan.diff_used()));
        extra.resize(static_cast<std::size_t>(scan.extra_used()));
        EXPECT_EQ((ScannedDelta{records, diff, extra}), run_scan(pair.old, pair.new_bytes));
        // The very first search is given up, so any scan that searches sees at least one; empty
        // new bytes are finished without a search.
        EXPECT_EQ(given_up > 0, !pair.new_bytes.empty());
    }
}

// A step does a bounded amount of work: no more searches than its budget,
// no more records than its buffer holds, and always some progress.
TEST(ScanDelta, StepsKeepToTheirBudget) {
    std::mt19937 rng(4242);
    const Bytes old = random_bytes(rng, 3000, 256);
    for (const Bytes& nw : {random_bytes(rng, 2000, 256), mutated(rng, old, 25, 256)}) {
        const std::vector<Position> index = bindelta::suffix_index_by_doubling(old);
        const BisectionFinder bisection(index, old);
        const CountingFinder finder(bisection);
        Bytes diff(nw.size() + 1);
        Bytes extra(nw.size() + 1);
        bindelta::DeltaScan scan(old, nw, finder, diff.data(), extra.data());
        // Room for two records only, so that a full buffer can end a step as well as the budget of
        // 5 can.
        std::vector<Record> buffer(2);
        std::size_t steps = 0;
        while (!scan.finished()) {
            // The counters run over the whole scan, so what one step did is the difference from
            // the values taken here.
            const std::size_t searches_before = finder.searches;
            const Position scanned_before = scan.scanned();
            const Position bytes_before = scan.bytes_written();
            const std::size_t written = scan.step(buffer, 5);
            EXPECT_LE(finder.searches - searches_before, 5U);
            EXPECT_LE(written, buffer.size());
            // A long record's bytes are written over several steps.
            EXPECT_LE(scan.bytes_written() - bytes_before, 5 * 256 + 256);
            // A step may rightly make no search and finish no record, when it only scans on or
            // writes part of a long record, so any one of these counts as progress.
            EXPECT_TRUE(written > 0 || finder.searches > searches_before ||
                        scan.scanned() > scanned_before ||
                        scan.bytes_written() > bytes_before || scan.finished());
            // A bound on the loop as a whole: a scan that never finishes fails here instead of
            // hanging the test.
            ASSERT_LT(++steps, 100000U) << "the scan makes no progress";
        }
        // Were the scan done in a single step, the limits above would hardly have been put to use.
        EXPECT_GT(steps, 1U);
    }
}

}  // namespace
