// Times build_suffix_index_by_doubling against build_suffix_index and checks that
// both give the same index.
//
//   suffix_sort_bench [--repeat N] [--threads N] [--induced-only | --two-stage-only]
//                     [--fast-only] INPUT...
//   suffix_sort_bench [--threads N] --stop-latency INPUT
//
// The sort gets the scratch the diff engine gives it, and the input in huge
// pages where the kernel has them, as the engine moves large old bytes;
// --induced-only times build_suffix_index_by_induction without scratch,
// which keeps threaded sorts off the doubling over the bytes, to compare
// with; --two-stage-only times the two-stage sort alone, with the budget
// build_suffix_index gives it, and reports the inputs on which it gave up.
// --stop-latency sets the stop flag at several moments of a sort of INPUT and
// prints the longest time the sort took to return after it.
//
// INPUT is a file path or a generated input: random:SIZE, letters:A:SIZE
// (random over the first A byte values), zeros:SIZE, period:P:SIZE (a random
// block of P bytes repeated) or fib:SIZE (a Fibonacci word over 'a' and 'b').
// SIZE takes an optional K or M suffix.

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "delta/huge_pages.hpp"
#include "delta/induced_sort.hpp"
#include "delta/sort_threads.hpp"
#include "delta/two_stage_sort.hpp"
#include "support/doubling_sort.hpp"
#include "support/inputs.hpp"

namespace {

using bindelta::Position;
using Bytes = std::vector<std::uint8_t>;

std::size_t parse_size(const std::string& text) {
    std::size_t unit = 1;
    std::string digits = text;
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'M')) {
        unit = digits.back() == 'K' ? std::size_t{1} << 10 : std::size_t{1} << 20;
        digits.pop_back();
    }
    return static_cast<std::size_t>(std::stoull(digits)) * unit;
}

bool make_input(const std::string& source, Bytes& out) {
    std::mt19937_64 rng(12345);
    const auto colon = source.find(':');
    const std::string kind = colon == std::string::npos ? "" : source.substr(0, colon);
    if (kind == "random") {
        out.resize(parse_size(source.substr(colon + 1)));
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(rng());
        }
        return true;
    }
    if (kind == "zeros") {
        out.assign(parse_size(source.substr(colon + 1)), 0);
        return true;
    }
    if (kind == "letters" || kind == "period") {
        const auto second = source.find(':', colon + 1);
        if (second == std::string::npos) {
            return false;
        }
        const auto count =
            std::max<std::size_t>(parse_size(source.substr(colon + 1, second - colon - 1)), 1);
        if (kind == "letters") {
            out.resize(parse_size(source.substr(second + 1)));
            for (auto& b : out) {
                b = static_cast<std::uint8_t>(rng() % count);
            }
            return true;
        }
        const auto period = count;
        out.resize(parse_size(source.substr(second + 1)));
        Bytes block(period);
        for (auto& b : block) {
            b = static_cast<std::uint8_t>(rng());
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = block[i % block.size()];
        }
        return true;
    }
    if (kind == "fib") {
        out = bindelta::testing::fibonacci(parse_size(source.substr(colon + 1)), 'a', 'b');
        return true;
    }
    std::ifstream file(source, std::ios::binary);
    if (!file) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

template <class Build>
double best_seconds(int repeat, Build&& build) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        build();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Sorts `old` again and again, setting the stop flag after a growing delay,
// and prints how long the sort took to notice it, at worst.
int report_stop_latency(const Bytes& old, unsigned threads) {
    std::vector<Position> index(old.size() + 1);
    std::vector<Position> scratch(bindelta::suffix_index_scratch_slots(old.size(), threads));
    double worst = 0;
    int stopped = 0;
    for (const int delay_ms : {1, 30, 100, 300, 1000, 3000}) {
        std::atomic<bool> stop{false};
        std::chrono::steady_clock::time_point set_at;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            set_at = std::chrono::steady_clock::now();
            stop.store(true);
        });
        bindelta::sort_threads::Team team(threads - 1);
        const bindelta::sort_threads::Team::Use using_team(team);
        const bool finished =
            bindelta::build_suffix_index(index, old, stop, threads, scratch) ==
            bindelta::SortResult::sorted;
        const auto returned = std::chrono::steady_clock::now();
        stopper.join();
        if (!finished) {
            ++stopped;
            worst = std::max(worst, std::chrono::duration<double>(returned - set_at).count());
        }
    }
    std::printf("worst %.1f ms from stop to return over %d stopped sorts (%zu bytes)\n",
                worst * 1000, stopped, old.size());
    return stopped > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 1;
    unsigned threads = 1;
    bool fast_only = false;
    bool stop_latency = false;
    bool induced_only = false;
    bool two_stage_only = false;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--fast-only") {
            fast_only = true;
        } else if (arg == "--induced-only") {
            induced_only = true;
        } else if (arg == "--two-stage-only") {
            two_stage_only = true;
        } else if (arg == "--stop-latency") {
            stop_latency = true;
        } else {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr,
                     "usage: %s [--repeat N] [--threads N] [--induced-only | --two-stage-only] "
                     "[--fast-only | --stop-latency] INPUT...\n",
                     argv[0]);
        return 2;
    }

    int failures = 0;
    std::printf("%-40s %12s %10s %10s %8s  %s\n", "input", "bytes", "ref s", "fast s", "ratio",
                "check");
    for (const auto& source : inputs) {
        Bytes old;
        bool made = false;
        try {
            made = make_input(source, old);
        } catch (const std::exception&) {
            made = false;  // a malformed size
        }
        if (!made || old.size() > std::size_t{0x7ffffffe}) {
            std::fprintf(stderr, "cannot use input %s\n", source.c_str());
            ++failures;
            continue;
        }
        if (stop_latency) {
            failures += report_stop_latency(old, threads);
            continue;
        }
        // Not cleared, as in the diff engine: the sort may then ask for
        // huge pages for it before it is touched.
        const std::unique_ptr<Position[]> fast_slots(new Position[old.size() + 1]);
        const std::span<Position> fast(fast_slots.get(), old.size() + 1);
        // Scratch as the diff engine gives it, untouched, unless the induced
        // sort alone is asked for.
        const std::size_t scratch_slots =
            induced_only ? 0 : bindelta::suffix_index_scratch_slots(old.size(), threads);
        const std::unique_ptr<Position[]> scratch_slots_held(new Position[scratch_slots]);
        const std::span<Position> scratch(scratch_slots_held.get(), scratch_slots);
        const std::atomic<bool> keep_going{false};
        // The diff engine moves large old bytes into huge pages before it
        // sorts them; the sort reads them at random.
        bindelta::collapse_into_huge_pages(old.data(), old.size(), keep_going);
        bool sorted = true;
        bool gave_up = false;
        const double fast_s = best_seconds(repeat, [&] {
            // Helpers for the sort's steps, as the diff engine gives them.
            bindelta::sort_threads::Team team(threads - 1);
            const bindelta::sort_threads::Team::Use using_team(team);
            if (two_stage_only) {
                const auto result = bindelta::sort_in_two_stages(
                    fast, old, keep_going, threads, bindelta::two_stage_budget(old.size()));
                gave_up = gave_up || !result;
                sorted = sorted && (!result || *result == bindelta::SortResult::sorted);
                return;
            }
            const bindelta::SortResult result =
                induced_only
                    ? bindelta::build_suffix_index_by_induction(fast, old, keep_going, threads)
                    : bindelta::build_suffix_index(fast, old, keep_going, threads, scratch);
            sorted = result == bindelta::SortResult::sorted && sorted;
        });
        if (gave_up) {
            std::printf("%s: the two-stage sort gave up after %.4f s\n", source.c_str(), fast_s);
            continue;
        }
        if (!sorted) {
            std::fprintf(stderr, "%s: the sort did not finish\n", source.c_str());
            ++failures;
            continue;
        }

        std::string label = source.size() > 40 ? "..." + source.substr(source.size() - 37) : source;
        if (fast_only) {
            std::printf("%-40s %12zu %10s %10.4f %8s  %s\n", label.c_str(), old.size(), "-", fast_s,
                        "-", "-");
            continue;
        }
        std::vector<Position> ref(old.size() + 1);
        std::vector<Position> group_of(old.size() + 1);
        const double ref_s = best_seconds(
            repeat, [&] { bindelta::build_suffix_index_by_doubling(ref, group_of, old); });
        const bool same = std::equal(ref.begin(), ref.end(), fast.begin(), fast.end());
        if (!same) {
            ++failures;
        }
        std::printf("%-40s %12zu %10.4f %10.4f %8.1f  %s\n", label.c_str(), old.size(), ref_s,
                    fast_s, ref_s / fast_s, same ? "equal" : "DIFFERENT");
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
