#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "delta/position.hpp"

// Work that the suffix sorts and the search tables split between threads.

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

// Where `count` threads wait for each other, round after round. A thread
// that waits spins a little and yields a little, as rounds on idle cores
// end within microseconds, and then sleeps until the last one arrives, so
// that threads on a loaded machine leave their cores to those that work.
class Barrier {
public:
    explicit Barrier(unsigned count) noexcept : count_(count) {}

    void arrive_and_wait() noexcept {
        const unsigned round = round_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
            arrived_.store(0, std::memory_order_relaxed);
            unsigned sleeping = 0;
            {
                // Under the lock, so that a thread about to sleep sees the
                // new round or is counted before it is read here.
                const std::lock_guard<std::mutex> guard(mutex_);
                round_.store(round + 1, std::memory_order_release);
                sleeping = sleeping_;
            }
            if (sleeping > 0) {
                woken_.notify_all();
            }
            return;
        }
        const auto next_round = [&] { return round_.load(std::memory_order_acquire) != round; };
        constexpr unsigned spins = 1024;
        constexpr unsigned yields = 256;
        for (unsigned tries = 0; tries < spins + yields; ++tries) {
            if (next_round()) {
                return;
            }
            if (tries >= spins) {
                std::this_thread::yield();
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleeping_;
        woken_.wait(lock, next_round);
        --sleeping_;
    }

private:
    unsigned count_;
    std::atomic<unsigned> arrived_{0};
    std::atomic<unsigned> round_{0};
    std::mutex mutex_;
    std::condition_variable woken_;
    unsigned sleeping_ = 0;
};

}  // namespace bindelta::sort_threads
