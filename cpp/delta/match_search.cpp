/*
 * Finds the old suffix that shares the longest beginning with a tail by bisecting the suffix
 * index, then measures the two suffixes left at the ends with the prefix count and keeps the
 * longer agreement.
 */
#include "delta/match_search.hpp"

#include <algorithm>
#include <cstring>

#include "delta/match_search_bytes.hpp"

namespace bindelta {

Position common_prefix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
    return detail::agreeing_run<detail::Direction::forward>(a.data(), b.data(), std::min(a.size(), b.size()));
}

Position common_suffix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
    // Both pointers start one past the last byte, and the run goes down from there.
    return detail::agreeing_run<detail::Direction::backward>(a.data() + a.size(), b.data() + b.size(),
                                             std::min(a.size(), b.size()));
}

Match find_longest_match(std::span<const Position> index, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> tail, Position low,
                         Position high) noexcept {
    const std::size_t n = old.size();
    // Ends with low and high adjacent or equal; with empty old bytes both are slot 0, the empty
    // suffix.
    while (high - low >= 2) {
        // Halving the difference avoids low + high, which can overflow 32 bits in a large index.
        const Position mid = low + (high - low) / 2;
        const auto p = static_cast<std::size_t>(index[static_cast<std::size_t>(mid)]);
        // Only as many bytes as the shorter side holds are compared, so an
        // old suffix that is a beginning of the tail counts as equal.
        const std::size_t length = std::min(n - p, tail.size());
        // Tail "abc" against suffix "ab" compares two bytes, finds them equal and lowers high.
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
    // InterleavedSearch::finish breaks ties the same way, so change both together.
    if (low_len > high_len) {
        return {low_len, low_pos};
    }
    return {high_len, high_pos};
}

}  // namespace bindelta
