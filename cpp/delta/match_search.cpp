#include "delta/match_search.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace bindelta {

Position common_prefix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time; on little-endian the lowest set bit of the
        // difference lies in the first differing byte.
        constexpr std::size_t word = sizeof(std::uint64_t);
        while (limit - k >= word) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a.data() + k, word);
            std::memcpy(&y, b.data() + k, word);
            if (const std::uint64_t diff = x ^ y; diff != 0) {
                return static_cast<Position>(k +
                                             static_cast<std::size_t>(std::countr_zero(diff)) / 8);
            }
            k += word;
        }
    }
    while (k < limit && a[k] == b[k]) {
        ++k;
    }
    return static_cast<Position>(k);
}

Match find_longest_match(std::span<const Position> index, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> tail, Position low,
                         Position high) noexcept {
    const std::size_t n = old.size();
    while (high - low >= 2) {
        const Position mid = low + (high - low) / 2;
        const auto p = static_cast<std::size_t>(index[static_cast<std::size_t>(mid)]);
        // Only as many bytes as the shorter side holds are compared, so an
        // old suffix that is a beginning of the tail counts as equal.
        const std::size_t length = std::min(n - p, tail.size());
        if (length != 0 && std::memcmp(old.data() + p, tail.data(), length) < 0) {
            low = mid;
        } else {
            high = mid;
        }
    }
    const Position low_pos = index[static_cast<std::size_t>(low)];
    const Position high_pos = index[static_cast<std::size_t>(high)];
    const Position low_len =
        common_prefix_length(old.subspan(static_cast<std::size_t>(low_pos)), tail);
    const Position high_len =
        common_prefix_length(old.subspan(static_cast<std::size_t>(high_pos)), tail);
    if (low_len > high_len) {
        return {low_len, low_pos};
    }
    return {high_len, high_pos};
}

}  // namespace bindelta
