#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "delta/position.hpp"

// Work that the suffix sorts and the search tables split between threads.

namespace bindelta::sort_threads {

// The most helper threads a step of a sort starts.
constexpr unsigned max_helpers = 31;

// Helper threads kept for the parallel steps of one call, so that each step
// need not start and join threads of its own: on the machine measured that
// took 80 us for 3 threads and 230 us for 7, as long as a whole step on
// inputs of a few MiB. Helpers are started when a step first asks for them.
// Steps find the team while a Team::Use of it lives on their thread; steps
// on other threads, or inside a step of the team, start threads of their
// own.
class Team {
public:
    explicit Team(unsigned helpers) noexcept : capacity_(std::min(helpers, max_helpers)) {}
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    ~Team() {
        quitting_ = true;
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        for (unsigned h = 0; h < started_; ++h) {
            threads_[h].join();
        }
    }

    // Makes the team the calling thread's while it lives.
    class Use {
    public:
        explicit Use(Team& team) noexcept : before_(std::exchange(installed(), &team)) {}
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() { installed() = before_; }

    private:
        Team* before_;
    };

    // The calling thread's team, unless it is running a step already.
    static Team* at_hand() noexcept {
        Team* const team = installed();
        return team != nullptr && !team->busy_ ? team : nullptr;
    }

    // Starts helpers until there are `wanted`, at most the team's size, as
    // far as the system grants them; returns how many there are.
    unsigned reserve(unsigned wanted) noexcept {
        const std::uint32_t now = generation_.load(std::memory_order_relaxed);
        while (started_ < std::min(wanted, capacity_)) {
            try {
                threads_[started_] = std::thread([this, now, h = started_] { serve(h, now); });
                ++started_;
            } catch (...) {
                capacity_ = started_;
            }
        }
        return started_;
    }

    // Runs job(0) on the calling thread and job(k) on helper k - 1 for every
    // k < count <= reserve()'s count + 1, and returns when all are done.
    template <class Job>
    void run(unsigned count, const Job& job) noexcept {
        launch(count, job);
        job(0);
        finish();
    }

    // Starts job(k) on helper k - 1 for every 0 < k < count <= reserve()'s
    // count + 1 and returns at once; finish() waits for them. The job must
    // live until then, and the team runs nothing else meanwhile.
    template <class Job>
    void launch(unsigned count, const Job& job) noexcept {
        busy_ = true;
        job_ = &job;
        call_ = [](const void* job_ptr, unsigned k) { (*static_cast<const Job*>(job_ptr))(k); };
        count_ = count;
        pending_.store(started_, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
    }

    void finish() noexcept {
        for (unsigned left = pending_.load(std::memory_order_acquire); left != 0;
             left = pending_.load(std::memory_order_acquire)) {
            pending_.wait(left, std::memory_order_acquire);
        }
        busy_ = false;
    }

    // Whether a job runs on the team now.
    [[nodiscard]] bool busy() const noexcept { return busy_; }

private:
    static Team*& installed() noexcept {
        thread_local Team* team = nullptr;
        return team;
    }

    // Helper h: every run's job(h + 1), if it has one, from run `seen` on.
    void serve(unsigned h, std::uint32_t seen) noexcept {
        using clock = std::chrono::steady_clock;
        // Steps follow each other within microseconds to a millisecond or
        // so, where the calling thread works alone in between: a helper
        // spins that long before it sleeps, as waking it costs more. The
        // team lives for one call, so the spinning ends with it.
        constexpr auto spin_for = std::chrono::milliseconds(1);
        // A new helper waits for the first step without spinning, leaving
        // the cores free for the thread that is to run the steps.
        generation_.wait(seen, std::memory_order_acquire);
        for (;;) {
            const clock::time_point spun_out = clock::now() + spin_for;
            for (unsigned spins = 0; generation_.load(std::memory_order_acquire) == seen; ++spins) {
                if (spins % 256 == 255 && clock::now() >= spun_out) {
                    generation_.wait(seen, std::memory_order_acquire);
                }
            }
            seen = generation_.load(std::memory_order_acquire);
            if (quitting_) {
                return;
            }
            if (h + 1 < count_) {
                call_(job_, h + 1);
            }
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                pending_.notify_one();
            }
        }
    }

    unsigned capacity_;
    unsigned started_ = 0;
    std::array<std::thread, max_helpers> threads_;
    // What a run hands the helpers, published by the generation's change.
    const void* job_ = nullptr;
    void (*call_)(const void*, unsigned) = nullptr;
    unsigned count_ = 0;
    bool quitting_ = false;
    bool busy_ = false;
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<unsigned> pending_{0};
};

// Runs part(k, together) for every k < together at once, part 0 on the
// calling thread and the others on the calling thread's team or on threads
// started for the call: together <= parts is as many as can be had. ready(
// together) runs on the calling thread before any part.
template <class Ready, class Part>
void run_together(unsigned parts, const Ready& ready, const Part& part) noexcept {
    parts = std::clamp(parts, 1U, max_helpers + 1);
    if (parts == 1) {
        ready(1U);
        part(0U, 1U);
        return;
    }
    if (Team* const team = Team::at_hand()) {
        const unsigned together = std::min(parts, team->reserve(parts - 1) + 1);
        ready(together);
        team->run(together, [&](unsigned k) { part(k, together); });
        return;
    }
    std::array<std::thread, max_helpers> threads;
    std::atomic<bool> open{false};
    unsigned together = 1;
    for (; together < parts; ++together) {
        try {
            threads[together - 1] = std::thread([&, k = together] {
                while (!open.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                part(k, together);
            });
        } catch (...) {
            break;
        }
    }
    ready(together);
    open.store(true, std::memory_order_release);
    part(0U, together);
    for (auto& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}

// Runs part(0) .. part(parts - 1), at once as far as threads can be had,
// part 0 on the calling thread; the parts of threads that cannot be had run
// on those that are.
template <class Part>
void run_parts(unsigned parts, const Part& part) noexcept {
    run_together(
        parts, [](unsigned) {},
        [&](unsigned k, unsigned together) {
            for (unsigned p = k; p < parts; p += together) {
                part(p);
            }
        });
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
