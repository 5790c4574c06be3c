#include "delta/leading_pairs.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "delta/match_search_top.hpp"
#include "delta/sort_threads.hpp"

namespace bindelta {

namespace {

// The pairs, as their slot ranges in the table, that the bisection over
// the whole index of n + 1 slots takes through one range: each step splits
// them into those that go low, those that go high, and the one whose slots
// hold mid, which stops there. A pair's steps depend only on its range, so
// the pairs that go the same way are stepped once, not each on its own: a
// table of thousands of pairs takes a few steps per pair, not one per level.
class PairSettling {
public:
    // `lone` is the slot of the one-byte suffix and `lone_pairs` the first
    // of the pairs that begin with its byte, when there is one (else -1 and
    // pair_count): those pairs compare equal to it, the others by slot.
    PairSettling(Position* table, Position lone, std::size_t lone_pairs) noexcept
        : table_(table), lone_(lone), lone_pairs_(lone_pairs) {}

    // Settles the pairs [begin, end), which reach the range [low, high] as
    // `node`.
    void settle(std::size_t begin, std::size_t end, std::size_t low, std::size_t high,
                std::size_t node) noexcept {
        while (begin < end) {
            if (high - low < 2) {
                write(begin, end, low, high, node);
                return;
            }
            const std::size_t mid = low + (high - low) / 2;
            // The first pair whose slots all lie above mid: the others lie
            // below, but for one that may hold mid. Mostly all the pairs go
            // one way, which the ends tell without a search.
            std::size_t above = first_slot(begin) > mid ? begin : end;
            if (above == end && first_slot(end - 1) > mid) {
                above = begin;
                for (std::size_t count = end - begin; count > 0;) {
                    const std::size_t half = count / 2;
                    if (first_slot(above + half) <= mid) {
                        above += half + 1;
                        count -= half + 1;
                    } else {
                        count = half;
                    }
                }
            }
            std::size_t below_end = above;
            if (static_cast<Position>(mid) == lone_) {
                // The one-byte suffix: its byte's pairs, which all lie above
                // it, go high as well.
                above = std::clamp(lone_pairs_ + 256, begin, end);
                below_end = above;
            } else if (above > begin && mid < end_slot(above - 1)) {
                below_end = above - 1;
                write(below_end, above, low, high, node);
            }
            settle(begin, below_end, low, mid, 2 * node + 1);
            begin = above;
            low = mid;
            node = 2 * node + 2;
        }
    }

private:
    std::size_t first_slot(std::size_t pair) const noexcept {
        return static_cast<std::size_t>(table_[pair * LeadingPairs::fields]);
    }
    std::size_t end_slot(std::size_t pair) const noexcept {
        return static_cast<std::size_t>(table_[pair * LeadingPairs::fields + 1]);
    }
    void write(std::size_t begin, std::size_t end, std::size_t low, std::size_t high,
               std::size_t node) const noexcept {
        for (std::size_t pair = begin; pair < end; ++pair) {
            Position* const at = table_ + pair * LeadingPairs::fields;
            at[0] = static_cast<Position>(low);
            at[1] = static_cast<Position>(high);
            // Nodes stay below 2^32: ranges halve from at most 2^31 slots.
            at[2] = static_cast<Position>(static_cast<std::uint32_t>(node));
        }
    }

    Position* table_;
    Position lone_;
    std::size_t lone_pairs_;
};

// Old bytes from which the pairs are counted, and settled, in parts on
// threads: below, starting them costs more than the parts save.
constexpr std::size_t parallel_from = std::size_t{1} << 20;
// Bytes counted between two looks at the stop flag.
constexpr std::size_t stop_check_interval = std::size_t{1} << 22;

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
    // Counted in each pair's high entry, then turned into slot ranges there.
    // Each part of the bytes counts first in counters of its own, a quarter
    // of the table's size, which the caches hold better; without them, in
    // the table itself.
    std::fill(table.begin(), table.end(), Position{0});
    const std::unique_ptr<Position[]> part_counts(new (std::nothrow) Position[parts * pair_count]);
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
    PairSettling settling(table.data(), lone, has_lone ? std::size_t{lone_byte} << 8 : pair_count);
    sort_threads::run_parts(parts, [&](unsigned part) {
        Position begin = 0;
        Position end = 0;
        sort_threads::part_range(static_cast<Position>(pair_count), part, parts, begin, end);
        settling.settle(static_cast<std::size_t>(begin), static_cast<std::size_t>(end), 0,
                        old.size(), 0);
    });
    return !stopped.load(std::memory_order_relaxed);
}

}  // namespace bindelta
