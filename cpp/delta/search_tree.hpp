#pragma once

#include <cstdint>
#include <span>

#include "delta/match_search.hpp"
#include "delta/position.hpp"

namespace bindelta {

// The bisection over the whole suffix index always splits the same ranges
// [low, high] at the same mid slots, so for every mid slot the common prefix
// of its suffix with the suffixes at both ends of its range can be computed
// once. With those, most bisection steps are decided without touching the
// old bytes, and the rest compare only past the prefix already known to
// agree. Long runs and short periods, which make plain block compares
// quadratic, become logarithmic per search.
//
// The entry for slot mid, stored at the position that slot holds (so the tree
// can be built in place over the neighbour prefixes, which are computed by
// position), is the larger of the two common prefixes with a flag telling
// which side it belongs to; the smaller one is the common prefix of the
// range's two ends, which the search carries down.

// Fills `tree` (old.size() + 1 entries) for the finished `index` of `old`.
// Allocates nothing; `tree`'s content on entry does not matter.
void build_search_tree(std::span<const Position> index, std::span<const std::uint8_t> old,
                       std::span<Position> tree) noexcept;

// Returns exactly what find_longest_match(index, old, tail, 0, old.size())
// returns, for a non-empty tail.
Match find_longest_match_guided(std::span<const Position> index, std::span<const Position> tree,
                                std::span<const std::uint8_t> old,
                                std::span<const std::uint8_t> tail) noexcept;

class GuidedFinder final : public MatchFinder {
public:
    GuidedFinder(std::span<const Position> index, std::span<const Position> tree,
                 std::span<const std::uint8_t> old) noexcept
        : index_(index), tree_(tree), old_(old) {}

    [[nodiscard]] Match find(std::span<const std::uint8_t> tail) const noexcept override {
        return find_longest_match_guided(index_, tree_, old_, tail);
    }

private:
    std::span<const Position> index_;
    std::span<const Position> tree_;
    std::span<const std::uint8_t> old_;
};

}  // namespace bindelta
