#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "delta/position.hpp"

namespace bindelta {

enum class WalkStatus { ok, overflow, underflow };

// Adds the old bytes under a diff run of `length` bytes whose first byte
// pairs with `old_position` (a wrapping 32-bit index read as signed); where
// the index lies outside the old bytes the run's byte stands unchanged.
void add_old_bytes(std::span<const std::uint8_t> old, std::uint32_t old_position, std::uint8_t* run,
                   std::int64_t length) noexcept;

// Rebuilds new bytes record by record into a caller-owned output buffer,
// checking each record before it touches anything.
class PatchWalk {
public:
    // `out` must hold at least max(new_size, 0) bytes; new_size <= 2^31 - 1.
    PatchWalk(std::span<const std::uint8_t> old, std::int64_t new_size,
              std::span<const std::uint8_t> diff_block, std::span<const std::uint8_t> extra_block,
              std::uint8_t* out) noexcept;

    // overflow: a run would pass new_size or the end of its block, or a length
    // is negative. Nothing is written for a record that fails.
    WalkStatus apply(Position diff_len, Position extra_len, Position old_seek) noexcept;

    // underflow unless the output and both blocks are used up exactly.
    [[nodiscard]] WalkStatus finish() const noexcept;

private:
    std::span<const std::uint8_t> old_;
    std::int64_t new_size_;
    std::span<const std::uint8_t> diff_block_;
    std::span<const std::uint8_t> extra_block_;
    std::uint8_t* out_;
    std::int64_t new_position_ = 0;
    // Old position moves modulo 2^32, so it is kept unsigned and read as a
    // two's-complement 32-bit value.
    std::uint32_t old_position_ = 0;
    std::size_t diff_cursor_ = 0;
    std::size_t extra_cursor_ = 0;
};

}  // namespace bindelta
