#pragma once

// Runs a whole scan outside the interpreter and keeps what it produced, for
// tests that compare the deltas of two ways of finding matches.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "delta/match_search.hpp"
#include "delta/scan.hpp"

namespace bindelta::testing {

struct ScannedDelta {
    std::vector<Position> records;  // the triples, one after another
    std::vector<std::uint8_t> diff;
    std::vector<std::uint8_t> extra;
};

// Takes every record; the lock and signals do not matter here.
class CollectingSeam final : public ScanSeam {
public:
    std::vector<Position> records;
    void release_lock() noexcept override {}
    void acquire_lock() noexcept override {}
    bool check_signals() noexcept override { return true; }
    bool take_record(Position diff_len, Position extra_len, Position old_seek) noexcept override {
        records.insert(records.end(), {diff_len, extra_len, old_seek});
        return true;
    }
};

inline ScannedDelta scan_to_delta(const std::vector<std::uint8_t>& old,
                                  const std::vector<std::uint8_t>& new_bytes,
                                  const MatchFinder& finder) {
    std::vector<std::uint8_t> diff(new_bytes.size() + 1);
    std::vector<std::uint8_t> extra(new_bytes.size() + 1);
    CollectingSeam seam;
    const ScanResult result = scan_delta(old, new_bytes, finder, diff.data(), extra.data(), seam);
    EXPECT_TRUE(result.ok);
    diff.resize(static_cast<std::size_t>(result.diff_used));
    extra.resize(static_cast<std::size_t>(result.extra_used));
    return {std::move(seam.records), std::move(diff), std::move(extra)};
}

}  // namespace bindelta::testing
