#pragma once

// The delta as the module computes it: induced sort, the batch finder (or
// the search ahead on several threads, in short stretches) taking first steps by the leading
// pairs and the bisection's top levels (here at every size), with
// bisections side by side or not, the guide built once it pays off, the
// scan in bounded steps.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <vector>

#include "delta/induced_sort.hpp"
#include "delta/match_search_batch.hpp"
#include "delta/scan.hpp"
#include "delta/search_ahead.hpp"
#include "delta/search_guide.hpp"
#include "delta/sort_threads.hpp"
#include "support/scan_harness.hpp"

namespace bindelta::testing {

template <typename Finder>
ScannedDelta scan_building_guide(const std::vector<std::uint8_t>& old,
                                 const std::vector<std::uint8_t>& new_bytes,
                                 const std::vector<Position>& index, Finder& finder) {
    std::vector<Position> guide;
    std::vector<std::uint8_t> diff(new_bytes.size() + 1);
    std::vector<std::uint8_t> extra(new_bytes.size() + 1);
    DeltaScan scan(old, new_bytes, finder, diff.data(), extra.data());
    std::vector<ScanRecord> records;
    std::vector<ScanRecord> buffer(512);
    while (!scan.finished()) {
        const std::size_t written = scan.step(buffer, 300);
        records.insert(records.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(written));
        if constexpr (requires { finder.pause(); }) {
            finder.pause();  // before the guide may go away
        }
        if (!finder.has_guide() && guide_pays_off(finder.long_compare_bytes(), old.size())) {
            guide.resize(old.size() + 1);
            const std::atomic<bool> keep_going{false};
            EXPECT_TRUE(build_search_guide(index, old, guide, keep_going));
            finder.use_guide(guide);
        }
    }
    diff.resize(static_cast<std::size_t>(scan.diff_used()));
    extra.resize(static_cast<std::size_t>(scan.extra_used()));
    return {std::move(records), std::move(diff), std::move(extra)};
}

inline ScannedDelta engine_delta(const std::vector<std::uint8_t>& old,
                                 const std::vector<std::uint8_t>& new_bytes, unsigned threads,
                                 bool interleaving) {
    std::vector<Position> index(old.size() + 1);
    const std::atomic<bool> keep_going{false};
    EXPECT_EQ(build_suffix_index(index, old, keep_going, threads), SortResult::sorted);
    std::vector<Position> pair_table(LeadingPairs::slots);
    EXPECT_TRUE(LeadingPairs::fill(old, pair_table, keep_going));
    const LeadingPairs pairs(pair_table);
    // Every level down to single slots, deeper than the module keeps.
    const auto levels = std::min(BisectionTop::max_levels,
                                 static_cast<unsigned>(std::bit_width(old.size() + 1)));
    std::vector<std::uint64_t> top_keys(BisectionTop::nodes_for(levels));
    EXPECT_TRUE(BisectionTop::fill(index, old, top_keys, keep_going));
    const BisectionTop top(top_keys);
    if (threads <= 1) {
        BatchFinder finder(index, old, new_bytes, interleaving);
        finder.use_leading_pairs(&pairs);
        finder.use_top(&top);
        return scan_building_guide(old, new_bytes, index, finder);
    }
    // Stretches short enough that even small inputs have many, so that the
    // scan often crosses from one worker's path into the next.
    const auto stretch_len = std::clamp(static_cast<Position>(new_bytes.size() / 32), Position{16},
                                        SearchAhead::default_stretch_len);
    // On a team's helpers, as the module runs it.
    sort_threads::Team team(threads - 1);
    SearchAhead finder(index, old, new_bytes, threads, interleaving, stretch_len, &team);
    finder.use_leading_pairs(&pairs);
    finder.use_top(&top);
    return scan_building_guide(old, new_bytes, index, finder);
}

}  // namespace bindelta::testing
