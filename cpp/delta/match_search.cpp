#include "delta/match_search.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace bindelta {

namespace {

enum class Direction { forward, backward };

// Pairs that agree before the first difference, at most limit: forward from
// a[0], b[0], or backward from a[-1], b[-1].
template <Direction direction>
Position agreeing_run(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) noexcept {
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

}  // namespace

Position common_prefix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
    return agreeing_run<Direction::forward>(a.data(), b.data(), std::min(a.size(), b.size()));
}

Position common_suffix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
    return agreeing_run<Direction::backward>(a.data() + a.size(), b.data() + b.size(),
                                             std::min(a.size(), b.size()));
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
