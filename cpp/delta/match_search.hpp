#pragma once

#include <cstdint>
#include <span>

#include "delta/position.hpp"

namespace bindelta {

struct Match {
    Position length;
    Position position;
};

// Number of leading bytes in which a and b agree.
Position common_prefix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept;

// Number of trailing bytes in which a and b agree.
Position common_suffix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept;

// Bisects the suffix index of `old` between slots low and high for a long
// beginning of `tail`; on equal candidates the upper slot wins.
Match find_longest_match(std::span<const Position> index, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> tail, Position low,
                         Position high) noexcept;

// How the scan looks up the match for each tail: the scan's output depends on
// exactly which match is returned, so every finder must agree with
// find_longest_match over the whole index.
class MatchFinder {
public:
    [[nodiscard]] virtual Match find(std::span<const std::uint8_t> tail) const noexcept = 0;

protected:
    ~MatchFinder() = default;
};

}  // namespace bindelta
