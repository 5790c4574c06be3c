#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "delta/position.hpp"

namespace bindelta {

// Builds the same index as build_suffix_index_by_doubling (all suffixes of `old`, the
// empty one first) in linear time by induced sorting. Both spans must hold
// old.size() + 1 entries and old.size() <= 2^31 - 2. `scratch` is working
// space; its contents on entry and on return do not matter. Allocates
// nothing: every level of the reduction works inside `index` and `scratch`.
// Another thread may set `stop` to end the sort early: every pass looks at it
// at least once per 2^20 slots of work, and the sort then returns false with
// nothing useful in `index`.
bool build_suffix_index(std::span<Position> index, std::span<Position> scratch,
                        std::span<const std::uint8_t> old, const std::atomic<bool>& stop) noexcept;

}  // namespace bindelta
