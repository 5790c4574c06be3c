#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "delta/match_search.hpp"
#include "delta/scan.hpp"
#include "delta/search_ahead.hpp"
#include "delta/search_guide.hpp"
#include "support/bisection_finder.hpp"
#include "support/doubling_sort.hpp"
#include "support/inputs.hpp"
#include "support/scan_harness.hpp"

namespace {

using bindelta::Position;
using bindelta::SearchAhead;
using bindelta::testing::Bytes;
using bindelta::testing::ScannedDelta;

using Pair = bindelta::testing::NamedPair;

// Inputs whose scans differ in where they search: long jumps over matches,
// position after position, one match across every stretch, long compares,
// and nothing to search at all.
std::vector<Pair> pairs() {
    std::mt19937 rng(1512);
    using bindelta::testing::mutated;
    using bindelta::testing::random_bytes;
    const Bytes noise = random_bytes(rng, 4000);
    const Bytes letters = random_bytes(rng, 3000, 3);
    const Bytes period = bindelta::testing::periodic(random_bytes(rng, 7), 3000);
    return {
        {"edited", noise, mutated(rng, noise, 30)},
        {"unrelated", noise, random_bytes(rng, 3000)},
        {"identical", noise, noise},
        {"few letters edited", letters, mutated(rng, letters, 20, 3)},
        {"periodic, edited", period, mutated(rng, period, 4)},
        {"zeros", Bytes(2000, 0), Bytes(2100, 0)},
        {"old empty", {}, random_bytes(rng, 300)},
        {"new empty", noise, {}},
    };
}

// The scan through the search ahead in short steps, pausing the workers
// after every other step and giving the finders the guide a third of the
// way through, as the module may.
ScannedDelta scan_ahead(const Pair& pair, const std::vector<Position>& index, unsigned threads,
                        Position stretch_len, bindelta::sort_threads::Team* team = nullptr) {
    // Before the finder, so that it outlives the workers that read it.
    std::vector<Position> guide(index.size());
    SearchAhead finder(index, pair.old, pair.new_bytes, threads, false, stretch_len, team);
    Bytes diff(pair.new_bytes.size() + 1);
    Bytes extra(pair.new_bytes.size() + 1);
    bindelta::DeltaScan scan(pair.old, pair.new_bytes, finder, diff.data(), extra.data());
    std::vector<bindelta::ScanRecord> records;
    std::vector<bindelta::ScanRecord> buffer(64);
    for (std::size_t step = 0; !scan.finished(); ++step) {
        const std::size_t written = scan.step(buffer, 50);
        records.insert(records.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(written));
        if (step % 2 == 1) {
            finder.pause();
        }
        if (!finder.has_guide() && scan.scanned() * 3 >= static_cast<Position>(pair.new_bytes.size())) {
            const std::atomic<bool> keep_going{false};
            EXPECT_TRUE(bindelta::build_search_guide(index, pair.old, guide, keep_going));
            finder.use_guide(guide);
        }
    }
    diff.resize(static_cast<std::size_t>(scan.diff_used()));
    extra.resize(static_cast<std::size_t>(scan.extra_used()));
    return {std::move(records), std::move(diff), std::move(extra)};
}

// However the new bytes are cut into stretches (one byte each, a few bytes,
// more than there are) and however many workers follow them, the delta is
// the one the plain bisection gives.
TEST(SearchAhead, SameDeltaForEveryStretchLengthAndThreadCount) {
    bindelta::sort_threads::Team team(3);
    for (const Pair& pair : pairs()) {
        const std::vector<Position> index = bindelta::suffix_index_by_doubling(pair.old);
        const ScannedDelta want = bindelta::testing::scan_to_delta(
            pair.old, pair.new_bytes, bindelta::testing::BisectionFinder(index, pair.old));
        for (const Position stretch_len : {1, 5, 64, 1 << 14}) {
            for (const unsigned threads : {2U, 3U, 16U}) {
                const ScannedDelta got = scan_ahead(pair, index, threads, stretch_len);
                const std::string what = pair.name + ", stretches of " +
                                         std::to_string(stretch_len) + ", " +
                                         std::to_string(threads) + " threads";
                EXPECT_EQ(got.records, want.records) << what;
                EXPECT_EQ(got.diff, want.diff) << what;
                EXPECT_EQ(got.extra, want.extra) << what;
            }
            // The workers on a team's helpers, the team kept from finder
            // to finder as a diff keeps it from the sort.
            const ScannedDelta got = scan_ahead(pair, index, 4, stretch_len, &team);
            EXPECT_EQ(got.records, want.records) << pair.name << ", on a team";
            EXPECT_EQ(got.diff, want.diff) << pair.name << ", on a team";
            EXPECT_EQ(got.extra, want.extra) << pair.name << ", on a team";
        }
    }
}

}  // namespace
