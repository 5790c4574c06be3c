#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace bindelta {

// The 8-byte sign-magnitude form: 63 magnitude bits least significant byte
// first, the sign in the top bit of the last byte.
using Int64Form = std::array<std::uint8_t, 8>;

// Empty for INT64_MIN, whose magnitude needs 64 bits: its would-be form reads
// back as 0, so encoding it would lose the value silently.
std::optional<Int64Form> encode_int64(std::int64_t value) noexcept;

// Every form decodes; the negative-zero form reads as 0.
std::int64_t decode_int64(const Int64Form& form) noexcept;

}  // namespace bindelta
