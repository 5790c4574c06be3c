#pragma once

// Runs a whole scan outside the interpreter, in steps as the module does,
// and keeps what it produced.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

#include "delta/match_search.hpp"
#include "delta/scan.hpp"

namespace bindelta {

// Found by GoogleTest for its failure messages.
inline void PrintTo(const ScanRecord& r, std::ostream* out) {
    *out << "(" << r.diff_len << ", " << r.extra_len << ", " << r.old_seek << ")";
}

}  // namespace bindelta

namespace bindelta::testing {

struct ScannedDelta {
    std::vector<ScanRecord> records;
    std::vector<std::uint8_t> diff;
    std::vector<std::uint8_t> extra;
    friend bool operator==(const ScannedDelta&, const ScannedDelta&) = default;
};

struct StepShape {
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    std::size_t record_capacity = 4096;
};

// Buffers are sized like the module's, one spare byte included, and
// prefilled so that a write past the used part shows.
inline ScannedDelta scan_to_delta(const std::vector<std::uint8_t>& old,
                                  const std::vector<std::uint8_t>& new_bytes,
                                  const MatchFinder& finder, StepShape shape = {}) {
    constexpr std::uint8_t unwritten = 0xA5;
    std::vector<std::uint8_t> diff(new_bytes.size() + 1, unwritten);
    std::vector<std::uint8_t> extra(new_bytes.size() + 1, unwritten);
    DeltaScan scan(old, new_bytes, finder, diff.data(), extra.data());
    std::vector<ScanRecord> records;
    std::vector<ScanRecord> buffer(shape.record_capacity);
    while (!scan.finished()) {
        const std::size_t written = scan.step(buffer, shape.budget);
        records.insert(records.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(written));
    }
    const auto diff_used = static_cast<std::size_t>(scan.diff_used());
    const auto extra_used = static_cast<std::size_t>(scan.extra_used());
    for (std::size_t k = diff_used; k < diff.size(); ++k) {
        EXPECT_EQ(diff[k], unwritten) << "diff byte written past diff_used at " << k;
    }
    for (std::size_t k = extra_used; k < extra.size(); ++k) {
        EXPECT_EQ(extra[k], unwritten) << "extra byte written past extra_used at " << k;
    }
    diff.resize(diff_used);
    extra.resize(extra_used);
    return {std::move(records), std::move(diff), std::move(extra)};
}

}  // namespace bindelta::testing
