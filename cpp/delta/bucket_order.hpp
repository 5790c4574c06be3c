#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "delta/position.hpp"

namespace bindelta {

// Orders a[first .. end) in place by bucket(entry) < Buckets, keeping no
// order within a bucket: one pass counts the entries of every bucket, a
// second moves each entry into its own. Bucket b then holds
// a[starts[b] .. starts[b + 1]) of the starts returned.
template <std::size_t Buckets, class T, class Bucket>
std::array<Position, Buckets + 1> order_by_bucket(T* a, Position first, Position end,
                                                  Bucket&& bucket) noexcept {
    std::array<Position, Buckets + 1> starts{};
    for (Position j = first; j < end; ++j) {
        ++starts[bucket(a[j]) + 1];
    }
    starts[0] = first;
    for (std::size_t b = 0; b < Buckets; ++b) {
        starts[b + 1] += starts[b];
    }
    std::array<Position, Buckets> next{};
    std::copy(starts.begin(), starts.end() - 1, next.begin());
    for (std::size_t b = 0; b < Buckets; ++b) {
        while (next[b] < starts[b + 1]) {
            T moving = a[next[b]];
            for (std::size_t home = bucket(moving); home != b; home = bucket(moving)) {
                std::swap(moving, a[next[home]++]);
            }
            a[next[b]++] = moving;
        }
    }
    return starts;
}

}  // namespace bindelta
