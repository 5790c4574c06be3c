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
using bindelta::sort_threads::Team;

// Whether `together` parts of one step ran at once: each waits, up to a few
// seconds, until all have arrived.
class Meeting {
public:
    void arrive(unsigned together) {
        arrived_.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived_.load() < together && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        if (arrived_.load() < together) {
            missed_.store(true);
        }
    }
    bool missed() const { return missed_.load(); }

private:
    std::atomic<unsigned> arrived_{0};
    std::atomic<bool> missed_{false};
};

TEST(SortThreadsTeam, StepAfterStepRunsEveryPartOnceAndTogetherWhereItCan) {
    // Back to back, as a sort's steps come, and with pauses that let the
    // helpers fall asleep; more parts than helpers, and a team of none.
    for (const unsigned helpers : {0U, 3U, 7U}) {
        Team team(helpers);
        const Team::Use using_team(team);
        for (int step = 0; step < 300; ++step) {
            const unsigned parts = 1 + static_cast<unsigned>(step) % 11;
            std::vector<std::atomic<int>> ran(parts);
            bindelta::sort_threads::run_parts(parts, [&](unsigned part) { ran[part].fetch_add(1); });
            for (unsigned part = 0; part < parts; ++part) {
                ASSERT_EQ(ran[part].load(), 1) << helpers << " helpers, part " << part << " of " << parts;
            }
            Meeting meeting;
            unsigned seen_together = 0;
            bindelta::sort_threads::run_together(
                parts, [&](unsigned together) { seen_together = together; },
                [&](unsigned, unsigned together) { meeting.arrive(together); });
            ASSERT_EQ(seen_together, std::min(parts, helpers + 1));
            ASSERT_FALSE(meeting.missed()) << helpers << " helpers, " << parts << " parts";
            if (step % 50 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
}

TEST(SortThreadsTeam, AStepInsideAStepStartsThreadsOfItsOwn) {
    Team team(3);
    const Team::Use using_team(team);
    std::atomic<int> inner{0};
    Meeting meeting;
    bindelta::sort_threads::run_parts(4, [&](unsigned part) {
        if (part == 0) {
            bindelta::sort_threads::run_together(
                3, [](unsigned) {}, [&](unsigned, unsigned together) {
                    inner.fetch_add(1);
                    meeting.arrive(together);
                });
        }
    });
    EXPECT_EQ(inner.load(), 3);
    EXPECT_FALSE(meeting.missed());
}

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
