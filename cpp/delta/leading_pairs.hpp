#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "delta/position.hpp"

namespace bindelta {

// Where the bisection over the whole suffix index stands once the steps
// decided by a tail's first two bytes alone are taken, for each pair of
// bytes, counted from the old bytes. Those steps fetch index slots and old
// bytes from all over memory: a suffix ranked below the pair's slots
// compares below the tail and one ranked above compares above, except the
// one-byte suffix, which compares equal to a tail it begins. They depend on
// nothing but the pair, so they are taken once per pair here, and a search
// reads where they end instead of taking them again.
class LeadingPairs {
public:
    // Table entries per pair: the range's low and high slots and its node
    // in BisectionTop's numbering.
    static constexpr std::size_t fields = 3;
    static constexpr std::size_t pair_count = 65536;
    static constexpr std::size_t slots = pair_count * fields;

    // Fills `table` (`slots` entries) for `old`, on up to `threads` threads
    // (see sort_threads::run_parts) for large old bytes; the table is the
    // same for every thread count. Allocates only counters for each thread
    // (256 KiB), and counts in the table itself without them. Returns
    // false, the table unusable, when another thread set `stop`.
    static bool fill(std::span<const std::uint8_t> old, std::span<Position> table,
                     const std::atomic<bool>& stop, unsigned threads = 1) noexcept;

    // Reads a table that fill made.
    explicit LeadingPairs(std::span<const Position> table) noexcept : table_(table) {}

    // Asks for the entry of the pair to be fetched into the caches.
    void prefetch(std::uint8_t first, std::uint8_t second) const noexcept {
        __builtin_prefetch(table_.data() + entry(first, second));
    }

    // Takes the bisection's steps over the whole index, node 0, for a tail
    // beginning with first, second while the mid slot lies outside that
    // pair's slots: sets low, high and node to where they end. Returns
    // whether high moved.
    bool skip_steps(std::uint8_t first, std::uint8_t second, std::size_t& node, std::size_t& low,
                    std::size_t& high) const noexcept {
        const Position* const at = table_.data() + entry(first, second);
        const std::size_t high_before = high;
        low = static_cast<std::size_t>(at[0]);
        high = static_cast<std::size_t>(at[1]);
        node = static_cast<std::uint32_t>(at[2]);
        return high != high_before;
    }

private:
    static std::size_t entry(std::uint8_t first, std::uint8_t second) noexcept {
        return ((std::size_t{first} << 8) | second) * fields;
    }

    std::span<const Position> table_;
};

}  // namespace bindelta
