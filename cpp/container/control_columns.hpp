#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "delta/position.hpp"

namespace bindelta::container {

// How the seek column stores its zigzag values.
enum class SeekLayout { varint = 0, be32 = 1 };

// LEB128: 7 bits a byte, low group first; a 32-bit value takes at most 5 bytes.
inline constexpr std::size_t max_varint_bytes = 5;

void put_varint(std::vector<std::uint8_t>& out, std::uint32_t value);

inline std::uint32_t zigzag(Position value) noexcept {
    const auto bits = static_cast<std::uint32_t>(value);
    return (bits << 1) ^ (value < 0 ? 0xFFFFFFFFu : 0u);
}

inline Position unzigzag(std::uint32_t value) noexcept {
    return static_cast<Position>((value >> 1) ^ (0u - (value & 1u)));
}

enum class VarintStatus { ok, short_input, bad };

// Reads one varint from data[pos...]; on ok advances pos. short_input: the
// bytes end inside it. bad: longer than 5 bytes, not in its shortest form,
// or above `limit`.
VarintStatus read_varint(std::span<const std::uint8_t> data, std::size_t& pos, std::uint32_t limit,
                         std::uint32_t& value) noexcept;

// The three control columns of a run of records, with pure seeks (0, 0, k)
// folded into the previous record's seek (wrapped to 32 bits, as the old
// position is) and the last record's seek, which plays no part, set to 0.
// Only a first record may then make no bytes.
class ControlEncoder {
public:
    explicit ControlEncoder(SeekLayout layout) noexcept : layout_(layout) {}

    // False for a negative length (nothing is added).
    bool add(Position diff_len, Position extra_len, Position old_seek);
    // Writes the pending record; call once, after the last add.
    void finish();

    std::vector<std::uint8_t> diff_lens;
    std::vector<std::uint8_t> extra_lens;
    std::vector<std::uint8_t> seeks;
    std::int64_t count = 0;

private:
    void emit();

    SeekLayout layout_;
    bool pending_ = false;
    Position diff_len_ = 0;
    Position extra_len_ = 0;
    std::uint32_t seek_ = 0;
};

// The end of `count` varints starting at `start` and their sum; false when
// the data ends first (values are not checked here: the walk does that).
bool skip_varints(std::span<const std::uint8_t> data, std::size_t start, std::int64_t count,
                  std::size_t& end, std::int64_t& sum) noexcept;

}  // namespace bindelta::container
