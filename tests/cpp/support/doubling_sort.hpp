#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "delta/position.hpp"

namespace bindelta {

// The reference suffix sort, by prefix doubling: slow but plain, for checking
// build_suffix_index against.
//
// Sorts all suffixes of `old` (the empty one included) into `index`, using
// `group_of` as working space; on return `group_of` is the inverse of `index`.
// Both spans must hold old.size() + 1 entries and old.size() <= 2^31 - 2.
// Their contents on entry do not matter. Allocates nothing.
void build_suffix_index_by_doubling(std::span<Position> index, std::span<Position> group_of,
                        std::span<const std::uint8_t> old) noexcept;

// The same index in a vector of its own, for tests that only compare against it.
std::vector<Position> suffix_index_by_doubling(std::span<const std::uint8_t> old);

}  // namespace bindelta
