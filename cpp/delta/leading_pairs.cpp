#include "delta/leading_pairs.hpp"

#include <algorithm>

#include "delta/match_search_top.hpp"

namespace bindelta {

namespace {

// The bisection from the whole index of n + 1 slots while mid lies outside
// [first, end), the slots of the suffixes of two bytes or more that begin
// with the pair; `lone` is the slot of the one-byte suffix when it is the
// pair's first byte, else -1.
void skip_by_rank(std::size_t first, std::size_t end, Position lone, std::size_t n,
                  Position* entry) noexcept {
    std::size_t low = 0;
    std::size_t high = n;
    std::size_t node = 0;
    while (high - low >= 2) {
        const std::size_t mid = low + (high - low) / 2;
        if (mid >= first && mid < end) {
            break;
        }
        // The one-byte suffix that begins the tail compares equal.
        step_bisection(mid < first && static_cast<Position>(mid) != lone, mid, node, low, high);
    }
    entry[0] = static_cast<Position>(low);
    entry[1] = static_cast<Position>(high);
    // Nodes stay below 2^32: ranges halve from at most 2^31 slots.
    entry[2] = static_cast<Position>(static_cast<std::uint32_t>(node));
}

}  // namespace

bool LeadingPairs::fill(std::span<const std::uint8_t> old, std::span<Position> table,
                        const std::atomic<bool>& stop) noexcept {
    // Bytes counted, or pairs settled, between two looks at the stop flag.
    constexpr std::size_t stop_check_interval = std::size_t{1} << 22;
    constexpr std::size_t pairs_per_check = std::size_t{1} << 12;
    // Counted in each pair's high entry, then turned into slot ranges there.
    std::fill(table.begin(), table.end(), Position{0});
    for (std::size_t i = 0; i + 1 < old.size(); ++i) {
        ++table[entry(old[i], old[i + 1]) + 1];
        if (i % stop_check_interval == 0 && stop.load(std::memory_order_relaxed)) {
            return false;
        }
    }
    const bool has_lone = !old.empty();
    const std::uint8_t lone_byte = has_lone ? old.back() : 0;
    // Slot 0 holds the empty suffix; each first byte's one-byte suffix, if
    // any, sorts before the longer ones beginning with it.
    Position lone = -1;
    Position running = 1;
    for (std::size_t first = 0; first < 256; ++first) {
        if (has_lone && first == lone_byte) {
            lone = running++;
        }
        for (std::size_t second = 0; second < 256; ++second) {
            Position* const at = table.data() + entry(static_cast<std::uint8_t>(first),
                                                      static_cast<std::uint8_t>(second));
            at[0] = running;
            running += at[1];
            at[1] = running;
        }
    }
    // Pairs with equal slot ranges, as the many absent ones are, end their
    // steps alike: the entry before answers for them.
    std::size_t last_first = 0;
    std::size_t last_end = 0;
    bool last_lone = false;
    bool settled = false;
    for (std::size_t pair = 0; pair < pair_count; ++pair) {
        Position* const at = table.data() + pair * fields;
        const auto first = static_cast<std::size_t>(at[0]);
        const auto end = static_cast<std::size_t>(at[1]);
        const bool begins_lone = has_lone && (pair >> 8) == lone_byte;
        if (settled && first == last_first && end == last_end && begins_lone == last_lone) {
            std::copy_n(at - fields, fields, at);
        } else {
            skip_by_rank(first, end, begins_lone ? lone : -1, old.size(), at);
        }
        last_first = first;
        last_end = end;
        last_lone = begins_lone;
        settled = true;
        if (pair % pairs_per_check == 0 && stop.load(std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

}  // namespace bindelta
