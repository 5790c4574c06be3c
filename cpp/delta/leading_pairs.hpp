#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "delta/match_search_top.hpp"
#include "delta/position.hpp"

namespace bindelta {

// Where in the suffix index the suffixes beginning with each pair of bytes
// lie, counted from the old bytes alone. The first steps of a bisection,
// which fetch index slots and old bytes from all over memory, follow from
// it without touching either: a suffix ranked below a tail's pair range
// compares below the tail and one ranked above compares above, except the
// one-byte suffix, which compares equal to a tail it begins.
class LeadingPairs {
public:
    static constexpr std::size_t slots = 65536 + 1;

    // Fills `starts` (`slots` entries) for `old`. Allocates nothing. Returns
    // false, the table unusable, when another thread set `stop`.
    static bool fill(std::span<const std::uint8_t> old, std::span<Position> starts,
                     const std::atomic<bool>& stop) noexcept;

    // Reads a table that fill made for `old`.
    LeadingPairs(std::span<const std::uint8_t> old, std::span<const Position> starts) noexcept
        : starts_(starts), has_lone_(!old.empty()), lone_byte_(old.empty() ? 0 : old.back()) {}

    // First slot of the suffixes of two bytes or more that begin with
    // first, second; the slot range ends below the next pair's first slot.
    [[nodiscard]] Position first_slot(std::uint8_t first, std::uint8_t second) const noexcept {
        return starts_[pair(first, second)];
    }
    [[nodiscard]] Position end_slot(std::uint8_t first, std::uint8_t second) const noexcept {
        return starts_[pair(first, second) + 1];
    }
    // The slot of the one-byte suffix when it is `first`, else -1.
    [[nodiscard]] Position lone_slot(std::uint8_t first) const noexcept {
        return has_lone_ && first == lone_byte_ ? starts_[pair(first, 0)] - 1 : -1;
    }

    // Asks for the table entries of the pair to be fetched into the caches.
    void prefetch(std::uint8_t first, std::uint8_t second) const noexcept {
        __builtin_prefetch(starts_.data() + pair(first, second));
    }

    // Takes the bisection's steps over [low, high] for a tail beginning
    // with first, second while the mid slot lies outside that pair's slots:
    // they are decided by rank alone. node follows [low, high] down the
    // tree of bisection ranges as BisectionTop numbers it. Returns whether
    // high moved.
    bool skip_steps(std::uint8_t first, std::uint8_t second, std::size_t& node, std::size_t& low,
                    std::size_t& high) const noexcept {
        const auto first_of_pair = static_cast<std::size_t>(first_slot(first, second));
        const auto end_of_pair = static_cast<std::size_t>(end_slot(first, second));
        const Position lone = lone_slot(first);
        const std::size_t high_before = high;
        while (high - low >= 2) {
            const std::size_t mid = low + (high - low) / 2;
            if (mid >= first_of_pair && mid < end_of_pair) {
                break;
            }
            // The one-byte suffix that begins the tail compares equal.
            step_bisection(mid < first_of_pair && static_cast<Position>(mid) != lone, mid, node,
                           low, high);
        }
        return high != high_before;
    }

private:
    static std::size_t pair(std::uint8_t first, std::uint8_t second) noexcept {
        return (std::size_t{first} << 8) | second;
    }

    std::span<const Position> starts_;
    bool has_lone_ = false;
    std::uint8_t lone_byte_ = 0;
};

}  // namespace bindelta
