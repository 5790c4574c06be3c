#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "delta/position.hpp"

namespace bindelta {

// One bisection step over [low, high] at mid, with node following the range
// in BisectionTop's numbering.
inline void step_bisection(bool below, std::size_t mid, std::size_t& node, std::size_t& low,
                           std::size_t& high) noexcept {
    if (below) {
        low = mid;
        node = 2 * node + 2;
    } else {
        high = mid;
        node = 2 * node + 1;
    }
}

// The first levels of the bisection over the whole suffix index, which
// every search walks through the same mid slots, kept as the first eight
// bytes of each mid's suffix in breadth-first order (children of node i at
// 2i + 1 and 2i + 2). A step there reads one key, near the keys of the
// steps before, instead of an index slot and old bytes from anywhere in
// memory. Keys are big-endian, so that they order as the bytes do; a suffix
// shorter than eight bytes is padded with 0xFF, so that one that begins the
// tail never compares below it, as in the bisection. Where the tail's key
// equals the node's, the step needs the bytes past the key, and the
// bisection goes on from there as usual.
class BisectionTop {
public:
    // Levels kept for `old_size` old bytes: enough that the ranges left
    // below them are a few dozen slots, at most max_levels. Their keys take
    // at most (old_size + 1) / 4 bytes.
    static constexpr unsigned max_levels = 21;
    static unsigned levels_for(std::size_t old_size) noexcept;
    static constexpr std::size_t nodes_for(unsigned levels) noexcept {
        return (std::size_t{1} << levels) - 1;
    }

    // Fills `keys` (nodes_for(levels) entries) for the finished `index` of
    // `old`, on up to `threads` threads (see sort_threads::run_parts) for
    // large old bytes; the keys are the same for every thread count.
    // Allocates nothing. Returns false, the keys unusable, when another
    // thread set `stop`.
    static bool fill(std::span<const Position> index, std::span<const std::uint8_t> old,
                     std::span<std::uint64_t> keys, const std::atomic<bool>& stop,
                     unsigned threads = 1) noexcept;

    explicit BisectionTop(std::span<const std::uint64_t> keys) noexcept : keys_(keys) {}

    // Takes the bisection's steps over [low, high] for a tail with the
    // given key (its first eight bytes; the tail has eight at least) while
    // they lie in the kept levels and the keys decide them. node and its
    // level are where [low, high] stands in the tree: 0 and 0 for the whole
    // index. Returns whether high moved.
    bool take_steps(std::uint64_t tail_key, std::size_t& node, std::size_t& low,
                    std::size_t& high) const noexcept {
        const std::size_t high_before = high;
        while (node < keys_.size() && high - low >= 2) {
            // The keys four levels down lie together: fetch them early.
            __builtin_prefetch(keys_.data() + std::min(16 * node + 15, keys_.size() - 1));
            const std::uint64_t key = keys_[node];
            if (key == tail_key) {
                break;
            }
            step_bisection(key < tail_key, low + (high - low) / 2, node, low, high);
        }
        return high != high_before;
    }

private:
    std::span<const std::uint64_t> keys_;
};

}  // namespace bindelta
