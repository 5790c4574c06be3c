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

// Bisects the suffix index of `old` between slots low and high for a long
// beginning of `tail`; on equal candidates the upper slot wins.
Match find_longest_match(std::span<const Position> index, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> tail, Position low,
                         Position high) noexcept;

}  // namespace bindelta
