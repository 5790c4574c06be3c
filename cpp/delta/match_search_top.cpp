#include "delta/match_search_top.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "delta/match_search_bytes.hpp"
#include "delta/sort_threads.hpp"

namespace bindelta {

namespace {

// Ranges left below the kept levels hold about 2^this slots: a few cache
// lines of the index.
constexpr unsigned slots_below_log2 = 5;

// Nodes filled between two looks at the stop flag.
constexpr std::size_t stop_check_interval = std::size_t{1} << 14;
// Old bytes from which the subtrees below the first levels are filled on
// threads: each node reads an index slot and old bytes from anywhere in
// memory.
constexpr std::size_t parallel_from = std::size_t{1} << 20;
// The level whose subtrees the threads share, enough of them for the
// threads to end about together.
constexpr unsigned shared_level = 6;

std::uint64_t key_of(std::span<const std::uint8_t> old, std::size_t position) noexcept {
    const std::size_t length = old.size() - position;
    if (length >= detail::key_size) {
        return detail::key_at(old.data() + position);
    }
    std::uint8_t padded[detail::key_size];
    std::memset(padded, 0xFF, sizeof padded);
    std::memcpy(padded, old.data() + position, length);
    return detail::key_at(padded);
}

}  // namespace

unsigned BisectionTop::levels_for(std::size_t old_size) noexcept {
    const auto log2 = static_cast<unsigned>(std::bit_width(old_size + 1)) - 1;
    return std::min(log2 > slots_below_log2 ? log2 - slots_below_log2 : 0U, max_levels);
}

bool BisectionTop::fill(std::span<const Position> index, std::span<const std::uint8_t> old,
                        std::span<std::uint64_t> keys, const std::atomic<bool>& stop,
                        unsigned threads) noexcept {
    // Each node's range halved as the bisection halves it; ranges too small
    // for a step leave their nodes, which no search reads, as they are.
    struct Range {
        std::size_t low;
        std::size_t high;
    };
    std::fill(keys.begin(), keys.end(), std::uint64_t{0});
    std::atomic<bool> stopped{false};
    // Fills the subtree of `node` depth first, but for the nodes numbered
    // `below` or more, which it hands to reached(node, low, high) instead.
    const auto fill_subtree = [&](std::size_t node, Range range, std::size_t below,
                                  auto&& reached) {
        std::size_t filled = 0;
        const auto visit = [&](auto&& self, std::size_t at, Range part) -> bool {
            if (at >= keys.size() || part.high - part.low < 2) {
                return true;
            }
            if (at >= below) {
                reached(at, part.low, part.high);
                return true;
            }
            const std::size_t mid = part.low + (part.high - part.low) / 2;
            keys[at] = key_of(old, static_cast<std::size_t>(index[mid]));
            if (++filled % stop_check_interval == 0 && stop.load(std::memory_order_relaxed)) {
                stopped.store(true, std::memory_order_relaxed);
                return false;
            }
            return self(self, 2 * at + 1, Range{part.low, mid}) &&
                   self(self, 2 * at + 2, Range{mid, part.high});
        };
        visit(visit, node, range);
    };
    const auto nowhere = [](std::size_t, std::size_t, std::size_t) {};
    const std::size_t all = keys.size();
    const unsigned parts =
        old.size() >= parallel_from ? std::clamp(threads, 1U, sort_threads::max_helpers + 1) : 1;
    if (parts == 1) {
        fill_subtree(0, Range{0, old.size()}, all, nowhere);
        return !stopped.load(std::memory_order_relaxed);
    }
    // The first levels on the calling thread, then the subtrees below them
    // taken in turn by the threads.
    constexpr std::size_t shared_first = nodes_for(shared_level);
    std::array<Range, std::size_t{1} << shared_level> subtrees{};
    std::array<bool, std::size_t{1} << shared_level> present{};
    fill_subtree(0, Range{0, old.size()}, shared_first,
                 [&](std::size_t node, std::size_t low, std::size_t high) {
                     // Every node reached is a child of one above the level.
                     const std::size_t k = node - shared_first;
                     if (k < subtrees.size()) {
                         subtrees[k] = Range{low, high};
                         present[k] = true;
                     }
                 });
    std::atomic<std::size_t> next{0};
    sort_threads::run_parts(parts, [&](unsigned) {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < subtrees.size();) {
            if (present[k] && !stopped.load(std::memory_order_relaxed)) {
                fill_subtree(shared_first + k, subtrees[k], all, nowhere);
            }
        }
    });
    return !stopped.load(std::memory_order_relaxed);
}

}  // namespace bindelta
