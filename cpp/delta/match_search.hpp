#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "delta/position.hpp"

namespace bindelta {

struct Match {
    Position length;
    Position position;

    // What a finder returns for a search it gave up (see SearchCutoff): no
    // answer, to be asked again.
    static constexpr Match given_up() noexcept { return {-1, -1}; }
    [[nodiscard]] constexpr bool was_given_up() const noexcept { return length < 0; }
};

// When a finder that is told of it gives a search up: once another thread
// sets `stop`, or once the clock passes `deadline`. It looks at it between
// long stretches of compares, so that one search over long agreements
// cannot keep a caller from its signals for long.
struct SearchCutoff {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    Clock::time_point deadline = Clock::time_point::max();

    [[nodiscard]] bool reached() const noexcept {
        return stop.load(std::memory_order_relaxed) ||
               (deadline != Clock::time_point::max() && Clock::now() >= deadline);
    }
};

// Number of leading bytes in which a and b agree.
Position common_prefix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept;

// Number of trailing bytes in which a and b agree.
Position common_suffix_length(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept;

// Bisects the suffix index of `old` between slots low and high for a long
// beginning of `tail`; on equal candidates the upper slot wins.
Match find_longest_match(std::span<const Position> index, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> tail, Position low,
                         Position high) noexcept;

// How the scan looks up the match for each tail: the scan's output depends on
// exactly which match is returned, so every finder must agree with
// find_longest_match over the whole index, except that it may give a search
// up (Match::given_up()) when a cutoff it was given is reached.
class MatchFinder {
public:
    [[nodiscard]] virtual Match find(std::span<const std::uint8_t> tail) const noexcept = 0;

protected:
    ~MatchFinder() = default;
};

}  // namespace bindelta
