#pragma once

#include <cstdint>

namespace bindelta {

// Positions are 32-bit: the suffix index needs old size + 1 slots, and every
// offset the scan forms lies below old size + new size.
inline constexpr std::int64_t max_old_size = INT32_MAX - 1;
inline constexpr std::int64_t max_total_size = INT32_MAX;
// A patch writes through 32-bit positions too.
inline constexpr std::int64_t max_new_size = INT32_MAX;

}  // namespace bindelta
