#include "delta/leading_pairs.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "delta/match_search_top.hpp"
#include "delta/sort_threads.hpp"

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

// Old bytes from which the pairs are counted, and settled, in parts on
// threads: below, starting them costs more than the parts save.
constexpr std::size_t parallel_from = std::size_t{1} << 20;
// Bytes counted, or pairs settled, between two looks at the stop flag.
constexpr std::size_t stop_check_interval = std::size_t{1} << 22;
constexpr std::size_t pairs_per_check = std::size_t{1} << 12;

// Counts the pairs of old bytes that begin at [lo, hi) into
// counts[pair * Stride]; false when another thread set `stop`.
template <std::size_t Stride>
bool count_pairs(std::span<const std::uint8_t> old, Position* counts, std::size_t lo,
                 std::size_t hi, const std::atomic<bool>& stop) noexcept {
    for (std::size_t i = lo; i < hi; ++i) {
        ++counts[((std::size_t{old[i]} << 8) | old[i + 1]) * Stride];
        if (i % stop_check_interval == 0 && stop.load(std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool LeadingPairs::fill(std::span<const std::uint8_t> old, std::span<Position> table,
                        const std::atomic<bool>& stop, unsigned threads) noexcept {
    const unsigned parts =
        old.size() >= parallel_from ? std::clamp(threads, 1U, sort_threads::max_helpers + 1) : 1;
    // Counted in each pair's high entry, then turned into slot ranges there;
    // on threads, each part of the bytes first in counters of its own.
    std::fill(table.begin(), table.end(), Position{0});
    const std::unique_ptr<Position[]> part_counts(
        parts > 1 ? new (std::nothrow) Position[parts * pair_count] : nullptr);
    std::atomic<bool> stopped{false};
    const std::size_t pairs_in_old = old.empty() ? 0 : old.size() - 1;
    if (part_counts) {
        sort_threads::run_parts(parts, [&](unsigned part) {
            Position lo = 0;
            Position hi = 0;
            sort_threads::part_range(static_cast<Position>(pairs_in_old), part, parts, lo, hi);
            // Cleared by its own thread, which also takes the first touch of
            // its pages.
            Position* const counts = part_counts.get() + std::size_t{part} * pair_count;
            std::fill(counts, counts + pair_count, 0);
            if (!count_pairs<1>(old, counts, static_cast<std::size_t>(lo),
                                static_cast<std::size_t>(hi), stop)) {
                stopped.store(true, std::memory_order_relaxed);
            }
        });
        // Added up in slices of the pairs, one per thread: on 8 threads
        // one thread took 0.75 ms over all of them.
        sort_threads::run_parts(parts, [&](unsigned slice) {
            Position begin = 0;
            Position end = 0;
            sort_threads::part_range(static_cast<Position>(pair_count), slice, parts, begin, end);
            for (unsigned part = 0; part < parts; ++part) {
                const Position* const counts = part_counts.get() + std::size_t{part} * pair_count;
                for (auto pair = static_cast<std::size_t>(begin); pair < static_cast<std::size_t>(end);
                     ++pair) {
                    table[pair * fields + 1] += counts[pair];
                }
            }
        });
    } else if (!count_pairs<fields>(old, table.data() + 1, 0, pairs_in_old, stop)) {
        return false;
    }
    if (stopped.load(std::memory_order_relaxed)) {
        return false;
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
    // steps alike: the entry before answers for them. Each part of the
    // pairs settles its first one itself.
    sort_threads::run_parts(parts, [&](unsigned part) {
        Position begin = 0;
        Position end = 0;
        sort_threads::part_range(static_cast<Position>(pair_count), part, parts, begin, end);
        std::size_t last_first = 0;
        std::size_t last_end = 0;
        bool last_lone = false;
        const auto part_begin = static_cast<std::size_t>(begin);
        for (std::size_t pair = part_begin; pair < static_cast<std::size_t>(end); ++pair) {
            Position* const at = table.data() + pair * fields;
            const auto first = static_cast<std::size_t>(at[0]);
            const auto range_end = static_cast<std::size_t>(at[1]);
            const bool begins_lone = has_lone && (pair >> 8) == lone_byte;
            if (pair > part_begin && first == last_first && range_end == last_end &&
                begins_lone == last_lone) {
                std::copy_n(at - fields, fields, at);
            } else {
                skip_by_rank(first, range_end, begins_lone ? lone : -1, old.size(), at);
            }
            last_first = first;
            last_end = range_end;
            last_lone = begins_lone;
            if (pair % pairs_per_check == 0 && stop.load(std::memory_order_relaxed)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return !stopped.load(std::memory_order_relaxed);
}

}  // namespace bindelta
