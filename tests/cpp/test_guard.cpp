// The fast path of diff (induced sort and search ahead on every thread
// count, guide search, bisections side by side or not) must produce exactly
// the deltas of the straightforward one (prefix doubling, plain bisection).
// Set BINDELTA_GUARD_FULL=1 for the long run; BINDELTA_CORPUS points at a
// folder of old/new pairs (default ../shared/corpus from the source tree).
#include <atomic>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/doubling_sort.hpp"
#include "delta/induced_sort.hpp"
#include "delta/two_stage_sort.hpp"
#include "support/bisection_finder.hpp"
#include "support/engine_delta.hpp"
#include "support/inputs.hpp"
#include "support/scan_harness.hpp"

namespace {

using bindelta::Position;
using Bytes = std::vector<std::uint8_t>;
using bindelta::testing::mutated;
using bindelta::testing::periodic;
using bindelta::testing::random_bytes;
using bindelta::testing::ScannedDelta;
using bindelta::testing::scan_to_delta;

// The reference delta, after checking that the production sort, on one
// thread and several, gives the reference index.
ScannedDelta reference_delta(const Bytes& old, const Bytes& new_bytes, const std::string& name) {
    const std::vector<Position> index = bindelta::suffix_index_by_doubling(old);
    std::vector<Position> sorted(old.size() + 1);
    const std::atomic<bool> keep_going{false};
    for (const unsigned threads : {1U, 4U}) {
        EXPECT_EQ(bindelta::build_suffix_index(sorted, old, keep_going, threads),
                  bindelta::SortResult::sorted);
        EXPECT_EQ(sorted, index) << name << ", sorted on " << threads << " threads";
        // The two-stage sort on its own, whatever the size, and then cut
        // short by a small budget, with the fallback sorting what it left.
        const auto two_stage = bindelta::sort_in_two_stages(
            sorted, old, keep_going, threads, bindelta::two_stage_budget(old.size()));
        if (two_stage) {
            EXPECT_EQ(*two_stage, bindelta::SortResult::sorted) << name;
            EXPECT_EQ(sorted, index) << name << ", in two stages on " << threads << " threads";
        }
        if (!bindelta::sort_in_two_stages(sorted, old, keep_going, threads, old.size() / 16)) {
            EXPECT_EQ(bindelta::build_suffix_index(sorted, old, keep_going, threads),
                      bindelta::SortResult::sorted);
            EXPECT_EQ(sorted, index) << name << ", after the budget ran out";
        }
    }
    return scan_to_delta(old, new_bytes, bindelta::testing::BisectionFinder(index, old));
}

// The thread counts the engine must give the same delta for.
constexpr unsigned thread_counts[] = {1, 2, 3, 4, 16};

void expect_same_delta(const Bytes& old, const Bytes& new_bytes, const std::string& name) {
    const ScannedDelta want = reference_delta(old, new_bytes, name);
    for (const unsigned threads : thread_counts) {
        for (const bool interleaving : {false, true}) {
            const std::string what = name + ", " + std::to_string(threads) + " threads" +
                                     (interleaving ? ", interleaved" : "");
            const ScannedDelta got =
                bindelta::testing::engine_delta(old, new_bytes, threads, interleaving);
            EXPECT_EQ(got.records, want.records) << what;
            EXPECT_EQ(got.diff, want.diff) << what;
            EXPECT_EQ(got.extra, want.extra) << what;
        }
    }
}

bool full_run() {
    const char* full = std::getenv("BINDELTA_GUARD_FULL");
    return full != nullptr && std::string(full) == "1";
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Guard, GeneratedInputs) {
    std::mt19937 rng(20261220);
    const std::size_t rounds = full_run() ? 400 : 40;
    for (std::size_t round = 0; round < rounds; ++round) {
        const std::size_t size = 1 + rng() % (full_run() ? 60000 : 6000);
        const std::string tag = " round " + std::to_string(round);
        const Bytes noise = random_bytes(rng, size, 256);
        const Bytes letters = random_bytes(rng, size, 1 + rng() % 4);
        const Bytes period = periodic(random_bytes(rng, 1 + rng() % 16), size);
        const Bytes padded = concat(random_bytes(rng, size / 2, 256), Bytes(size / 2, 0));
        expect_same_delta(noise, mutated(rng, noise, static_cast<int>(1 + size / 500)), "random edited" + tag);
        expect_same_delta(noise, random_bytes(rng, size, 256), "random unrelated" + tag);
        expect_same_delta(letters, mutated(rng, letters, static_cast<int>(1 + size / 300)), "few letters" + tag);
        expect_same_delta(period, mutated(rng, period, 3), "periodic" + tag);
        expect_same_delta(period, period, "periodic itself" + tag);
        expect_same_delta(padded, mutated(rng, padded, 4), "zero padded" + tag);
        // The reference search is quadratic on one long run, so runs stay short.
        const std::size_t run = std::min<std::size_t>(size, 6000);
        expect_same_delta(Bytes(run, 0), Bytes(run + rng() % 100, 0), "zeros" + tag);
    }
}

std::filesystem::path corpus_folder() {
    if (const char* configured = std::getenv("BINDELTA_CORPUS")) {
        return configured;
    }
    return std::filesystem::path(BINDELTA_SOURCE_DIR) / ".." / "shared" / "corpus";
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Guard, CorpusPairs) {
    const auto folder = corpus_folder();
    if (!std::filesystem::is_directory(folder)) {
        GTEST_SKIP() << "no corpus at " << folder;
    }
    int pairs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!std::filesystem::exists(entry.path() / "old")) {
            continue;
        }
        const Bytes old = read_file(entry.path() / "old");
        const Bytes new_bytes = read_file(entry.path() / "new");
        expect_same_delta(old, new_bytes, entry.path().filename().string());
        ++pairs;
    }
    EXPECT_GT(pairs, 0) << "corpus folder holds no pairs: " << folder;
}

}  // namespace
