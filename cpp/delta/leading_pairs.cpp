#include "delta/leading_pairs.hpp"

#include <algorithm>

namespace bindelta {

bool LeadingPairs::fill(std::span<const std::uint8_t> old, std::span<Position> starts,
                        const std::atomic<bool>& stop) noexcept {
    // Bytes counted between two looks at the stop flag.
    constexpr std::size_t stop_check_interval = std::size_t{1} << 22;
    std::fill(starts.begin(), starts.end(), Position{0});
    for (std::size_t i = 0; i + 1 < old.size(); ++i) {
        ++starts[pair(old[i], old[i + 1])];
        if (i % stop_check_interval == 0 && stop.load(std::memory_order_relaxed)) {
            return false;
        }
    }
    const bool has_lone = !old.empty();
    const std::uint8_t lone_byte = has_lone ? old.back() : 0;
    // Slot 0 holds the empty suffix; each first byte's one-byte suffix, if
    // any, sorts before the longer ones beginning with it.
    Position running = 1;
    for (std::size_t first = 0; first < 256; ++first) {
        if (has_lone && first == lone_byte) {
            ++running;
        }
        for (std::size_t second = 0; second < 256; ++second) {
            const std::size_t at = (first << 8) | second;
            const Position count = starts[at];
            starts[at] = running;
            running += count;
        }
    }
    starts[slots - 1] = running;
    return true;
}

}  // namespace bindelta
