#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "delta/match_search.hpp"
#include "delta/scan.hpp"
#include "support/doubling_sort.hpp"

namespace {

using bindelta::Position;
using bindelta::ScanResult;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

Bytes prefix(const Bytes& bytes, std::ptrdiff_t length) {
    return {bytes.begin(), bytes.begin() + length};
}

struct Record {
    Position diff_len;
    Position extra_len;
    Position old_seek;
    friend bool operator==(const Record&, const Record&) = default;
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "(" << r.diff_len << ", " << r.extra_len << ", " << r.old_seek << ")";
}

std::vector<Record> first_records(const std::vector<Record>& records, std::size_t count) {
    return {records.begin(), records.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Stands in for the interpreter: keeps the records and checks that the lock
// is held exactly where the scan needs it.
class TestSeam final : public bindelta::ScanSeam {
public:
    int fail_at_check = 0;   // 1-based; 0: every check passes
    int fail_at_record = 0;  // 1-based; 0: every record is taken

    std::vector<Record> records;
    std::vector<std::size_t> records_before_check;
    std::vector<std::string> faults;
    int checks = 0;
    int releases = 0;
    int acquires = 0;
    bool locked = true;

    void release_lock() noexcept override {
        expect_running("release");
        if (!locked) {
            faults.emplace_back("lock released while not held");
        }
        locked = false;
        ++releases;
    }

    void acquire_lock() noexcept override {
        expect_running("acquire");
        if (locked) {
            faults.emplace_back("lock acquired while held");
        }
        locked = true;
        ++acquires;
    }

    bool check_signals() noexcept override {
        expect_running("signal check");
        expect_locked("signal check");
        ++checks;
        records_before_check.push_back(records.size());
        if (checks == fail_at_check) {
            stopped_ = true;
            return false;
        }
        return true;
    }

    bool take_record(Position diff_len, Position extra_len, Position old_seek) noexcept override {
        expect_running("record");
        expect_locked("record");
        ++record_calls_;
        if (record_calls_ == fail_at_record) {
            stopped_ = true;
            return false;
        }
        records.push_back({diff_len, extra_len, old_seek});
        return true;
    }

private:
    void expect_running(const char* what) {
        if (stopped_) {
            faults.emplace_back(std::string(what) + " after the scan was told to stop");
        }
    }
    void expect_locked(const char* what) {
        if (!locked) {
            faults.emplace_back(std::string(what) + " without the lock");
        }
    }

    int record_calls_ = 0;
    bool stopped_ = false;
};

std::vector<Position> index_of(const Bytes& old) {
    std::vector<Position> index(old.size() + 1);
    std::vector<Position> group_of(old.size() + 1);
    bindelta::build_suffix_index_by_doubling(index, group_of, old);
    return index;
}

struct Outcome {
    ScanResult result;
    Bytes diff;
    Bytes extra;
};

// Buffers are sized like the module's, one spare byte included, and
// prefilled so that a write past the used part shows.
Outcome run_scan(const Bytes& old, const Bytes& new_bytes, TestSeam& seam) {
    constexpr std::uint8_t unwritten = 0xA5;
    const std::vector<Position> index = index_of(old);
    const bindelta::BisectionFinder finder(index, old);
    Bytes diff_buf(new_bytes.size() + 1, unwritten);
    Bytes extra_buf(new_bytes.size() + 1, unwritten);
    const ScanResult result =
        bindelta::scan_delta(old, new_bytes, finder, diff_buf.data(), extra_buf.data(), seam);

    const auto diff_used = static_cast<std::size_t>(result.diff_used);
    const auto extra_used = static_cast<std::size_t>(result.extra_used);
    EXPECT_TRUE(std::all_of(diff_buf.begin() + result.diff_used, diff_buf.end(),
                            [](std::uint8_t b) { return b == unwritten; }))
        << "diff bytes written past diff_used";
    EXPECT_TRUE(std::all_of(extra_buf.begin() + result.extra_used, extra_buf.end(),
                            [](std::uint8_t b) { return b == unwritten; }))
        << "extra bytes written past extra_used";
    diff_buf.resize(diff_used);
    extra_buf.resize(extra_used);
    return {result, diff_buf, extra_buf};
}

void expect_clean_finish(const TestSeam& seam) {
    EXPECT_TRUE(seam.faults.empty()) << seam.faults.front();
    EXPECT_TRUE(seam.locked);
    // One release and one retake per iteration, each after its signal check.
    EXPECT_EQ(seam.releases, seam.checks);
    EXPECT_EQ(seam.acquires, seam.checks);
}

// Applies records the way a delta is defined, failing on any read outside
// the old bytes or a block, or on blocks and new length not used up.
::testing::AssertionResult apply_delta(const Bytes& old, std::size_t new_size,
                                       const std::vector<Record>& records, const Bytes& diff,
                                       const Bytes& extra, Bytes& out) {
    std::int64_t old_pos = 0;
    std::size_t diff_cursor = 0;
    std::size_t extra_cursor = 0;
    out.clear();
    for (std::size_t r = 0; r < records.size(); ++r) {
        const Record& record = records[r];
        if (record.diff_len < 0 || record.extra_len < 0) {
            return ::testing::AssertionFailure() << "negative length in record " << r;
        }
        const auto diff_len = static_cast<std::size_t>(record.diff_len);
        const auto extra_len = static_cast<std::size_t>(record.extra_len);
        if (diff_len > diff.size() - diff_cursor || extra_len > extra.size() - extra_cursor ||
            out.size() + diff_len + extra_len > new_size) {
            return ::testing::AssertionFailure() << "record " << r << " overruns";
        }
        if (old_pos < 0 || old_pos + record.diff_len > static_cast<std::int64_t>(old.size())) {
            return ::testing::AssertionFailure()
                   << "record " << r << " pairs diff bytes with old bytes outside 0.."
                   << old.size() << " from " << old_pos;
        }
        for (std::size_t k = 0; k < diff_len; ++k) {
            out.push_back(static_cast<std::uint8_t>(diff[diff_cursor + k] +
                                                    old[static_cast<std::size_t>(old_pos) + k]));
        }
        out.insert(out.end(), extra.begin() + static_cast<std::ptrdiff_t>(extra_cursor),
                   extra.begin() + static_cast<std::ptrdiff_t>(extra_cursor + extra_len));
        diff_cursor += diff_len;
        extra_cursor += extra_len;
        old_pos += record.diff_len;
        old_pos += record.old_seek;
    }
    if (out.size() != new_size || diff_cursor != diff.size() || extra_cursor != extra.size()) {
        return ::testing::AssertionFailure() << "delta leaves bytes unused";
    }
    return ::testing::AssertionSuccess();
}

struct Example {
    std::string name;
    Bytes old;
    Bytes new_bytes;
    std::vector<Record> records;
    Bytes diff;
    Bytes extra;
    int iterations;
};

TEST(ScanDelta, KnownDeltas) {
    const Bytes alphabet = bytes_of("abcdefghijklmnopqrstuvwxyz");
    const std::vector<Example> examples = {
        {"empty new", bytes_of("abc"), {}, {}, {}, {}, 0},
        {"empty old", {}, bytes_of("hello"), {{0, 5, 0}}, {}, bytes_of("hello"), 1},
        {"identical", bytes_of("abc"), bytes_of("abc"), {{3, 0, -3}}, Bytes(3, 0), {}, 2},
        {"match exceeding by exactly 8 is not taken", alphabet, bytes_of("ijklmnop"),
         {{0, 8, 15}}, {}, bytes_of("ijklmnop"), 1},
        {"match exceeding by 9 is taken", alphabet, bytes_of("ijklmnopq"),
         {{0, 0, 8}, {9, 0, -9}}, Bytes(9, 0), {}, 2},
        {"equal forward score does not lengthen", alphabet, bytes_of("axc9876543210"),
         {{1, 12, -1}}, Bytes(1, 0), bytes_of("xc9876543210"), 3},
        {"contested byte goes backward", bytes_of("hbbxcdidcfec"), bytes_of("hbxcdidcfec"),
         {{1, 0, 1}, {10, 0, -9}}, Bytes(11, 0), {}, 3},
        {"one equal byte", bytes_of("a"), bytes_of("a"), {{1, 0, -1}}, Bytes(1, 0), {}, 2},
        {"one different byte", bytes_of("a"), bytes_of("b"), {{0, 1, 0}}, {}, bytes_of("b"), 1},
    };
    for (const Example& example : examples) {
        SCOPED_TRACE(example.name);
        TestSeam seam;
        const Outcome outcome = run_scan(example.old, example.new_bytes, seam);
        EXPECT_TRUE(outcome.result.ok);
        EXPECT_EQ(seam.records, example.records);
        EXPECT_EQ(outcome.diff, example.diff);
        EXPECT_EQ(outcome.extra, example.extra);
        EXPECT_EQ(seam.checks, example.iterations);
        expect_clean_finish(seam);
    }
}

// Old bytes with a few dozen random edits: substitutions, insertions,
// deletions and copies of blocks from elsewhere.
Bytes mutate(const Bytes& old, int edits, std::uint32_t alphabet, std::mt19937& rng) {
    Bytes out = old;
    auto random_byte = [&] { return static_cast<std::uint8_t>(rng() % alphabet); };
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = out.empty() ? 0 : rng() % out.size();
        const std::size_t len = 1 + rng() % 40;
        const auto pos = out.begin() + static_cast<std::ptrdiff_t>(at);
        switch (rng() % 4) {
        case 0:
            if (!out.empty()) {
                out[at] = random_byte();
            }
            break;
        case 1: {
            Bytes run(len);
            std::generate(run.begin(), run.end(), random_byte);
            out.insert(pos, run.begin(), run.end());
            break;
        }
        case 2:
            out.erase(pos, pos + static_cast<std::ptrdiff_t>(std::min(len, out.size() - at)));
            break;
        default: {
            if (out.empty()) {
                break;
            }
            const std::size_t from = rng() % out.size();
            const Bytes block(out.begin() + static_cast<std::ptrdiff_t>(from),
                              out.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(out.size(), from + len)));
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(),
                       block.end());
            break;
        }
        }
    }
    return out;
}

Bytes random_bytes(std::size_t n, std::uint32_t alphabet, std::mt19937& rng) {
    Bytes out(n);
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(rng() % alphabet);
    }
    return out;
}

Bytes periodic(std::string_view pattern, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()]);
    }
    return out;
}

struct Pair {
    std::string name;
    Bytes old;
    Bytes new_bytes;
};

std::vector<Pair> round_trip_pairs() {
    std::mt19937 rng(31337);
    std::vector<Pair> pairs;
    const Bytes random_old = random_bytes(4000, 256, rng);
    const Bytes text_old = random_bytes(3000, 4, rng);
    const Bytes repetitive_old = periodic("abcdefg", 3000);
    const Bytes same_old(2000, 'a');

    pairs.push_back({"unrelated", random_bytes(2000, 256, rng), random_bytes(1500, 256, rng)});
    pairs.push_back({"random, edited", random_old, mutate(random_old, 40, 256, rng)});
    pairs.push_back({"random, heavily edited", random_old, mutate(random_old, 400, 256, rng)});
    pairs.push_back({"four letters, edited", text_old, mutate(text_old, 40, 4, rng)});
    pairs.push_back({"period seven, edited", repetitive_old, mutate(repetitive_old, 20, 8, rng)});
    pairs.push_back({"one value, shorter", same_old, Bytes(1800, 'a')});
    pairs.push_back({"one value, edited", same_old, mutate(same_old, 5, 3, rng)});
    pairs.push_back({"new empty", random_old, {}});
    pairs.push_back({"old empty", {}, random_bytes(500, 256, rng)});
    pairs.push_back({"identical", random_old, random_old});
    pairs.push_back({"prefix of old", random_old, prefix(random_old, 1000)});
    pairs.push_back({"suffix of old", random_old, Bytes(random_old.begin() + 3000, random_old.end())});
    pairs.push_back({"old twice", text_old, [&] {
                         Bytes twice = text_old;
                         twice.insert(twice.end(), text_old.begin(), text_old.end());
                         return twice;
                     }()});
    pairs.push_back({"halves swapped", random_old, [&] {
                         Bytes swapped(random_old.begin() + 2000, random_old.end());
                         const Bytes front = prefix(random_old, 2000);
                         swapped.insert(swapped.end(), front.begin(), front.end());
                         return swapped;
                     }()});
    pairs.push_back({"short old, long new", random_bytes(64, 2, rng), random_bytes(3000, 2, rng)});
    Bytes extremes = random_bytes(2000, 2, rng);
    for (auto& byte : extremes) {
        byte = byte != 0 ? 0xFF : 0x00;
    }
    pairs.push_back({"00 and FF", extremes, mutate(extremes, 30, 256, rng)});
    return pairs;
}

TEST(ScanDelta, RoundTripsWithDeltaProperties) {
    for (const Pair& pair : round_trip_pairs()) {
        SCOPED_TRACE(pair.name);
        TestSeam seam;
        const Outcome outcome = run_scan(pair.old, pair.new_bytes, seam);
        ASSERT_TRUE(outcome.result.ok);
        expect_clean_finish(seam);

        std::int64_t diff_sum = 0;
        std::int64_t extra_sum = 0;
        for (const Record& record : seam.records) {
            EXPECT_GE(record.diff_len, 0);
            EXPECT_GE(record.extra_len, 0);
            diff_sum += record.diff_len;
            extra_sum += record.extra_len;
        }
        EXPECT_EQ(diff_sum, outcome.result.diff_used);
        EXPECT_EQ(extra_sum, outcome.result.extra_used);
        EXPECT_EQ(diff_sum + extra_sum, static_cast<std::int64_t>(pair.new_bytes.size()));
        EXPECT_EQ(seam.records.empty(), pair.new_bytes.empty());

        Bytes rebuilt;
        ASSERT_TRUE(apply_delta(pair.old, pair.new_bytes.size(), seam.records, outcome.diff,
                                outcome.extra, rebuilt));
        EXPECT_EQ(rebuilt, pair.new_bytes);
    }
}

struct Delta {
    std::vector<Record> records;
    Bytes diff;
    Bytes extra;
};

// The scan restated from its definitions instead of incrementally: the
// carried agreement is recounted over [probe, tally_end) at every acceptance
// test, and every extension and split candidate is scored from scratch.
Delta reference_scan(const Bytes& old, const Bytes& nw) {
    const std::vector<Position> index = index_of(old);
    const auto old_len = static_cast<Position>(old.size());
    const auto new_len = static_cast<Position>(nw.size());
    auto n_at = [&](Position k) { return nw[static_cast<std::size_t>(k)]; };
    auto o_at = [&](Position k) { return old[static_cast<std::size_t>(k)]; };
    // Smallest length in 1..limit with the greatest positive score, else 0.
    auto best = [](Position limit, auto score) {
        Position best_len = 0;
        Position best_score = 0;
        for (Position i = 1; i <= limit; ++i) {
            if (score(i) > best_score) {
                best_score = score(i);
                best_len = i;
            }
        }
        return best_len;
    };

    Delta delta;
    Position probe = 0;
    Position found_len = 0;
    Position found_pos = 0;
    Position anchor_new = 0;
    Position anchor_old = 0;
    Position shift = 0;
    while (probe < new_len) {
        probe += found_len;
        Position tally_end = probe;
        Position agree = 0;
        while (probe < new_len) {
            const auto tail =
                std::span<const std::uint8_t>(nw).subspan(static_cast<std::size_t>(probe));
            const bindelta::Match match =
                bindelta::find_longest_match(index, old, tail, 0, old_len);
            found_len = match.length;
            found_pos = match.position;
            tally_end = std::max(tally_end, probe + found_len);
            agree = 0;
            for (Position k = probe; k < tally_end; ++k) {
                agree += k + shift < old_len && n_at(k) == o_at(k + shift) ? 1 : 0;
            }
            if ((found_len == agree && found_len != 0) || found_len > agree + 8) {
                break;
            }
            ++probe;
        }
        if (probe < new_len && found_len == agree) {
            continue;
        }

        Position fwd = best(std::min(probe - anchor_new, old_len - anchor_old), [&](Position i) {
            Position a = 0;
            for (Position k = 0; k < i; ++k) {
                a += n_at(anchor_new + k) == o_at(anchor_old + k) ? 1 : 0;
            }
            return 2 * a - i;
        });
        Position back = 0;
        if (probe < new_len) {
            back = best(std::min(probe - anchor_new, found_pos), [&](Position i) {
                Position b = 0;
                for (Position j = 1; j <= i; ++j) {
                    b += n_at(probe - j) == o_at(found_pos - j) ? 1 : 0;
                }
                return 2 * b - i;
            });
        }
        const Position contested = (anchor_new + fwd) - (probe - back);
        if (contested > 0) {
            const Position s = probe - back;
            const Position split = best(contested, [&](Position len) {
                Position sum = 0;
                for (Position i = 0; i < len; ++i) {
                    sum += n_at(s + i) == o_at(anchor_old + fwd - contested + i) ? 1 : 0;
                    sum -= n_at(s + i) == o_at(found_pos - back + i) ? 1 : 0;
                }
                return sum;
            });
            fwd = fwd - contested + split;
            back -= split;
        }
        for (Position k = 0; k < fwd; ++k) {
            delta.diff.push_back(
                static_cast<std::uint8_t>(n_at(anchor_new + k) - o_at(anchor_old + k)));
        }
        for (Position k = anchor_new + fwd; k < probe - back; ++k) {
            delta.extra.push_back(n_at(k));
        }
        delta.records.push_back({fwd, (probe - back) - (anchor_new + fwd),
                                 (found_pos - back) - (anchor_old + fwd)});
        anchor_new = probe - back;
        anchor_old = found_pos - back;
        shift = found_pos - probe;
    }
    return delta;
}

TEST(ScanDelta, MatchesDefinitionOnSmallInputs) {
    std::mt19937 rng(8086);
    for (int trial = 0; trial < 600; ++trial) {
        const auto alphabet = static_cast<std::uint32_t>(2 + rng() % 3);
        const Bytes old = random_bytes(rng() % 200, alphabet, rng);
        const int edits = 1 + static_cast<int>(rng() % 6);
        const Bytes nw = rng() % 4 == 0 ? random_bytes(rng() % 200, alphabet, rng)
                                        : mutate(old, edits, alphabet, rng);
        SCOPED_TRACE("trial " + std::to_string(trial));
        TestSeam seam;
        const Outcome outcome = run_scan(old, nw, seam);
        const Delta expected = reference_scan(old, nw);
        ASSERT_TRUE(outcome.result.ok);
        ASSERT_EQ(seam.records, expected.records);
        ASSERT_EQ(outcome.diff, expected.diff);
        ASSERT_EQ(outcome.extra, expected.extra);
    }
}

Pair many_record_pair() {
    std::mt19937 rng(4242);
    const Bytes old = random_bytes(3000, 256, rng);
    return {"edited", old, mutate(old, 25, 256, rng)};
}

TEST(ScanDelta, StopsAtFailedSignalCheck) {
    const Pair pair = many_record_pair();
    TestSeam full;
    const Outcome complete = run_scan(pair.old, pair.new_bytes, full);
    ASSERT_TRUE(complete.result.ok);
    ASSERT_GT(full.checks, 3);

    for (int k = 1; k <= full.checks; ++k) {
        SCOPED_TRACE("failing check " + std::to_string(k));
        TestSeam seam;
        seam.fail_at_check = k;
        const Outcome outcome = run_scan(pair.old, pair.new_bytes, seam);
        EXPECT_FALSE(outcome.result.ok);
        const std::size_t kept = full.records_before_check[static_cast<std::size_t>(k - 1)];
        EXPECT_EQ(seam.records, first_records(full.records, kept));
        EXPECT_EQ(outcome.diff, prefix(complete.diff, outcome.result.diff_used));
        EXPECT_EQ(outcome.extra, prefix(complete.extra, outcome.result.extra_used));
        Position diff_sum = 0;
        Position extra_sum = 0;
        for (const Record& record : seam.records) {
            diff_sum += record.diff_len;
            extra_sum += record.extra_len;
        }
        EXPECT_EQ(outcome.result.diff_used, diff_sum);
        EXPECT_EQ(outcome.result.extra_used, extra_sum);
        EXPECT_TRUE(seam.faults.empty()) << seam.faults.front();
        EXPECT_TRUE(seam.locked);
        EXPECT_EQ(seam.checks, k);
        EXPECT_EQ(seam.releases, k - 1);
        EXPECT_EQ(seam.acquires, k - 1);
    }
}

TEST(ScanDelta, StopsAtRejectedRecord) {
    const Pair pair = many_record_pair();
    TestSeam full;
    ASSERT_TRUE(run_scan(pair.old, pair.new_bytes, full).result.ok);
    ASSERT_GT(full.records.size(), 3U);

    for (std::size_t m = 1; m <= full.records.size(); ++m) {
        SCOPED_TRACE("rejected record " + std::to_string(m));
        TestSeam seam;
        seam.fail_at_record = static_cast<int>(m);
        const Outcome outcome = run_scan(pair.old, pair.new_bytes, seam);
        EXPECT_FALSE(outcome.result.ok);
        EXPECT_EQ(seam.records, first_records(full.records, m - 1));
        // The checks made are those the full run made before record m.
        const auto checks_before = std::count_if(full.records_before_check.begin(),
                                                 full.records_before_check.end(),
                                                 [m](std::size_t before) { return before < m; });
        EXPECT_EQ(seam.checks, checks_before);
        EXPECT_TRUE(seam.faults.empty()) << seam.faults.front();
        EXPECT_TRUE(seam.locked);
        EXPECT_EQ(seam.releases, seam.checks);
        EXPECT_EQ(seam.acquires, seam.checks);
    }
}

}  // namespace
