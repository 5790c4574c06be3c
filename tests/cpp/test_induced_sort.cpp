#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "delta/induced_sort.hpp"
#include "delta/sort_threads.hpp"
#include "support/doubling_sort.hpp"
#include "support/inputs.hpp"

namespace {

using bindelta::Position;
using Bytes = std::vector<std::uint8_t>;
using bindelta::testing::fibonacci;

// Every suffix start, the empty suffix included, sorted with a plain suffix
// comparison: unsigned bytes, a proper prefix before its extensions.
std::vector<Position> naive_index(const Bytes& old) {
    std::vector<Position> order(old.size() + 1);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](Position a, Position b) {
        return std::lexicographical_compare(old.begin() + a, old.end(), old.begin() + b,
                                            old.end());
    });
    return order;
}

using bindelta::SortResult;

// Runs the fast construction with the index full of garbage first.
std::vector<Position> fast_index(const Bytes& old, std::uint32_t seed = 1, unsigned threads = 1) {
    std::mt19937 rng(seed);
    std::vector<Position> index(old.size() + 1);
    for (auto& v : index) {
        v = static_cast<Position>(rng());
    }
    const std::atomic<bool> keep_going{false};
    EXPECT_EQ(bindelta::build_suffix_index_by_induction(index, old, keep_going, threads), SortResult::sorted);
    return index;
}

// The same on threads with the scratch that lets a mid-size input be sorted
// by doubling over the bytes, garbage in it too.
std::vector<Position> threaded_index(const Bytes& old, unsigned threads,
                                     const std::atomic<bool>& stop, SortResult want,
                                     std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<Position> index(old.size() + 1);
    std::vector<Position> scratch(bindelta::suffix_index_scratch_slots(old.size(), threads));
    for (auto* slots : {&index, &scratch}) {
        for (auto& v : *slots) {
            v = static_cast<Position>(rng());
        }
    }
    EXPECT_EQ(bindelta::build_suffix_index_by_induction(index, old, stop, threads, scratch), want);
    return index;
}

Bytes random_bytes(std::size_t n, unsigned alphabet, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng() % alphabet);
    }
    return out;
}

// A random block of `period` bytes, repeated.
Bytes periodic(std::size_t n, std::size_t period, std::uint32_t seed) {
    const Bytes block = random_bytes(period, 256, seed);
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = block[i % period];
    }
    return out;
}

// Byte i is (a function of) the number of trailing zero bits of i + 1. Every
// other byte is the same, so LMS positions come every second byte, and the
// reduced strings have the same shape again: the deepest chain of levels.
Bytes ruler(std::size_t n, bool high_first) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto zeros = static_cast<std::uint8_t>(std::countr_zero(i + 1));
        out[i] = high_first ? static_cast<std::uint8_t>(200 - zeros) : zeros;
    }
    return out;
}

// Words, spaces and line breaks, like source text.
Bytes text_like(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"return ", "const ", "function", "(x)", " = ", "{\n",
                                        "}\n",      "if (",   "this.",    ";\n", "value", "0"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const std::string word = words[rng() % std::size(words)];
        out.insert(out.end(), word.begin(), word.end());
    }
    out.resize(n);
    return out;
}

// Low bytes (0 .. 15) and high bytes (128 .. 143) in turn; every ninth byte
// is one more than the byte before it instead, for S-type runs.
Bytes zigzag(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>((i % 2 == 0 ? 0 : 128) + rng() % 16);
        if (i % 9 == 4) {
            out[i] = static_cast<std::uint8_t>(out[i - 1] + 1);
        }
    }
    return out;
}

// Random low (0 .. spread - 1) and high (128 ..) bytes in turn: every low
// byte but the first is an LMS position, with up to spread^3 different
// substrings, so the reduced level is as large as it gets, leaves a room of
// a slot or two and has far more names than that room or the stack tables
// hold.
Bytes low_high(std::size_t n, std::uint32_t seed, unsigned spread = 16) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>((i % 2 == 0 ? 0 : 128) + rng() % spread);
    }
    return out;
}

// low_high with 128 values in each half, so that the second level has more
// than a million names, a third of them repeated, and too many for the
// caches: its passes go block by block. A sixteenth repeats one LMS
// substring, whose run of one name makes steps land in their own block, and
// another sixteenth cycles through three of them.
Bytes many_names(std::size_t n, std::uint32_t seed) {
    Bytes out = low_high(n, seed, 128);
    const std::size_t part = n / 16;
    for (std::size_t i = 0; i < part; ++i) {
        out[n / 4 + i] = out[n / 4 + i % 2];
        out[3 * n / 4 + i] = out[n / 2 + i % 6];
    }
    return out;
}

// Random bytes but for a sixteenth that repeats a short period and another
// sixteenth copied from elsewhere: the reduced text has nearly all names
// distinct, with a run of one name and a long repeated stretch among them.
Bytes mostly_random(std::size_t n, std::uint32_t seed) {
    Bytes out = random_bytes(n, 256, seed);
    const std::size_t part = n / 16;
    for (std::size_t i = 0; i < part; ++i) {
        out[n / 4 + i] = out[n / 4 + i % 3];
        out[3 * n / 4 + i] = out[n / 2 + i];
    }
    return out;
}

struct NamedInput {
    const char* name;
    Bytes old;
};

using bindelta::testing::Shape;

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"random", [](std::size_t n) { return random_bytes(n, 256, 7); }},
        {"two_letters", [](std::size_t n) { return random_bytes(n, 2, 8); }},
        {"four_letters", [](std::size_t n) { return random_bytes(n, 4, 9); }},
        {"all_zero", [](std::size_t n) { return Bytes(n, 0); }},
        {"all_255", [](std::size_t n) { return Bytes(n, 255); }},
        {"period_2", [](std::size_t n) { return periodic(n, 2, 10); }},
        {"period_3", [](std::size_t n) { return periodic(n, 3, 11); }},
        {"period_7", [](std::size_t n) { return periodic(n, 7, 12); }},
        {"fibonacci", [](std::size_t n) { return fibonacci(n, 'a', 'b'); }},
        {"fibonacci_high_low", [](std::size_t n) { return fibonacci(n, 0xff, 0x00); }},
        {"ruler", [](std::size_t n) { return ruler(n, false); }},
        {"ruler_high_first", [](std::size_t n) { return ruler(n, true); }},
        {"descending",
         [](std::size_t n) {
             Bytes out(n);
             for (std::size_t i = 0; i < n; ++i) {
                 out[i] = static_cast<std::uint8_t>(255 - i % 256);
             }
             return out;
         }},
        {"ascending",
         [](std::size_t n) {
             Bytes out(n);
             for (std::size_t i = 0; i < n; ++i) {
                 out[i] = static_cast<std::uint8_t>(i % 256);
             }
             return out;
         }},
        {"text", [](std::size_t n) { return text_like(n, 13); }},
        // Nearly every low byte is an LMS position and most of the short
        // substrings differ, so the second level is about as large and as
        // rich in names as it gets: too tight (at 1000 and 2999 bytes) to
        // keep its LMS list beside its buckets.
        {"zigzag", [](std::size_t n) { return zigzag(n, 14); }},
        {"low_high", [](std::size_t n) { return low_high(n, 15); }},
        {"mostly_random", [](std::size_t n) { return mostly_random(n, 16); }},
    };
    return all;
}

TEST(InducedSort, MatchesNaiveSortOnEveryShapeAndLength) {
    // Every length up to 40, where the levels and their rooms are smallest,
    // and a few larger ones.
    std::vector<std::size_t> lengths(41);
    std::iota(lengths.begin(), lengths.end(), 0);
    lengths.insert(lengths.end(), {64, 1000, 2999});
    for (const auto& shape : shapes()) {
        for (const auto n : lengths) {
            const Bytes old = shape.make(n);
            ASSERT_EQ(fast_index(old), naive_index(old)) << shape.name << " n=" << n;
        }
    }
}

TEST(InducedSort, MatchesNaiveSortOnEveryShortBinaryAndTernaryString) {
    bindelta::testing::for_each_short_string([](const Bytes& old) {
        const std::vector<Position> got = fast_index(old);
        const std::vector<Position> want = naive_index(old);
        EXPECT_EQ(got, want) << old.size() << " bytes";
        return got == want;
    });
}

TEST(InducedSort, ResultDoesNotDependOnGarbage) {
    const Bytes old = text_like(5000, 21);
    const auto first = fast_index(old, 1);
    for (std::uint32_t seed = 2; seed < 5; ++seed) {
        EXPECT_EQ(fast_index(old, seed), first) << "seed " << seed;
    }
}

TEST(InducedSort, WritesNothingOutsideTheIndex) {
    // The index sits inside a buffer, fenced on both sides.
    constexpr Position fence = 0x5a5a5a5a;
    constexpr std::size_t margin = 64;
    for (const auto& shape : shapes()) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{1000}, std::size_t{4097}}) {
            const Bytes old = shape.make(n);
            std::vector<Position> buffer(2 * margin + n + 1, fence);
            const std::span<Position> index(buffer.data() + margin, n + 1);
            std::fill(index.begin(), index.end(), -1);
            const std::atomic<bool> keep_going{false};
            EXPECT_EQ(bindelta::build_suffix_index_by_induction(index, old, keep_going), SortResult::sorted);

            EXPECT_TRUE(std::equal(index.begin(), index.end(), naive_index(old).begin()))
                << shape.name << " n=" << n;
            const auto untouched = [&](std::size_t from, std::size_t to) {
                return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                                   buffer.begin() + static_cast<std::ptrdiff_t>(to),
                                   [](Position v) { return v == fence; });
            };
            EXPECT_TRUE(untouched(0, margin)) << shape.name << " n=" << n;
            EXPECT_TRUE(untouched(margin + n + 1, buffer.size())) << shape.name << " n=" << n;
        }
    }
}

TEST(InducedSort, MatchesDoublingSortOnLargeInputs) {
    const NamedInput cases[] = {
        {"random", random_bytes(1 << 20, 256, 31)},
        {"text", text_like(1 << 19, 32)},
        {"four_letters", random_bytes(1 << 19, 4, 33)},
        {"zeros", Bytes(1 << 19, 0)},
        {"period_7", periodic(1 << 19, 7, 34)},
        {"fibonacci", fibonacci(1 << 18, 'a', 'b')},
        {"ruler", ruler(1 << 19, false)},
        {"low_high", low_high(1 << 19, 35)},
        {"mostly_random", mostly_random(1 << 20, 36)},
        {"many_names", many_names(4 << 20, 37)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fast_index(c.old), bindelta::suffix_index_by_doubling(c.old)) << c.name;
    }
}

TEST(InducedSort, SameIndexOnEveryThreadCount) {
    // Large enough for the work split into parts on every level and for
    // helper threads in the first one, with more blocks than their ring
    // holds; the large low_high has a second level big enough for helpers
    // too. The one-thread sort is checked above.
    const NamedInput cases[] = {
        {"random", random_bytes(3 << 20, 256, 51)},
        {"text", text_like(3 << 20, 52)},
        {"four_letters", random_bytes(2 << 20, 4, 53)},
        {"zeros", Bytes(2 << 20, 0)},
        {"period_7", periodic(2 << 20, 7, 54)},
        {"fibonacci", fibonacci(2 << 20, 'a', 'b')},
        {"ruler", ruler(2 << 20, true)},
        {"zigzag", zigzag(3 << 20, 55)},
        {"low_high", low_high(2 << 20, 56)},
        {"mostly_random", mostly_random(3 << 20, 57)},
        {"low_high_large", low_high(9 << 20, 58)},
    };
    // Helpers kept from sort to sort, as a diff keeps them from step to step.
    bindelta::sort_threads::Team team(7);
    for (const auto& c : cases) {
        const auto want = fast_index(c.old);
        for (const unsigned threads : {2U, 3U, 8U}) {
            EXPECT_EQ(fast_index(c.old, 1, threads), want)
                << c.name << ", " << threads << " threads";
        }
        const bindelta::sort_threads::Team::Use using_team(team);
        EXPECT_EQ(fast_index(c.old, 1, 8), want) << c.name << ", 8 threads of a team";
    }
}

}  // namespace

// Random bytes with zero runs of every length up to `longest` in them, one
// run after every few hundred bytes: like the padding in executables.
Bytes zero_runs(std::size_t n, std::size_t longest, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out = random_bytes(n, 256, seed);
    for (std::size_t at = 0; at < n;) {
        const std::size_t run = 1 + rng() % longest;
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), std::min(run, n - at), 0);
        at += run + rng() % 512;
    }
    return out;
}

// Text with a stretch of `period`-byte repeats every so often, each long
// enough that doubling needs many passes to tell its suffixes apart, and
// a copy of an earlier stretch at the very end.
Bytes repeats_in_text(std::size_t n, std::size_t period, std::uint32_t seed) {
    Bytes out = text_like(n, seed);
    const Bytes block = random_bytes(period, 256, seed + 1);
    for (std::size_t at = n / 8; at + 40000 < n; at += n / 4) {
        for (std::size_t i = 0; i < 40000; ++i) {
            out[at + i] = block[i % period];
        }
    }
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(n / 3), 9000,
                out.end() - 9000);
    return out;
}

TEST(DoublingSort, MatchesTheReferenceOnThreads) {
    // From the smallest size that is sorted so on. Long repeats make the
    // doubling give way to the induced sort, which must then start from
    // the garbage the doubling left.
    std::size_t low = 1;
    while (bindelta::suffix_index_scratch_slots(low, 2) == 0) {
        low *= 2;
    }
    ASSERT_EQ(bindelta::suffix_index_scratch_slots(low - 1, 2), 0U);
    const std::size_t n = low + low / 16;
    const NamedInput cases[] = {
        {"random", random_bytes(n, 256, 71)},
        {"four_letters", random_bytes(n, 4, 72)},
        {"text", text_like(n, 73)},
        {"zero_runs", zero_runs(n, 3000, 74)},
        {"long_zero_runs", zero_runs(n, 40000, 75)},
        {"repeats_of_3", repeats_in_text(n, 3, 76)},
        {"repeats_of_1000", repeats_in_text(n, 1000, 77)},
        {"period_5", periodic(n, 5, 78)},
        {"period_4099", periodic(n, 4099, 79)},
        {"fibonacci", fibonacci(n, 'a', 'b')},
        {"one_byte", Bytes(n, 'x')},
        {"text_at_the_lower_edge", text_like(low, 80)},
        {"random_at_the_lower_edge", random_bytes(low + 1, 256, 81)},
        {"below_the_lower_edge", text_like(low - 1, 82)},
    };
    const std::atomic<bool> keep_going{false};
    for (const auto& c : cases) {
        // The reference takes seconds over the longest repeats; the
        // one-thread sort is checked against it on such inputs above.
        const bool repeats = c.name == std::string("period_5") ||
                             c.name == std::string("period_4099") ||
                             c.name == std::string("fibonacci") || c.name == std::string("one_byte");
        const auto want = repeats ? fast_index(c.old) : bindelta::suffix_index_by_doubling(c.old);
        for (const unsigned threads : {2U, 3U, 8U}) {
            EXPECT_EQ(threaded_index(c.old, threads, keep_going, SortResult::sorted, threads), want)
                << c.name << ", " << threads << " threads";
        }
    }
}

TEST(DoublingSort, WithoutScratchSortsTheSame) {
    // A scratch array too short is not used; an empty one is what callers
    // without memory to spare give.
    const Bytes old = text_like(std::size_t{3} << 20, 83);
    const auto want = fast_index(old);
    const std::atomic<bool> keep_going{false};
    std::vector<Position> index(old.size() + 1);
    std::vector<Position> scratch(old.size(), -1);
    EXPECT_EQ(bindelta::build_suffix_index_by_induction(index, old, keep_going, 4, scratch), SortResult::sorted);
    EXPECT_EQ(index, want);
    EXPECT_EQ(bindelta::build_suffix_index_by_induction(index, old, keep_going, 4, {}), SortResult::sorted);
    EXPECT_EQ(index, want);
    EXPECT_EQ(bindelta::suffix_index_scratch_slots(old.size(), 1), 0U);
}

TEST(InducedSort, ReportsStoppedWhenAskedToStop) {
    const std::atomic<bool> stop{true};
    const Bytes old(100000, 'a');
    std::vector<Position> index(old.size() + 1);
    EXPECT_EQ(bindelta::build_suffix_index_by_induction(index, old, stop), SortResult::stopped);
}

namespace {

// Limits this process's address space to what it uses now plus `room`
// bytes; false when that cannot be done. Sanitized builds skip its users.
[[maybe_unused]] bool limit_address_space(std::uint64_t room) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(pages * page + room);
    return statm && setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

TEST(InducedSort, ReportsOutOfMemoryWhenATableCannotBeAllocated) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer maps memory of its own and aborts on failure";
#else
    // About 2^21 LMS positions with over a million different substrings:
    // the reduced level's pointers (several MiB) must be allocated. The sort
    // runs in a fresh process, whose heap holds nothing freed by earlier
    // tests, under an address-space limit just above what that process uses.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes old = low_high(std::size_t{1} << 22, 61, 128);
    std::vector<Position> index(old.size() + 1);
    const std::atomic<bool> keep_going{false};
    const auto sort_under_limit = [&] {
        if (!limit_address_space(std::uint64_t{1} << 20)) {
            return 3;
        }
        const SortResult result = bindelta::build_suffix_index_by_induction(index, old, keep_going);
        return result == SortResult::out_of_memory ? 0 : result == SortResult::sorted ? 1 : 2;
    };
    // Exit code 1: sorted under the limit, 2: stopped, 3: no limit set.
    EXPECT_EXIT(std::_Exit(sort_under_limit()), ::testing::ExitedWithCode(0), "");
    // Without the limit the same sort succeeds.
    EXPECT_EQ(bindelta::build_suffix_index_by_induction(index, old, keep_going), SortResult::sorted);
#endif
}

TEST(InducedSort, SameIndexWhenFewOrNoThreadsCanStart) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer maps memory of its own and aborts on failure";
#else
    // In a fresh process under an address-space limit that leaves room for
    // the sort's tables and one or two thread stacks at most, the passes that
    // would share their work run with whatever threads did start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With scratch the doubling's tables may not fit either.
    const Bytes old = text_like(std::size_t{3} << 20, 62);
    const auto want = fast_index(old);
    std::vector<Position> index(old.size() + 1);
    std::vector<Position> scratch(bindelta::suffix_index_scratch_slots(old.size(), 8));
    const std::atomic<bool> keep_going{false};
    const auto sort_under_limit = [&](std::span<Position> given, bool with_team) {
        if (!limit_address_space(std::uint64_t{20} << 20)) {
            return 3;
        }
        // A team takes the helpers it can get, when a step first asks.
        bindelta::sort_threads::Team team(with_team ? 7 : 0);
        const bindelta::sort_threads::Team::Use using_team(team);
        if (bindelta::build_suffix_index_by_induction(index, old, keep_going, 8, given) != SortResult::sorted) {
            return 2;
        }
        return index == want ? 0 : 1;
    };
    // Exit code 1: a different index, 2: not sorted, 3: no limit set.
    for (const bool with_team : {false, true}) {
        EXPECT_EXIT(std::_Exit(sort_under_limit({}, with_team)), ::testing::ExitedWithCode(0), "");
        EXPECT_EXIT(std::_Exit(sort_under_limit(scratch, with_team)), ::testing::ExitedWithCode(0), "");
    }
#endif
}

TEST(InducedSort, StopsWhenAskedWhileSorting) {
    // Set once the sort is under way, at moments that fall in different
    // phases, as shares of the time the same sort takes here when it is not
    // stopped: only a sort that ignores the flag finishes. With threads the
    // pass in progress must also end its helpers. The doubling over the
    // bytes, given scratch, takes the random bytes the same way.
    const Bytes old = random_bytes(std::size_t{1} << 23, 256, 41);
    std::vector<Position> index(old.size() + 1);
    std::vector<Position> scratch;
    const std::atomic<bool> keep_going{false};
    for (const unsigned threads : {1U, 4U, 8U}) {
        scratch.resize(threads == 8 ? bindelta::suffix_index_scratch_slots(old.size(), 8) : 0);
        // The shorter of two, so that a slow first run does not set the
        // moments past the end of a faster one.
        auto whole = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 2; ++run) {
            const auto began = std::chrono::steady_clock::now();
            ASSERT_EQ(bindelta::build_suffix_index_by_induction(index, old, keep_going, threads,
                                                                scratch),
                      SortResult::sorted);
            whole = std::min(whole, std::chrono::steady_clock::now() - began);
        }
        for (const int percent : {1, 10, 25}) {
            std::atomic<bool> stop{false};
            std::atomic<bool> started{false};
            std::thread stopper([&] {
                while (!started.load()) {
                    std::this_thread::yield();
                }
                std::this_thread::sleep_for(whole * percent / 100);
                stop.store(true);
            });
            started.store(true);
            const SortResult result =
                bindelta::build_suffix_index_by_induction(index, old, stop, threads, scratch);
            stopper.join();
            EXPECT_EQ(result, SortResult::stopped)
                << threads << " threads, stopped after " << percent << "% of the sort's time";
        }
    }
}

TEST(InducedSort, StopsCleanlyAtAnyMoment) {
    // Stops set at moments spread over the whole sort of a small input catch
    // a phase that reads what a cut-short one before it left: each sort
    // either stops or finishes with the right index.
    // Text takes the doubling over the bytes, given scratch, through all of
    // its phases.
    const Bytes random = random_bytes(std::size_t{3} << 19, 256, 42);
    const Bytes text = text_like(std::size_t{3} << 19, 43);
    std::vector<Position> scratch(bindelta::suffix_index_scratch_slots(text.size(), 4));
    const struct {
        unsigned threads;
        const Bytes& old;
        std::span<Position> scratch;
    } sorts[] = {{1, random, {}}, {4, random, {}}, {4, text, scratch}};
    for (const auto& sort : sorts) {
        const unsigned threads = sort.threads;
        const Bytes& old = sort.old;
        const auto want = fast_index(old);
        std::vector<Position> index(old.size() + 1);
        for (int delay_us = 0; delay_us < 120'000; delay_us += 2'000) {
            std::atomic<bool> stop{false};
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                stop.store(true);
            });
            const SortResult result =
                bindelta::build_suffix_index_by_induction(index, old, stop, threads, sort.scratch);
            stopper.join();
            if (result == SortResult::sorted) {
                ASSERT_EQ(index, want) << threads << " threads, stopped after " << delay_us
                                       << " us";
            } else {
                ASSERT_EQ(result, SortResult::stopped);
            }
        }
    }
}

TEST(InducedSort, OnlyRandomLookingBytesAreTakenForRandom) {
    // What decides whether 8 threads get the scratch for the doubling: it
    // wins on random bytes only. A 16-letter alphabet carries 4 bits a byte.
    EXPECT_TRUE(bindelta::bytes_look_random(random_bytes(std::size_t{1} << 20, 256, 5)));
    EXPECT_FALSE(bindelta::bytes_look_random(random_bytes(std::size_t{1} << 20, 16, 5)));
    EXPECT_FALSE(bindelta::bytes_look_random(text_like(std::size_t{1} << 20, 6)));
    EXPECT_FALSE(bindelta::bytes_look_random(Bytes(std::size_t{1} << 20, 0)));
    EXPECT_FALSE(bindelta::bytes_look_random(Bytes{}));
}
