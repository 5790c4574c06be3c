#pragma once

// The byte compare under every match search, inline for the searches that
// make many short ones.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "delta/position.hpp"

namespace bindelta::detail {

enum class Direction { forward, backward };

// Pairs that agree before the first difference, at most limit: forward from
// a[0], b[0], or backward from a[-1], b[-1].
template <Direction direction>
inline Position agreeing_run(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) noexcept {
    constexpr bool forward = direction == Direction::forward;
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time. On little-endian the first differing byte
        // holds the lowest set bit of the difference going forward, and the
        // highest going backward.
        constexpr std::size_t word = sizeof(std::uint64_t);
        while (limit - k >= word) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, forward ? a + k : a - k - word, word);
            std::memcpy(&y, forward ? b + k : b - k - word, word);
            if (const std::uint64_t diff = x ^ y; diff != 0) {
                const int bits = forward ? std::countr_zero(diff) : std::countl_zero(diff);
                return static_cast<Position>(k + static_cast<std::size_t>(bits) / 8);
            }
            k += word;
        }
    }
    const auto at = [](const std::uint8_t* p, std::size_t i) {
        return forward ? p[i] : p[-1 - static_cast<std::ptrdiff_t>(i)];
    };
    while (k < limit && at(a, k) == at(b, k)) {
        ++k;
    }
    return static_cast<Position>(k);
}

// Eight bytes read as a big-endian number: numbers order as their bytes do
// under an unsigned compare, and their highest differing byte is the first
// differing byte.
inline constexpr std::size_t key_size = sizeof(std::uint64_t);

inline std::uint64_t key_at(const std::uint8_t* bytes) noexcept {
    std::uint64_t key = 0;
    std::memcpy(&key, bytes, key_size);
    if constexpr (std::endian::native == std::endian::little) {
        key = __builtin_bswap64(key);
    }
    return key;
}

}  // namespace bindelta::detail
