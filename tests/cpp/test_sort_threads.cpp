#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "delta/sort_threads.hpp"

namespace {

using bindelta::sort_threads::Barrier;

TEST(SortThreadsBarrier, EveryThreadPassesEveryRoundTogetherEvenAsleep) {
    // Now and then a thread is up to 400 us late, longer than the others
    // spin and yield, so that they go to sleep: a wake-up lost there would
    // hang the test, and a thread let through early would see the round's
    // arrivals short.
    constexpr unsigned threads = 8;
    constexpr int rounds = 5000;
    Barrier barrier(threads);
    std::array<std::atomic<int>, rounds> arrivals{};
    std::atomic<int> short_rounds{0};
    const auto member = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int round = 0; round < rounds; ++round) {
            if (rng() % 16 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
            }
            arrivals[static_cast<std::size_t>(round)].fetch_add(1);
            barrier.arrive_and_wait();
            if (arrivals[static_cast<std::size_t>(round)].load() != static_cast<int>(threads)) {
                short_rounds.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> team;
    for (unsigned t = 1; t < threads; ++t) {
        team.emplace_back(member, t);
    }
    member(0);
    for (auto& t : team) {
        t.join();
    }
    EXPECT_EQ(short_rounds.load(), 0);
}

}  // namespace
