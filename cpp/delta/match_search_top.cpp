#include "delta/match_search_top.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "delta/match_search_bytes.hpp"

namespace bindelta {

namespace {

// Ranges left below the kept levels hold about 2^this slots: a few cache
// lines of the index.
constexpr unsigned slots_below_log2 = 5;

// Nodes filled between two looks at the stop flag.
constexpr std::size_t stop_check_interval = std::size_t{1} << 14;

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
                        std::span<std::uint64_t> keys, const std::atomic<bool>& stop) noexcept {
    // Each node's range halved as the bisection halves it; ranges too small
    // for a step leave their nodes, which no search reads, as they are.
    struct Range {
        std::size_t low;
        std::size_t high;
    };
    std::fill(keys.begin(), keys.end(), std::uint64_t{0});
    std::size_t filled = 0;
    const auto visit = [&](auto&& self, std::size_t node, Range range) -> bool {
        if (node >= keys.size() || range.high - range.low < 2) {
            return true;
        }
        const std::size_t mid = range.low + (range.high - range.low) / 2;
        keys[node] = key_of(old, static_cast<std::size_t>(index[mid]));
        if (++filled % stop_check_interval == 0 && stop.load(std::memory_order_relaxed)) {
            return false;
        }
        return self(self, 2 * node + 1, Range{range.low, mid}) &&
               self(self, 2 * node + 2, Range{mid, range.high});
    };
    return visit(visit, 0, Range{0, old.size()});
}

}  // namespace bindelta
