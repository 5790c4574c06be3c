#pragma once

#include <cstdint>
#include <span>

#include "delta/match_search.hpp"

namespace bindelta::testing {

// The plain bisection over the whole index: the reference every faster
// finder must agree with.
class BisectionFinder final : public MatchFinder {
public:
    BisectionFinder(std::span<const Position> index, std::span<const std::uint8_t> old) noexcept
        : index_(index), old_(old) {}

    [[nodiscard]] Match find(std::span<const std::uint8_t> tail) const noexcept override {
        return find_longest_match(index_, old_, tail, 0, static_cast<Position>(old_.size()));
    }

private:
    std::span<const Position> index_;
    std::span<const std::uint8_t> old_;
};

}  // namespace bindelta::testing
