#pragma once

#include <array>
#include <cstdint>
#include <thread>

#include "delta/position.hpp"

// Work that the suffix sorts split between threads.

namespace bindelta::sort_threads {

// The most helper threads a step of a sort starts.
constexpr unsigned max_helpers = 31;

// Runs part(0) .. part(parts - 1) at once, part 0 on the calling thread and
// the others on threads of their own; a part whose thread cannot be started
// runs on the calling thread instead.
template <class Part>
void run_parts(unsigned parts, const Part& part) noexcept {
    std::array<std::thread, max_helpers> threads;
    for (unsigned h = 1; h < parts; ++h) {
        try {
            threads[h - 1] = std::thread(part, h);
        } catch (...) {
            part(h);
        }
    }
    part(0);
    for (auto& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}

// Part `part` of `parts` nearly equal parts of [0, count).
inline void part_range(Position count, unsigned part, unsigned parts, Position& lo,
                       Position& hi) noexcept {
    const auto at = [&](unsigned k) {
        return static_cast<Position>(static_cast<std::int64_t>(count) * k / parts);
    };
    lo = at(part);
    hi = at(part + 1);
}

}  // namespace bindelta::sort_threads
