#include "delta/induced_sort.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "delta/bucket_order.hpp"
#include "delta/huge_pages.hpp"
#include "delta/sort_threads.hpp"
#include "delta/two_stage_sort.hpp"

namespace bindelta {

namespace {

using sort_threads::max_helpers;
using sort_threads::part_range;
using sort_threads::run_parts;
using sort_threads::run_together;

// The sort looks at the stop flag before every stretch of this many slots or
// characters of any pass, so a request to stop is seen within milliseconds.
constexpr Position stop_check_stride = Position{1} << 18;

// What the step of one entry in an induce pass does (see the passes below):
// `seen` is the entry it was worked out from, `placed` the value it writes at
// the next free slot of `bucket`.
struct Step {
    Position seen;
    Position bucket;
    Position placed;
};

// Induce passes over fewer slots than this run on the calling thread alone;
// so does other work split into parts (naming, compaction, the LMS
// positions) over fewer than parallel_part_min, which pays for starting
// threads much sooner, as its parts need not wait on each other.
constexpr Position parallel_pass_min = Position{1} << 20;
constexpr Position parallel_part_min = Position{1} << 17;
// On the reduced levels, where the calling thread places every step of a
// pass itself, helpers slow the passes below this many slots; so does
// walking the whole text on every thread to place the LMS positions.
constexpr Position parallel_names_min = Position{1} << 22;
constexpr Position ring_block_slots = Position{1} << 14;

// Waits, spinning briefly and then yielding, until done() holds.
template <class Done>
void wait_for(Done&& done) noexcept {
    for (unsigned spins = 0; !done(); ++spins) {
        if (spins >= 64) {
            std::this_thread::yield();
        }
    }
}

// The blocks of steps that helper threads work out ahead of a pass (block b
// of the pass in ring slot b mod blocks()), and the helpers themselves.
// Helper h takes blocks h, h + helpers(), ...; a slot is refilled only after
// the calling thread has placed the block it held.
class StepRing {
public:
    explicit StepRing(unsigned helpers) noexcept
        : helpers_(helpers < max_helpers ? helpers : max_helpers),
          blocks_(static_cast<Position>(3 * helpers_)) {
        if (helpers_ > 0) {
            steps_.reset(new (std::nothrow)
                             Step[static_cast<std::size_t>(blocks_) * ring_block_slots]);
            gathered_.reset(
                new (std::nothrow) std::atomic<Position>[static_cast<std::size_t>(blocks_)]);
        }
    }

    StepRing(const StepRing&) = delete;
    StepRing& operator=(const StepRing&) = delete;
    ~StepRing() { finish_pass(); }

    // Whether the memory was there.
    bool usable() const noexcept { return helpers_ > 0 && steps_ && gathered_; }
    unsigned helpers() const noexcept { return helpers_; }

    Step* steps(Position b) noexcept {
        return steps_.get() + static_cast<std::size_t>(b % blocks_) * ring_block_slots;
    }

    // Starts gather(h) on every helper h; all of them or, failing that, none.
    template <class Gather>
    bool start_pass(const Gather& gather) noexcept {
        for (Position r = 0; r < blocks_; ++r) {
            gathered(r).store(-1, std::memory_order_relaxed);
        }
        placed_.store(0, std::memory_order_relaxed);
        abandon_.store(false, std::memory_order_relaxed);
        for (unsigned h = 0; h < helpers_; ++h) {
            try {
                threads_[h] = std::thread(gather, h);
            } catch (...) {
                finish_pass();
                return false;
            }
        }
        return true;
    }

    // For a helper: false when the pass was abandoned.
    bool wait_until_free(Position b) noexcept {
        wait_for([&] {
            return abandon_.load(std::memory_order_acquire) ||
                   placed_.load(std::memory_order_acquire) + blocks_ > b;
        });
        return !abandon_.load(std::memory_order_acquire);
    }
    void mark_gathered(Position b) noexcept {
        gathered(b).store(b, std::memory_order_release);
    }

    // For the calling thread.
    void wait_until_gathered(Position b) noexcept {
        wait_for([&] { return gathered(b).load(std::memory_order_acquire) == b; });
    }
    void mark_placed(Position b) noexcept { placed_.store(b + 1, std::memory_order_release); }

    // Ends the pass early or on time: helpers return and are joined.
    void finish_pass() noexcept {
        abandon_.store(true, std::memory_order_release);
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    std::atomic<Position>& gathered(Position b) noexcept {
        return gathered_[static_cast<std::size_t>(b % blocks_)];
    }

    unsigned helpers_;
    Position blocks_;
    std::unique_ptr<Step[]> steps_;
    std::unique_ptr<std::atomic<Position>[]> gathered_;
    std::atomic<Position> placed_{0};
    std::atomic<bool> abandon_{false};
    std::array<std::thread, max_helpers> threads_;
};

// Where one step of a pass writes: the entry `placed` at the next free slot
// of `bucket`.
struct Placement {
    Position bucket;
    Position placed;
};

constexpr Position byte_values = 256;

// Counters per byte value. Threads that count in parts do so in a table of
// their own, on their own stack, and hand it over at the end: tables side by
// side share cache lines at their ends, and the counters of common bytes
// there (0 and 255) are written at every few bytes.
using ByteCounts = std::array<Position, byte_values>;

// Slots one thread works through in a round of a shared pass, and the least
// share of a round worth waking the team for.
constexpr Position team_part_slots = Position{1} << 14;
constexpr Position team_part_min = Position{1} << 10;

// Threads that share the passes over the bytes, round by round: in a round
// every thread works out the steps of its own stretch of slots and counts
// them per bucket, the counts give every thread its own first slot in every
// bucket, and then all of them write at once (see induce_bytes_in_parts).
class PassTeam {
public:
    explicit PassTeam(unsigned parts) noexcept
        : parts_(parts < max_helpers + 1 ? parts : max_helpers + 1) {
        if (parts_ > 1) {
            placements_.reset(new (std::nothrow)
                                  Placement[static_cast<std::size_t>(parts_) * team_part_slots]);
            counts_.reset(new (std::nothrow)
                              Position[static_cast<std::size_t>(parts_) * byte_values]);
        }
    }

    bool usable() const noexcept { return parts_ > 1 && placements_ && counts_; }

    // The parts of the pass that runs now (of a failed start, fewer).
    unsigned parts() const noexcept { return active_; }

    Placement* placements(unsigned part) noexcept {
        return placements_.get() + static_cast<std::size_t>(part) * team_part_slots;
    }
    Position* counts(unsigned part) noexcept {
        return counts_.get() + static_cast<std::size_t>(part) * byte_values;
    }

    // Where every bucket's L-type suffixes end and its S-type ones start:
    // the left-to-right pass fills a bucket up to there, the right-to-left
    // one down to there.
    std::array<Position, byte_values> type_bounds{};

    // Runs member(part) on threads of their own for parts 1, 2, ... and
    // lead() on the calling thread, which must end every member with the
    // last sync(). Parts whose thread cannot be had are left out.
    template <class Member, class Lead>
    void run(const Member& member, const Lead& lead) noexcept {
        run_together(
            parts_,
            [&](unsigned together) {
                active_ = together;
                arrived_.store(0, std::memory_order_relaxed);
            },
            [&](unsigned part, unsigned) {
                if (part > 0) {
                    member(part);
                } else {
                    lead();
                }
            });
    }

    // Waits until every part of the pass has come here.
    void sync() noexcept {
        const unsigned round = round_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == active_) {
            arrived_.store(0, std::memory_order_relaxed);
            round_.store(round + 1, std::memory_order_release);
            return;
        }
        wait_for([&] { return round_.load(std::memory_order_acquire) != round; });
    }

private:
    unsigned parts_;
    unsigned active_ = 1;
    std::unique_ptr<Placement[]> placements_;
    std::unique_ptr<Position[]> counts_;
    std::atomic<unsigned> arrived_{0};
    std::atomic<unsigned> round_{0};
};

// What one sort works with besides its arrays: the caller's stop flag, whether
// it has been seen set, and the helper threads that large passes may use.
// Once the flag is seen, every pass still running skips its remaining
// stretches and each level returns at its next check, before anything reads
// what the cut-short pass left.
class SortRun {
public:
    SortRun(const std::atomic<bool>& flag, unsigned parts, StepRing* ring, PassTeam* team) noexcept
        : flag_(flag), parts_(parts), ring_(ring), team_(team) {}

    bool go_on() noexcept {
        if (!seen_ && flag_.load(std::memory_order_relaxed)) {
            seen_ = true;
        }
        return !seen_;
    }

    bool seen() const noexcept { return seen_; }

    // For work split between threads, which must not touch seen(): whether
    // the flag is set now. The calling thread records it afterwards with
    // go_on().
    bool stop_requested() const noexcept { return flag_.load(std::memory_order_relaxed); }

    // The helpers' ring, when passes may use helpers.
    StepRing* ring() const noexcept { return ring_; }

    // The team that shares the passes over the bytes, when they may use one.
    PassTeam* team() const noexcept { return team_; }

    // Into how many parts, one per thread, work may be split.
    unsigned parts() const noexcept { return parts_; }

private:
    const std::atomic<bool>& flag_;
    unsigned parts_;
    StepRing* ring_;
    PassTeam* team_;
    bool seen_ = false;
};

// Calls body(lo, hi) for consecutive stretches of [begin, end), in ascending
// order, while go_on() holds.
template <class GoOn, class Body>
void stretches(GoOn&& go_on, Position begin, Position end, Body&& body) noexcept {
    for (Position lo = begin; lo < end && go_on();) {
        const Position hi = end - lo > stop_check_stride ? lo + stop_check_stride : end;
        body(lo, hi);
        lo = hi;
    }
}

// The same while the sort goes on.
template <class Body>
void ascending(SortRun& run, Position begin, Position end, Body&& body) noexcept {
    stretches([&] { return run.go_on(); }, begin, end, body);
}

// Calls body(lo, hi) over all of [0, count) in stretches, split between
// run.parts() threads when count is large enough to pay for them, until the
// stop flag is seen. Stretches of different parts must not interfere.
template <class Body>
void in_parts(SortRun& run, Position count, const Body& body) noexcept {
    const unsigned parts = count >= parallel_part_min ? run.parts() : 1;
    if (parts == 1) {
        ascending(run, 0, count, body);
        return;
    }
    run_parts(parts, [&](unsigned part) {
        Position lo = 0;
        Position hi = 0;
        part_range(count, part, parts, lo, hi);
        stretches([&] { return !run.stop_requested(); }, lo, hi, body);
    });
    run.go_on();
}

// The same in descending order of stretches; body walks its own stretch
// downwards.
template <class Body>
void descending(SortRun& run, Position begin, Position end, Body&& body) noexcept {
    for (Position hi = end; hi > begin && run.go_on();) {
        const Position lo = hi - begin > stop_check_stride ? hi - stop_check_stride : begin;
        body(lo, hi);
        hi = lo;
    }
}

// Sets a[begin .. end) to value, split between threads when it is long: the
// first touch of the index's pages costs more than the writes.
inline void fill(SortRun& run, Position* a, Position begin, Position end, Position value) noexcept {
    in_parts(run, end - begin, [&](Position lo, Position hi) {
        std::fill(a + begin + lo, a + begin + hi, value);
    });
}

// Moves the entries of a[begin .. end) that keep() accepts, in their order,
// to the bottom of the stretch (to its top when `upward`) and returns how
// many there are; the rest of the stretch is left with stale entries. Split
// between threads, each part gathers its own entries at its own end first,
// and then the calling thread moves them together, in order, so that no
// part is overwritten before it has been moved.
template <bool upward, class Keep>
Position gather_entries(SortRun& run, Position* a, Position begin, Position end,
                        const Keep& keep) noexcept {
    // Branch-free: every entry is written, and the write lands on a slot of
    // the stretch already read.
    const auto gather = [&](Position lo, Position hi, Position& next) {
        if constexpr (upward) {
            for (Position i = hi - 1; i >= lo; --i) {
                const Position v = a[i];
                a[next - 1] = v;
                next -= Position{keep(v)};
            }
        } else {
            for (Position i = lo; i < hi; ++i) {
                const Position v = a[i];
                a[next] = v;
                next += Position{keep(v)};
            }
        }
    };
    const Position count = end - begin;
    const unsigned parts = count >= parallel_part_min ? run.parts() : 1;
    if (parts == 1) {
        Position next = upward ? end : begin;
        if constexpr (upward) {
            descending(run, begin, end, [&](Position lo, Position hi) { gather(lo, hi, next); });
            return end - next;
        } else {
            ascending(run, begin, end, [&](Position lo, Position hi) { gather(lo, hi, next); });
            return next - begin;
        }
    }
    std::array<Position, max_helpers + 1> kept{};
    run_parts(parts, [&](unsigned part) {
        Position lo = 0;
        Position hi = 0;
        part_range(count, part, parts, lo, hi);
        lo += begin;
        hi += begin;
        Position next = upward ? hi : lo;
        const auto go_on = [&] { return !run.stop_requested(); };
        if constexpr (upward) {
            for (Position top = hi; top > lo && go_on();) {
                const Position bottom = top - lo > stop_check_stride ? top - stop_check_stride : lo;
                gather(bottom, top, next);
                top = bottom;
            }
            kept[part] = hi - next;
        } else {
            stretches(go_on, lo, hi, [&](Position from, Position to) { gather(from, to, next); });
            kept[part] = next - lo;
        }
    });
    if (!run.go_on()) {
        return 0;
    }
    Position total = 0;
    if constexpr (upward) {
        Position top = end;
        for (unsigned part = parts; part-- > 0;) {
            Position lo = 0;
            Position hi = 0;
            part_range(count, part, parts, lo, hi);
            hi += begin;
            if (top != hi) {
                std::copy_backward(a + hi - kept[part], a + hi, a + top);
            }
            top -= kept[part];
            total += kept[part];
        }
    } else {
        Position next = begin;
        for (unsigned part = 0; part < parts; ++part) {
            Position lo = 0;
            Position hi = 0;
            part_range(count, part, parts, lo, hi);
            lo += begin;
            if (next != lo) {
                std::copy(a + lo, a + lo + kept[part], a + next);
            }
            next += kept[part];
            total += kept[part];
        }
    }
    return total;
}

// Terms used below, for a string s[0 .. m) followed by a virtual end mark
// that is smaller than every character:
//   - suffix i is S-type when it is smaller than suffix i + 1, L-type when
//     larger (suffix m - 1 is always L-type, being larger than the end);
//   - an LMS position is an S-type i > 0 whose left neighbour is L-type;
//   - SA is sa + 1: the slots after the one kept for the empty suffix.
// Characters are bytes on the first level and names (Position) below it.

// The type of suffix i < m - 1 (1 for S, 0 for L), given that of i + 1.
template <class Char>
Position type_of(const Char* s, Position i, Position right_is_s) noexcept {
    return Position{s[i] < s[i + 1]} | (Position{s[i] == s[i + 1]} & right_is_s);
}

// Calls f(i) for every LMS position, from right to left.
template <class Char, class F>
void for_each_lms_backward(SortRun& run, const Char* s, Position m, F&& f) noexcept {
    Position right_is_s = 0;  // suffix m - 1 is L-type
    descending(run, 0, m - 1, [&](Position lo, Position hi) {
        for (Position i = hi - 1; i >= lo; --i) {
            const Position is_s = type_of(s, i, right_is_s);
            if ((right_is_s & (is_s ^ 1)) != 0) {
                f(i + 1);
            }
            right_is_s = is_s;
        }
    });
}

// Whether the run of characters c starting at i is S-type: the first other
// character after it is larger (the end mark is smaller than all).
template <class Char>
bool run_rises(const Char* s, Position m, Position i, Char c) noexcept {
    while (i < m && s[i] == c) {
        ++i;
    }
    return i < m && s[i] > c;
}

// For a thread's part of work on the text: calls f(i, is_s) for i from
// hi - 1 down to lo with the type of suffix i (1 for S), hi < m; the type
// of hi - 1 comes from the first different character after it. Stops early
// when the stop flag is set.
template <class Char, class F>
void walk_types_down(const SortRun& run, const Char* s, Position m, Position lo, Position hi,
                     F&& f) noexcept {
    Position right_is_s = hi < m - 1 ? Position{run_rises(s, m, hi, s[hi])} : 0;
    for (Position top = hi; top > lo && !run.stop_requested();) {
        const Position bottom = top - lo > stop_check_stride ? top - stop_check_stride : lo;
        for (Position i = top - 1; i >= bottom; --i) {
            right_is_s = type_of(s, i, right_is_s);
            f(i, right_is_s);
        }
        top = bottom;
    }
}

// Calls f(p) for the LMS positions p of part `part` of `parts` of the
// text, right to left; the parts together cover every LMS position once.
template <class Char, class F>
void for_each_lms_in_part(const SortRun& run, const Char* s, Position m, unsigned part,
                          unsigned parts, F&& f) noexcept {
    Position lo = 0;
    Position hi = 0;
    part_range(m - 1, part, parts, lo, hi);
    Position right_is_s = hi < m - 1 ? Position{run_rises(s, m, hi, s[hi])} : 0;
    walk_types_down(run, s, m, lo, hi, [&](Position i, Position is_s) {
        if ((right_is_s & (is_s ^ 1)) != 0) {
            f(i + 1);
        }
        right_is_s = is_s;
    });
}

// Writes the m1 LMS positions in increasing order to end[-m1 .. 0).
// Branch-free, so end[-m1 - 1] is written too and must exist. Split between
// threads, every part of the text counts its LMS positions first, which
// gives it its place below those of the parts after it.
template <class Char>
void collect_lms_ascending(SortRun& run, const Char* s, Position m, Position* end) noexcept {
    if (m >= parallel_part_min && run.parts() > 1) {
        const unsigned parts = run.parts();
        std::array<Position, max_helpers + 1> after{};
        run_parts(parts, [&](unsigned part) {
            Position count = 0;
            for_each_lms_in_part(run, s, m, part, parts, [&](Position) { ++count; });
            after[part] = count;
        });
        if (!run.go_on()) {
            return;
        }
        Position above = 0;
        for (unsigned part = parts; part-- > 0;) {
            const Position count = after[part];
            after[part] = above;
            above += count;
        }
        run_parts(parts, [&](unsigned part) {
            Position* out = end - after[part];
            for_each_lms_in_part(run, s, m, part, parts, [&](Position p) { *--out = p; });
        });
        run.go_on();
        return;
    }
    Position* out = end;
    Position right_is_s = 0;
    descending(run, 0, m - 1, [&](Position lo, Position hi) {
        for (Position i = hi - 1; i >= lo; --i) {
            const Position is_s = type_of(s, i, right_is_s);
            out[-1] = i + 1;
            out -= right_is_s & (is_s ^ 1);
            right_is_s = is_s;
        }
    });
}

// A level's bucket tables. ptr (k slots) walks through the buckets during a
// pass. bounds (k + 1 slots), where there is room for it, keeps the SA slots
// of every bucket, bounds[c] .. bounds[c + 1] for the suffixes starting with
// c; without it the buckets are counted again from the text whenever ptr is
// reset.
struct Buckets {
    Position* bounds;
    Position* ptr;
};

// Counts into counts[0 .. k) how often every character occurs.
template <class Char>
void count_characters(SortRun& run, const Char* s, Position m, Position k,
                      Position* counts) noexcept {
    if constexpr (sizeof(Char) == 1) {
        // The bytes, split between threads, each with counters of its own.
        const unsigned parts = m >= parallel_part_min ? run.parts() : 1;
        if (parts > 1) {
            std::array<ByteCounts, max_helpers + 1> part_counts{};
            run_parts(parts, [&](unsigned part) {
                Position lo = 0;
                Position hi = 0;
                part_range(m, part, parts, lo, hi);
                ByteCounts mine{};
                stretches([&] { return !run.stop_requested(); }, lo, hi,
                          [&](Position from, Position to) {
                              for (Position i = from; i < to; ++i) {
                                  ++mine[s[i]];
                              }
                          });
                part_counts[part] = mine;
            });
            run.go_on();
            for (Position c = 0; c < k; ++c) {
                Position total = 0;
                for (unsigned part = 0; part < parts; ++part) {
                    total += part_counts[part][static_cast<std::size_t>(c)];
                }
                counts[c] = total;
            }
            return;
        }
    }
    fill(run, counts, 0, k, 0);
    ascending(run, 0, m, [&](Position lo, Position hi) {
        for (Position i = lo; i < hi; ++i) {
            if constexpr (sizeof(Char) > 1) {
                // Names index more counters than the caches hold.
                if (i < hi - 64) {
                    __builtin_prefetch(counts + s[i + 64], 1);
                }
            }
            ++counts[s[i]];
        }
    });
}

template <class Char>
void count_buckets(SortRun& run, const Char* s, Position m, Position k, Position* bounds) noexcept {
    bounds[0] = 0;
    count_characters(run, s, m, k, bounds + 1);
    ascending(run, 0, k, [&](Position lo, Position hi) {
        for (Position c = lo; c < hi; ++c) {
            bounds[c + 1] += bounds[c];
        }
    });
}

// Bucket pointers at the first slot of every bucket (`tails` false) or past
// its last one.
template <class Char>
void reset_pointers(SortRun& run, const Char* s, Position m, Position k, const Buckets& b,
                    bool tails) noexcept {
    Position* const ptr = b.ptr;
    if (b.bounds != nullptr) {
        const Position* const from = b.bounds + (tails ? 1 : 0);
        ascending(run, 0, k, [&](Position lo, Position hi) {
            std::copy(from + lo, from + hi, ptr + lo);
        });
        return;
    }
    count_characters(run, s, m, k, ptr);
    Position sum = 0;
    ascending(run, 0, k, [&](Position lo, Position hi) {
        for (Position c = lo; c < hi; ++c) {
            const Position count = ptr[c];
            ptr[c] = tails ? sum + count : sum;
            sum += count;
        }
    });
}

template <class Char>
void set_heads(SortRun& run, const Char* s, Position m, Position k, const Buckets& b) noexcept {
    reset_pointers(run, s, m, k, b, false);
}

template <class Char>
void set_tails(SortRun& run, const Char* s, Position m, Position k, const Buckets& b) noexcept {
    reset_pointers(run, s, m, k, b, true);
}

// How far ahead of the scan the induce passes prefetch the text. The entry
// that far ahead may still change before the scan reaches it; a stale guess
// only costs the prefetch.
constexpr Position prefetch_distance = 32;

// An entry's position, whether or not it is complemented.
inline Position unflag(Position j) noexcept {
    return j ^ (j >> 31);
}

// The induce passes. Every entry is a position, complemented when the pass
// that placed it left its left neighbour for the other pass: the left-to-right
// pass places L-type suffixes and skips complemented entries, which are L-type
// suffixes whose left neighbour is S-type; the right-to-left pass places
// S-type suffixes from complemented entries only. Deciding this when a suffix
// is placed reads the text where the pass already is, instead of at the
// entry's own position. With `keep` false an entry is cleared once it has done
// its work, so that only the LMS positions are left after both passes.

// The step of an entry j > 0 in the left-to-right pass, and of a complemented
// entry j < 0 in the right-to-left pass.
template <class Char>
inline Step l_step(const Char* s, Position j) noexcept {
    const Position p = j - 1;
    const auto c = s[p];
    return {j, Position{c}, (p > 0 && s[p - 1] < c) ? ~p : p};
}

template <class Char>
inline Step s_step(const Char* s, Position j) noexcept {
    const Position p = ~j - 1;
    const auto c = s[p];
    return {j, Position{c}, (p > 0 && s[p - 1] <= c) ? ~p : p};
}

// With names for characters the bucket pointers are too many for the caches:
// the passes ask for the pointer of an entry's bucket some steps early, once
// the text it needs has arrived. `j` is the entry as the pass will read it,
// and is ignored unless positive.
template <class Char>
inline void prefetch_bucket(const Char* s, const Position* ptr, Position j) noexcept {
    if (j > 0) {
        __builtin_prefetch(ptr + s[j - 1]);
    }
}

// A few steps later still, once the pointer has arrived, the slot it points
// at (`offset` -1 for a pass that moves its pointers down first).
template <class Char>
inline void prefetch_target(const Char* s, const Position* ptr, Position* SA, Position j,
                            Position offset) noexcept {
    if (j > 0) {
        __builtin_prefetch(SA + ptr[s[j - 1]] + offset, 1);
    }
}

// The left-to-right pass over slots lo .. hi - 1 on the calling thread.
template <bool keep, class Char>
void induce_l_range(const Char* s, Position m, Position* SA, Position* ptr, Position lo,
                    Position hi) noexcept {
    for (Position i = lo; i < hi; ++i) {
        if (i < m - prefetch_distance) {
            __builtin_prefetch(s + unflag(SA[i + prefetch_distance]));
        }
        if constexpr (sizeof(Char) > 1) {
            if (i < m - prefetch_distance / 2) {
                prefetch_bucket(s, ptr, SA[i + prefetch_distance / 2]);
            }
            if (i < m - prefetch_distance / 4) {
                prefetch_target(s, ptr, SA, SA[i + prefetch_distance / 4], 0);
            }
        }
        const Position j = SA[i];
        if (j > 0) {
            if constexpr (!keep) {
                SA[i] = 0;
            }
            const Step step = l_step(s, j);
            SA[ptr[step.bucket]++] = step.placed;
        }
    }
}

// The right-to-left pass over slots hi - 1 down to lo on the calling thread.
template <bool keep, class Char>
void induce_s_range(const Char* s, Position* SA, Position* ptr, Position lo,
                    Position hi) noexcept {
    for (Position i = hi - 1; i >= lo; --i) {
        if (i >= prefetch_distance) {
            __builtin_prefetch(s + unflag(SA[i - prefetch_distance]));
        }
        if constexpr (sizeof(Char) > 1) {
            if (i >= prefetch_distance / 2) {
                prefetch_bucket(s, ptr, ~SA[i - prefetch_distance / 2]);
            }
            if (i >= prefetch_distance / 4) {
                prefetch_target(s, ptr, SA, ~SA[i - prefetch_distance / 4], -1);
            }
        }
        const Position j = SA[i];
        if (j < 0) {
            SA[i] = keep ? ~j : 0;
            const Step step = s_step(s, j);
            SA[--ptr[step.bucket]] = step.placed;
        }
    }
}

// On a reduced level with names too many for the caches the passes on the
// calling thread go through blocks of slots in two rounds: the first works
// out the step of every entry of the block, reading the text and asking for
// the bucket pointers of many entries at once, and the second makes the
// steps, asking for the slots they write a few steps ahead. The slot an
// entry is read from no longer waits on the misses of the step before it.
// A step that writes into its own block changes an entry already worked
// out: the block ends before that slot, and the next one starts there.
// Where the pointers stay within the caches the single round is faster.
constexpr Position step_block_slots = 1024;
constexpr Position blocked_names_min = Position{1} << 20;

// Where steps keep landing in their own block, as along a run of one name,
// the single round takes over for a block's length.
constexpr Position short_block_slots = step_block_slots / 4;

// A step worked out ahead: the slot of the entry it comes from, and where it
// writes.
struct BlockStep {
    Position slot;
    Placement placement;
};

// The pass over slots lo .. hi - 1, in the pass's direction, block by block.
template <bool left_to_right, bool keep>
void induce_in_blocks(const Position* s, Position m, Position* SA, Position* ptr, Position lo,
                      Position hi) noexcept {
    std::array<BlockStep, step_block_slots> steps;
    // The slots from `at` on, in the pass's direction, are still to come.
    Position at = left_to_right ? lo : hi;
    while (left_to_right ? at < hi : at > lo) {
        const Position first = left_to_right ? at : std::max(lo, at - step_block_slots);
        const Position end = left_to_right ? std::min(hi, at + step_block_slots) : at;
        Position made = 0;
        const auto work_out = [&](Position i) {
            const Position ahead = left_to_right ? i + prefetch_distance : i - prefetch_distance;
            if (left_to_right ? ahead < m : ahead >= 0) {
                __builtin_prefetch(s + unflag(SA[ahead]));
            }
            const Position j = SA[i];
            if (left_to_right ? j > 0 : j < 0) {
                const Step step = left_to_right ? l_step(s, j) : s_step(s, j);
                __builtin_prefetch(ptr + step.bucket);
                steps[static_cast<std::size_t>(made++)] = {i, {step.bucket, step.placed}};
            }
        };
        if constexpr (left_to_right) {
            for (Position i = first; i < end; ++i) {
                work_out(i);
            }
        } else {
            for (Position i = end - 1; i >= first; --i) {
                work_out(i);
            }
        }
        // The first slot, in the pass's direction, that a step wrote to
        // within the block: from there on the steps worked out are stale.
        Position written = left_to_right ? end : first - 1;
        for (Position t = 0; t < made; ++t) {
            const BlockStep& step = steps[static_cast<std::size_t>(t)];
            if (left_to_right ? step.slot >= written : step.slot <= written) {
                break;
            }
            if (t + prefetch_distance / 2 < made) {
                const Position soon =
                    steps[static_cast<std::size_t>(t + prefetch_distance / 2)].placement.bucket;
                __builtin_prefetch(SA + ptr[soon] - (left_to_right ? 0 : 1), 1);
            }
            Position& next = ptr[step.placement.bucket];
            const Position target = left_to_right ? next++ : --next;
            SA[target] = step.placement.placed;
            written = left_to_right ? std::min(written, target) : std::max(written, target);
        }
        // The entries of slots passed leave what the pass leaves of them.
        const Position passed_lo = left_to_right ? first : written + 1;
        const Position passed_hi = left_to_right ? written : end;
        if constexpr (!left_to_right || !keep) {
            for (Position i = passed_lo; i < passed_hi; ++i) {
                const Position j = SA[i];
                const Position worked = -Position{left_to_right ? j > 0 : j < 0};
                SA[i] = keep ? j ^ worked : j & ~worked;
            }
        }
        at = left_to_right ? passed_hi : passed_lo;
        if (passed_hi - passed_lo < short_block_slots && (left_to_right ? at < hi : at > lo)) {
            if constexpr (left_to_right) {
                const Position alone = std::min(hi, at + step_block_slots);
                induce_l_range<keep>(s, m, SA, ptr, at, alone);
                at = alone;
            } else {
                const Position alone = std::max(lo, at - step_block_slots);
                induce_s_range<keep>(s, SA, ptr, alone, at);
                at = alone;
            }
        }
    }
}

template <bool keep, class Char>
void induce_l_types_serial(SortRun& run, const Char* s, Position m, Position k, Position* SA,
                           Position* ptr) noexcept {
    ascending(run, 0, m, [&](Position lo, Position hi) {
        if constexpr (sizeof(Char) > 1) {
            if (k >= blocked_names_min) {
                induce_in_blocks<true, keep>(s, m, SA, ptr, lo, hi);
                return;
            }
        }
        induce_l_range<keep>(s, m, SA, ptr, lo, hi);
    });
}

template <bool keep, class Char>
void induce_s_types_serial(SortRun& run, const Char* s, Position m, Position k, Position* SA,
                           Position* ptr) noexcept {
    descending(run, 0, m, [&](Position lo, Position hi) {
        if constexpr (sizeof(Char) > 1) {
            if (k >= blocked_names_min) {
                induce_in_blocks<false, keep>(s, m, SA, ptr, lo, hi);
                return;
            }
        }
        induce_s_range<keep>(s, SA, ptr, lo, hi);
    });
}

// With helper threads a pass goes through blocks of slots. Helpers work out,
// ahead of the pass, the step of every entry already in a block (the text
// reads, which miss the caches); the calling thread then makes the steps in
// order. An entry that was written or changed after its helper read it is
// seen to differ and worked out on the spot, so the result is the serial
// pass's. Slots that the calling thread writes while helpers read them are
// accessed atomically (relaxed: plain moves on common hardware).
template <bool left_to_right, bool keep, class Char>
bool induce_with_helpers(SortRun& run, const Char* s, Position m, Position* SA,
                         Position* ptr) noexcept {
    StepRing& ring = *run.ring();
    const unsigned helpers = ring.helpers();
    const Position blocks = (m + ring_block_slots - 1) / ring_block_slots;
    const auto range = [&](Position b, Position& lo, Position& hi) {
        if constexpr (left_to_right) {
            lo = b * ring_block_slots;
            hi = m - lo > ring_block_slots ? lo + ring_block_slots : m;
        } else {
            hi = m - b * ring_block_slots;
            lo = hi > ring_block_slots ? hi - ring_block_slots : 0;
        }
    };
    const auto slot = [](Position* a, Position i) { return std::atomic_ref<Position>(a[i]); };
    const auto work_out = [&](Position j) {
        if constexpr (left_to_right) {
            return j > 0 ? l_step(s, j) : Step{j, 0, 0};
        } else {
            return j < 0 ? s_step(s, j) : Step{j, 0, 0};
        }
    };

    const auto gather = [&](unsigned helper) {
        for (Position b = static_cast<Position>(helper); b < blocks;
             b += static_cast<Position>(helpers)) {
            if (!ring.wait_until_free(b)) {
                return;
            }
            Step* const steps = ring.steps(b);
            Position lo = 0;
            Position hi = 0;
            range(b, lo, hi);
            for (Position i = lo; i < hi; ++i) {
                steps[i - lo] = work_out(slot(SA, i).load(std::memory_order_relaxed));
            }
            ring.mark_gathered(b);
        }
    };
    if (!ring.start_pass(gather)) {
        return false;
    }

    const auto make_step = [&](Position i, Position lo, Position hi, const Step* steps) {
        const Position j = slot(SA, i).load(std::memory_order_relaxed);
        if (left_to_right ? j <= 0 : j >= 0) {
            return;
        }
        if constexpr (!keep) {
            slot(SA, i).store(0, std::memory_order_relaxed);
        } else if constexpr (!left_to_right) {
            slot(SA, i).store(~j, std::memory_order_relaxed);
        }
        Step step = steps[i - lo];
        if constexpr (sizeof(Char) > 1) {
            // Names index buckets too many for the caches: ask early for the
            // bucket pointer a few steps on, and for the slot it points at.
            const Position t = i - lo;
            constexpr Position ahead = 16;
            if (left_to_right ? t + ahead < hi - lo : t >= ahead) {
                __builtin_prefetch(ptr + steps[left_to_right ? t + ahead : t - ahead].bucket);
            }
            if (left_to_right ? t + ahead / 2 < hi - lo : t >= ahead / 2) {
                const Position soon = left_to_right ? t + ahead / 2 : t - ahead / 2;
                const Position next = ptr[steps[soon].bucket];
                __builtin_prefetch(SA + (left_to_right ? next : next - 1), 1);
            }
        }
        if (__builtin_expect(step.seen != j, 0)) {
            step = work_out(j);
        }
        const Position target = left_to_right ? ptr[step.bucket]++ : --ptr[step.bucket];
        slot(SA, target).store(step.placed, std::memory_order_relaxed);
    };
    constexpr Position blocks_per_check = stop_check_stride / ring_block_slots;
    for (Position b = 0; b < blocks; ++b) {
        if (b % blocks_per_check == 0 && !run.go_on()) {
            break;
        }
        ring.wait_until_gathered(b);
        const Step* const steps = ring.steps(b);
        Position lo = 0;
        Position hi = 0;
        range(b, lo, hi);
        if constexpr (left_to_right) {
            for (Position i = lo; i < hi; ++i) {
                make_step(i, lo, hi, steps);
            }
        } else {
            for (Position i = hi - 1; i >= lo; --i) {
                make_step(i, lo, hi, steps);
            }
        }
        ring.mark_placed(b);
    }
    ring.finish_pass();
    return true;
}

// A pass over the bytes shared by the team, in rounds over the slots the
// pass would scan next. A round covers only slots that no step of the pass
// writes to any more: those before the next free slot of every bucket still
// to be filled (in the right-to-left pass, those after it). Its entries are
// then the ones the serial pass would find there, and its steps write only
// beyond it; each thread makes the steps of its stretch of the round in
// order, from its own first slot in every bucket, which the threads before
// it (in the pass's direction) leave free for what they write there. The
// result is the serial pass's. Where the next free slot of a bucket is too
// close ahead for a round worth the team, the lead thread goes on alone for
// a stretch. `ends` holds the team's type_bounds.
template <bool left_to_right, bool keep>
void induce_bytes_in_parts(SortRun& run, const std::uint8_t* s, Position m, Position* SA,
                           Position* ptr, const Position* ends) noexcept {
    PassTeam& team = *run.team();
    Position round_lo = 0;
    Position round_hi = 0;
    bool done = false;

    const auto work_out = [&](unsigned part) {
        const unsigned parts = team.parts();
        Position from = 0;
        Position to = 0;
        part_range(round_hi - round_lo, left_to_right ? part : parts - 1 - part, parts, from, to);
        from += round_lo;
        to += round_lo;
        ByteCounts counts{};
        Placement* const out = team.placements(part);
        Position made = 0;
        const auto step_at = [&](Position i) {
            const Position j = SA[i];
            if (left_to_right ? j > 0 : j < 0) {
                if constexpr (!keep) {
                    SA[i] = 0;
                } else if constexpr (!left_to_right) {
                    SA[i] = ~j;
                }
                const Step step = left_to_right ? l_step(s, j) : s_step(s, j);
                out[made++] = {step.bucket, step.placed};
                ++counts[static_cast<std::size_t>(step.bucket)];
            }
        };
        if constexpr (left_to_right) {
            for (Position i = from; i < to; ++i) {
                if (i < to - prefetch_distance) {
                    __builtin_prefetch(s + unflag(SA[i + prefetch_distance]));
                }
                step_at(i);
            }
        } else {
            for (Position i = to - 1; i >= from; --i) {
                if (i >= from + prefetch_distance) {
                    __builtin_prefetch(s + unflag(SA[i - prefetch_distance]));
                }
                step_at(i);
            }
        }
        std::copy(counts.begin(), counts.end(), team.counts(part));
        return made;
    };
    const auto place = [&](unsigned part, Position made) {
        ByteCounts copy;
        std::copy(team.counts(part), team.counts(part) + byte_values, copy.begin());
        Position* const next = copy.data();
        const Placement* const from = team.placements(part);
        for (Position t = 0; t < made; ++t) {
            if (t + prefetch_distance < made) {
                const Placement& soon = from[t + prefetch_distance];
                __builtin_prefetch(SA + next[soon.bucket] - (left_to_right ? 0 : 1), 1);
            }
            SA[left_to_right ? next[from[t].bucket]++ : --next[from[t].bucket]] = from[t].placed;
        }
    };
    // A round, for members and lead alike: sync (the lead has set the round
    // or `done`), work out, sync, (the lead sets every part's first slots),
    // sync, place, sync (all is written before the lead goes on).
    const auto member = [&](unsigned part) {
        for (;;) {
            team.sync();
            if (done) {
                return;
            }
            const Position made = work_out(part);
            team.sync();
            team.sync();
            place(part, made);
            team.sync();
        }
    };
    const auto lead = [&] {
        const unsigned parts = team.parts();
        const Position round_max = static_cast<Position>(parts) * team_part_slots;
        Position at = left_to_right ? 0 : m;
        // The first check comes before any work: a pass cut short before
        // this one leaves entries that must not be read.
        Position since_check = stop_check_stride;
        while (left_to_right ? at < m : at > 0) {
            if (since_check >= stop_check_stride) {
                if (!run.go_on()) {
                    break;
                }
                since_check = 0;
            }
            Position bound = left_to_right ? m : 0;
            for (Position c = 0; c < byte_values; ++c) {
                if (left_to_right ? ptr[c] < ends[c] : ptr[c] > ends[c]) {
                    bound = left_to_right ? std::min(bound, ptr[c]) : std::max(bound, ptr[c]);
                }
            }
            if (left_to_right) {
                round_lo = at;
                round_hi = std::min(bound, at + std::min(round_max, m - at));
            } else {
                round_hi = at;
                round_lo = std::max(bound, at - std::min(round_max, at));
            }
            if (round_hi - round_lo < static_cast<Position>(parts) * team_part_min) {
                const Position alone = std::min(team_part_slots, left_to_right ? m - at : at);
                if constexpr (left_to_right) {
                    induce_l_range<keep>(s, m, SA, ptr, at, at + alone);
                    at += alone;
                } else {
                    induce_s_range<keep>(s, SA, ptr, at - alone, at);
                    at -= alone;
                }
                since_check += alone;
            } else {
                team.sync();
                const Position made = work_out(0);
                team.sync();
                // Every thread's first slot in every bucket, in the pass's
                // order.
                for (Position c = 0; c < byte_values; ++c) {
                    Position next = ptr[c];
                    for (unsigned part = 0; part < parts; ++part) {
                        Position& count = team.counts(part)[c];
                        const Position mine = count;
                        count = next;
                        next = left_to_right ? next + mine : next - mine;
                    }
                    ptr[c] = next;
                }
                team.sync();
                place(0, made);
                team.sync();
                since_check += round_hi - round_lo;
                at = left_to_right ? round_hi : round_lo;
            }
        }
        done = true;
        team.sync();
    };
    team.run(member, lead);
}

template <bool keep, class Char>
void induce_l_types(SortRun& run, const Char* s, Position m, Position k, Position* SA,
                    Position* ptr) noexcept {
    {
        // The empty suffix comes first and places suffix m - 1.
        const Step first = l_step(s, m);
        SA[ptr[first.bucket]++] = first.placed;
    }
    if constexpr (sizeof(Char) == 1) {
        if (m >= parallel_pass_min && run.team() != nullptr) {
            induce_bytes_in_parts<true, keep>(run, s, m, SA, ptr, run.team()->type_bounds.data());
            return;
        }
    }
    if (m < (sizeof(Char) == 1 ? parallel_pass_min : parallel_names_min) || run.ring() == nullptr ||
        !induce_with_helpers<true, keep>(run, s, m, SA, ptr)) {
        induce_l_types_serial<keep>(run, s, m, k, SA, ptr);
    }
}

template <bool keep, class Char>
void induce_s_types(SortRun& run, const Char* s, Position m, Position k, Position* SA,
                    Position* ptr) noexcept {
    if constexpr (sizeof(Char) == 1) {
        if (m >= parallel_pass_min && run.team() != nullptr) {
            induce_bytes_in_parts<false, keep>(run, s, m, SA, ptr, run.team()->type_bounds.data());
            return;
        }
    }
    if (m < (sizeof(Char) == 1 ? parallel_pass_min : parallel_names_min) || run.ring() == nullptr ||
        !induce_with_helpers<false, keep>(run, s, m, SA, ptr)) {
        induce_s_types_serial<keep>(run, s, m, k, SA, ptr);
    }
}

// Places every LMS position of a reduced text at the tail of its bucket, as
// the serial loop does from right to left, split between threads by names:
// every thread walks the whole text and places the positions of its own
// range of buckets. Names are too many for a table of counts per thread;
// the placements miss the caches, and on large levels they cost more than
// the walks. Sets count and the lowest LMS position, last; with none, count
// stays 0.
void place_lms_by_names(SortRun& run, const Position* s, Position m, Position k, Position* SA,
                        Position* ptr, Position& count, Position& last) noexcept {
    const unsigned parts = run.parts();
    std::array<Position, max_helpers + 1> counts{};
    std::array<Position, max_helpers + 1> lowest{};
    run_parts(parts, [&](unsigned part) {
        Position first = 0;
        Position end = 0;
        part_range(k, part, parts, first, end);
        // Kept apart from the other threads' until the end: they share
        // cache lines.
        Position placed = 0;
        Position lowest_here = 0;
        for_each_lms_in_part(run, s, m, 0, 1, [&](Position p) {
            const Position c = s[p];
            if (c >= first && c < end) {
                SA[--ptr[c]] = p;
                ++placed;
                lowest_here = p;
            }
        });
        counts[part] = placed;
        lowest[part] = lowest_here;
    });
    for (unsigned part = 0; part < parts; ++part) {
        count += counts[part];
        if (counts[part] > 0 && (last == 0 || lowest[part] < last)) {
            last = lowest[part];
        }
    }
    run.go_on();
}

// Places every LMS position at the tail of its bucket, as the serial loop
// does from right to left, split between threads: every thread counts the
// LMS positions of its own stretch of the text per bucket, which gives it
// its own slots below those of the stretches after it. A stretch's last type
// comes from the first different byte after it. Sets count and the lowest
// LMS position, last; with none, count stays 0.
void place_lms_in_parts(SortRun& run, const std::uint8_t* s, Position m, Position* SA,
                        Position* ptr, Position& count, Position& last) noexcept {
    const unsigned parts = run.parts();
    std::array<ByteCounts, max_helpers + 1> next{};
    std::array<Position, max_helpers + 1> lowest{};
    const auto each_lms = [&](unsigned part, auto&& f) {
        for_each_lms_in_part(run, s, m, part, parts, f);
    };
    run_parts(parts, [&](unsigned part) {
        ByteCounts counts{};
        Position lowest_here = 0;
        each_lms(part, [&](Position p) {
            ++counts[s[p]];
            lowest_here = p;
        });
        next[part] = counts;
        lowest[part] = lowest_here;
    });
    // The stretch furthest right takes the top slots of every bucket.
    for (Position c = 0; c < byte_values; ++c) {
        Position top = ptr[c];
        for (unsigned part = parts; part-- > 0;) {
            Position& slot = next[part][static_cast<std::size_t>(c)];
            const Position here = slot;
            count += here;
            slot = top;
            top -= here;
        }
        ptr[c] = top;
    }
    for (unsigned part = parts; part-- > 0;) {
        if (lowest[part] > 0) {
            last = lowest[part];
        }
    }
    if (count > 0 && run.go_on()) {
        run_parts(parts, [&](unsigned part) {
            ByteCounts slots = next[part];
            each_lms(part, [&](Position p) { SA[--slots[s[p]]] = p; });
        });
    }
    run.go_on();
}

// Sorts the LMS substrings: afterwards SA[0 .. m1) holds the LMS positions in
// the order of their substrings (from the position up to and including the
// next LMS position), equal substrings in an arbitrary order. Returns m1.
template <class Char>
Position sort_lms_substrings(SortRun& run, const Char* s, Position m, Position k, Position* SA,
                             const Buckets& buckets) noexcept {
    fill(run, SA, 0, m, 0);
    set_tails(run, s, m, k, buckets);
    Position* const ptr = buckets.ptr;
    Position count = 0;
    Position last = 0;
    if (run.parts() > 1) {
        if constexpr (sizeof(Char) == 1) {
            if (m >= parallel_part_min) {
                place_lms_in_parts(run, s, m, SA, ptr, count, last);
            }
        } else if (m >= parallel_names_min) {
            place_lms_by_names(run, s, m, k, SA, ptr, count, last);
        }
    }
    if (count == 0) {
        for_each_lms_backward(run, s, m, [&](Position p) {
            SA[--ptr[s[p]]] = p;
            ++count;
            last = p;
        });
    }
    // One LMS substring or none needs no sorting (naming clears the copy
    // left in the bucket).
    if (count < 2 || run.seen()) {
        SA[0] = last;
        return count;
    }

    set_heads(run, s, m, k, buckets);
    induce_l_types<false>(run, s, m, k, SA, ptr);
    set_tails(run, s, m, k, buckets);
    induce_s_types<false>(run, s, m, k, SA, ptr);

    // What remains positive is an LMS position (or 0, which is never one).
    return gather_entries<false>(run, SA, 0, m, [](Position j) { return j > 0; });
}

// Whether the LMS substrings at p and q (distinct LMS positions) are equal,
// reading both forward together. Every strict fall starts a run of equal
// characters whose first position closes the substring when the run is
// S-type. Up to the first mismatch both see the same runs, so the substrings
// are equal exactly when both close in the same run: either the run rises
// while they still agree, or, at the mismatch, the run turns out S-type on
// both sides. The one substring that reaches the end mark is unlike any other.
template <class Char>
bool same_lms_substring(const Char* s, Position m, Position p, Position q) noexcept {
    if (s[p] != s[q]) {
        return false;
    }
    // Only one of them can reach the end mark, so the limit is the nearer.
    const Position limit = m - 1 - (p > q ? p : q);
    bool in_fallen_run = false;
    for (Position t = 0; t < limit; ++t) {
        const Char here = s[p + t];
        const Char next = s[p + t + 1];
        if (next != s[q + t + 1]) {
            return in_fallen_run && run_rises(s, m, p + t + 1, here) &&
                   run_rises(s, m, q + t + 1, here);
        }
        if (here > next) {
            in_fallen_run = true;
        } else if (here < next && in_fallen_run) {
            return true;
        }
    }
    return false;
}

// Names the sorted LMS substrings in SA[0 .. m1) by rank, equal substrings
// alike. The name of position p goes to SA[m1 + p / 2]: LMS positions are
// never adjacent, so these slots are distinct and stay below m. Slots of
// other positions hold -1. Returns the number of names.
template <class Char>
Position name_lms_substrings(SortRun& run, const Char* s, Position m, Position m1,
                             Position* SA) noexcept {
    fill(run, SA, m1, m, -1);
    Position* const name_of = SA + m1;
    // Whether the substring at rank i differs from the one ranked before it.
    const auto starts_name = [&](Position i) {
        if (i < m1 - prefetch_distance) {
            const Position ahead = SA[i + prefetch_distance];
            __builtin_prefetch(s + ahead);
            __builtin_prefetch(name_of + (ahead >> 1), 1);
        }
        return i == 0 || !same_lms_substring(s, m, SA[i], SA[i - 1]);
    };
    const unsigned parts = m1 >= parallel_part_min ? run.parts() : 1;
    if (parts == 1) {
        Position names = 0;
        ascending(run, 0, m1, [&](Position lo, Position hi) {
            for (Position i = lo; i < hi; ++i) {
                names += Position{starts_name(i)};
                name_of[SA[i] >> 1] = names - 1;
            }
        });
        return names;
    }

    // Split between threads: the comparisons, which read the text at random,
    // leave 1 in the slot of every position that starts a name and 0 in the
    // others, and count a part's names; then every part turns its counts into
    // names, from the number of names in the parts before it.
    std::array<Position, max_helpers + 1> starts{};
    const auto in_own_part = [&](unsigned part, auto&& body) {
        Position lo = 0;
        Position hi = 0;
        part_range(m1, part, parts, lo, hi);
        stretches([&] { return !run.stop_requested(); }, lo, hi, body);
    };
    run_parts(parts, [&](unsigned part) {
        Position count = 0;
        in_own_part(part, [&](Position lo, Position hi) {
            for (Position i = lo; i < hi; ++i) {
                const bool first = starts_name(i);
                name_of[SA[i] >> 1] = Position{first};
                count += Position{first};
            }
        });
        starts[part] = count;
    });
    if (!run.go_on()) {
        return 0;
    }
    Position names = 0;
    for (unsigned part = 0; part < parts; ++part) {
        const Position before = names;
        names += starts[part];
        starts[part] = before;
    }
    run_parts(parts, [&](unsigned part) {
        Position named = starts[part];
        in_own_part(part, [&](Position lo, Position hi) {
            for (Position i = lo; i < hi; ++i) {
                if (i < m1 - prefetch_distance) {
                    __builtin_prefetch(name_of + (SA[i + prefetch_distance] >> 1), 1);
                }
                Position& name = name_of[SA[i] >> 1];
                named += name;
                name = named - 1;
            }
        });
    });
    run.go_on();
    return names;
}

// Where the pointers of the shared passes over the bytes stop (see
// PassTeam): every bucket's L-type suffixes come first, counted here in
// parts. A part's last type comes from the first different byte after it.
void find_type_ends(SortRun& run, const std::uint8_t* s, Position m, const Position* bounds,
                    PassTeam& team) noexcept {
    const unsigned parts = run.parts();
    std::array<ByteCounts, max_helpers + 1> l_counts{};
    run_parts(parts, [&](unsigned part) {
        Position lo = 0;
        Position hi = 0;
        part_range(m - 1, part, parts, lo, hi);
        ByteCounts counts{};
        walk_types_down(run, s, m, lo, hi,
                        [&](Position i, Position is_s) { counts[s[i]] += is_s ^ 1; });
        l_counts[part] = counts;
    });
    run.go_on();
    // Suffix m - 1 is L-type.
    ++l_counts[0][s[m - 1]];
    for (Position c = 0; c < byte_values; ++c) {
        Position l_types = 0;
        for (unsigned part = 0; part < parts; ++part) {
            l_types += l_counts[part][static_cast<std::size_t>(c)];
        }
        team.type_bounds[static_cast<std::size_t>(c)] = bounds[c] + l_types;
    }
}

// Moves the sorted LMS suffixes in SA[0 .. m1) of the bytes to the tails of
// their buckets, given in ptr, and clears the slots they leave. Being sorted
// they lie in one run per byte value, found by bisection, so each run moves
// as a block, the highest first: it never lands left of where it was, nor
// on a run not yet moved.
void move_lms_runs(SortRun& run, const std::uint8_t* s, Position m1, Position* SA,
                   const Position* ptr) noexcept {
    Position end = m1;
    for (Position c = byte_values; c-- > 0 && end > 0;) {
        const Position first = static_cast<Position>(
            std::partition_point(SA, SA + end, [&](Position p) { return s[p] < c; }) - SA);
        const Position shift = ptr[c] - end;
        if (shift > 0) {
            descending(run, first, end, [&](Position lo, Position hi) {
                std::copy_backward(SA + lo, SA + hi, SA + hi + shift);
            });
            fill(run, SA, first, std::min(end, first + shift), 0);
        }
        end = first;
    }
}

// Sorts every suffix from the sorted LMS suffixes in SA[0 .. m1).
template <class Char>
void induce_all(SortRun& run, const Char* s, Position m, Position k, Position m1, Position* SA,
                const Buckets& buckets) noexcept {
    Position* const ptr = buckets.ptr;
    fill(run, SA, m1, m, 0);
    // Each LMS suffix moves to the tail of its bucket, right to left so no
    // entry is overwritten before it is moved; its destination is never left
    // of its source.
    set_tails(run, s, m, k, buckets);
    if constexpr (sizeof(Char) == 1) {
        move_lms_runs(run, s, m1, SA, ptr);
    } else {
        descending(run, 0, m1, [&](Position lo, Position hi) {
        for (Position i = hi - 1; i >= lo; --i) {
            if (i >= prefetch_distance) {
                __builtin_prefetch(s + SA[i - prefetch_distance]);
            }
            const Position p = SA[i];
            SA[i] = 0;
            SA[--ptr[s[p]]] = p;
        }
        });
    }

    set_heads(run, s, m, k, buckets);
    induce_l_types<true>(run, s, m, k, SA, ptr);
    set_tails(run, s, m, k, buckets);
    induce_s_types<true>(run, s, m, k, SA, ptr);
}

template <class Char>
SortResult sort_level(SortRun& run, const Char* s, Position m, Position k, Position* sa,
                      const Buckets& buckets) noexcept;

// Names up to which a reduced level whose tables do not fit in its room
// keeps them on the stack.
constexpr Position stack_names = 256;

// A reduced text whose names are nearly all distinct is sorted by prefix
// doubling instead of another level: most of its suffixes are told apart by
// their first name alone, and the induce passes would place them one after
// another, each waiting on the cache misses of the one before. Doubling
// refines only the groups of suffixes that share a prefix, at most
// 2 (m - k) of them in every pass, in at most 32 passes.
// A step of refinement reads keys at random, often several times over: the
// stop flag is looked at more often there than in the passes.
constexpr Position refine_check_stride = stop_check_stride >> 4;

bool few_repeated_names(Position m, Position k) noexcept {
    return m - k <= m / 4;
}

// Sorting by prefix doubling of the suffixes of a text of m characters into
// sa[0 .. m], with the group number of every position (the last slot of its
// group) kept in group[0 .. m). Two starts give the first groups: by the
// first name of a reduced text, held in group and lost (sort_names), or by
// the first bytes of the old bytes, in a scratch array (sort_bytes).
//
// A pass with offset h orders every group not yet sorted by the group
// numbers h further on, as they were when the pass began, and then splits
// it: first every group is ordered and the slots that start a new group are
// marked, then the marked groups get their numbers. Neither half reads what
// the other half writes, so the groups of each half are shared out between
// threads in pieces of sa, taken one after another as threads become free;
// the pieces end where groups end, and sorted runs are joined within a piece
// only, so they stay so. The result is one order, whatever the number of
// threads.
class GroupDoubling {
public:
    GroupDoubling(SortRun& run, Position* group, Position m, Position* sa) noexcept
        : run_(run), group_(group), m_(m), sa_(sa) {}

    // For a reduced text of names below k, held in group; counts holds
    // k + 1 slots.
    SortResult sort_names(Position k, Position* counts) noexcept {
        bucket_by_first_name(k, counts);
        if (run_.seen()) {
            return SortResult::stopped;
        }
        split_into_pieces();
        return *refine(1);
    }

    // For the bytes s[0 .. m), with group as scratch of m + 1 slots. The
    // groups start from a sort by the first bytes themselves: far cheaper
    // per byte of prefix than a doubling pass, which reads the group numbers
    // at random. Nothing, with only the two arrays overwritten, when its few
    // tables cannot be allocated or the bytes repeat so much that the
    // induced sort is sooner done (see refine).
    std::optional<SortResult> sort_bytes(const std::uint8_t* s) noexcept {
        std::unique_ptr<Position[]> tables(new (std::nothrow) Position[pair_buckets + 1]);
        if (!tables) {
            return std::nullopt;
        }
        Position* const bounds = tables.get();
        const bool repeats = mostly_repeats(s);
        if (!run_.go_on()) {
            return SortResult::stopped;
        }
        if (repeats) {
            return std::nullopt;
        }
        bucket_by_first_pair(s, bounds);
        if (run_.seen()) {
            return SortResult::stopped;
        }
        const unsigned parts = m_ >= parallel_part_min ? run_.parts() : 1;
        // A bucket too large for one thread to sort while the others sort
        // the rest is first split by its next bytes, each such bucket on a
        // thread of its own, into groups that then go out with the others;
        // one that would keep a thread busy for long after the others are
        // done is split by all of them together first.
        const Position split_above =
            std::max(buffered_keys, m_ / static_cast<Position>(16 * parts));
        const Position split_together_above = 8 * split_above;
        const std::unique_ptr<Position[]> counts(
            parts > 1 ? new (std::nothrow) Position[std::size_t{parts} * pair_keys] : nullptr);
        std::vector<Group> huge;
        std::vector<Group> large;
        std::array<std::vector<Group>, max_helpers + 1> found;
        std::vector<Group> groups;
        const auto classify = [&](const Group& group) {
            if (group.size() == 0) {
                return;
            }
            if (group.depth >= byte_depth || group.size() <= split_above) {
                groups.push_back(group);
            } else if (group.size() > split_together_above && counts) {
                huge.push_back(group);
            } else {
                large.push_back(group);
            }
        };
        unsorted_.store(0, std::memory_order_relaxed);
        try {
            for (Position c = 0; c < pair_buckets; ++c) {
                classify({bounds[c], bounds[c + 1], 2});
            }
            std::vector<Group> split;
            while (!huge.empty() && run_.go_on()) {
                const Group group = huge.back();
                huge.pop_back();
                split.clear();
                split_together(s, group, parts, counts.get(), split);
                for (const Group& part : split) {
                    classify(part);
                }
            }
            share_out(parts, large, [&](unsigned part, const Group& bucket, ByteKey* keys) {
                return split_by_byte(s, bucket, split_above, found[part], keys);
            });
            for (const auto& more : found) {
                groups.insert(groups.end(), more.begin(), more.end());
            }
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        if (!run_.go_on()) {
            return SortResult::stopped;
        }
        tables.reset();
        // The groups go out largest first, so that no large one is left
        // for the end while the other threads wait.
        std::sort(groups.begin(), groups.end(),
                  [](const Group& a, const Group& b) { return a.size() > b.size(); });
        share_out(parts, groups, [&](unsigned, const Group& group, ByteKey* keys) {
            return sort_by_bytes(s, group.first, group.end, group.depth, keys);
        });
        if (!run_.go_on()) {
            return SortResult::stopped;
        }
        if (too_repetitive(unsorted_at_start)) {
            return std::nullopt;
        }
        sa_[0] = -1;
        split_into_pieces();
        may_give_up_ = true;
        return refine(byte_depth);
    }

private:
    // Slots first .. end - 1 of sa, a group whose suffixes agree on their
    // first `depth` bytes.
    struct Group {
        Position first;
        Position end;
        Position depth;

        Position size() const noexcept { return end - first; }
    };

    // Positions whose windows mostly_repeats looks for elsewhere, and the
    // slots of its table of them, which stays within a core's caches.
    static constexpr Position sampled_windows = Position{1} << 13;
    static constexpr Position sample_slots = 4 * sampled_windows;
    static constexpr Position fields = 4;

    // Whether more than half of the suffixes share their first byte_depth
    // bytes with another one (see too_repetitive), estimated before any
    // sorting: windows of that many bytes at evenly spread positions go
    // into a table by their hashes, in the scratch array, each content once
    // with the number of positions it was taken at, and the threads then
    // hash every window of their own stretch of the bytes and mark the
    // table's windows they meet at another position.
    bool mostly_repeats(const std::uint8_t* s) noexcept {
        const Position windows = m_ - byte_depth + 1;
        if (windows < 4 * sampled_windows || m_ + 1 < fields * sample_slots) {
            return false;
        }
        constexpr std::uint64_t base = 0x100000001b3ULL;
        constexpr std::uint64_t mix = 0x9e3779b97f4a7c15ULL;
        const auto window_hash = [&](Position p) {
            std::uint64_t hash = 0;
            for (Position i = 0; i < byte_depth; ++i) {
                hash = hash * base + s[p + i];
            }
            return hash;
        };
        // Slot i: the hash, a position, at how many sampled positions the
        // window is and whether it was met elsewhere.
        Position* const table = group_;
        const auto field = [&](Position i, Position f) -> Position& { return table[fields * i + f]; };
        const auto slot_of = [](std::uint64_t hash) {
            return static_cast<Position>((hash * mix) >> 49) & (sample_slots - 1);
        };
        const auto short_hash = [](std::uint64_t hash) {
            return static_cast<Position>(static_cast<std::uint32_t>(hash));
        };
        std::fill(table, table + fields * sample_slots, -1);
        const Position stride = windows / sampled_windows;
        for (Position k = 0; k < sampled_windows; ++k) {
            const Position p = k * stride;
            const std::uint64_t hash = window_hash(p);
            Position i = slot_of(hash);
            while (field(i, 1) >= 0 && field(i, 0) != short_hash(hash)) {
                i = (i + 1) & (sample_slots - 1);
            }
            if (field(i, 1) >= 0) {
                ++field(i, 2);
                field(i, 3) = 1;
            } else {
                field(i, 0) = short_hash(hash);
                field(i, 1) = p;
                field(i, 2) = 1;
            }
        }
        std::uint64_t leaving = 1;  // base^(byte_depth - 1)
        for (Position i = 1; i < byte_depth; ++i) {
            leaving *= base;
        }
        const unsigned parts = m_ >= parallel_part_min ? run_.parts() : 1;
        run_parts(parts, [&](unsigned part) {
            Position lo = 0;
            Position hi = 0;
            part_range(windows, part, parts, lo, hi);
            std::uint64_t hash = lo < hi ? window_hash(lo) : 0;
            stretches([&] { return !run_.stop_requested(); }, lo, hi, [&](Position from, Position to) {
                for (Position q = from; q < to; ++q) {
                    const Position wanted = short_hash(hash);
                    for (Position i = slot_of(hash); field(i, 1) >= 0;
                         i = (i + 1) & (sample_slots - 1)) {
                        if (field(i, 0) == wanted) {
                            if (field(i, 1) != q) {
                                std::atomic_ref<Position>(field(i, 3))
                                    .store(1, std::memory_order_relaxed);
                            }
                            break;
                        }
                    }
                    if (q + byte_depth < m_) {
                        hash = (hash - s[q] * leaving) * base + s[q + byte_depth];
                    }
                }
            });
        });
        Position repeated = 0;
        for (Position i = 0; i < sample_slots; ++i) {
            if (field(i, 3) == 1) {
                repeated += field(i, 2);
            }
        }
        return 2 * repeated > sampled_windows;
    }

    // Buckets of a group by its next two bytes, either of which may be
    // past the end: 0 for that, then one per byte value.
    static constexpr Position pair_keys = (byte_values + 1) * (byte_values + 1);

    // Splits a group by its next two bytes on `parts` threads that share
    // every pass: each counts the entries of its own stretch of the group,
    // in its own pair_keys counters in `counts`, and places them in the
    // scratch array at the group's slots, from where they move back. The
    // parts, in order, go to `into`.
    void split_together(const std::uint8_t* s, const Group& group, unsigned parts,
                        Position* counts, std::vector<Group>& into) {
        const auto key = [&](Position p) {
            const Position at = p + group.depth;
            const Position first = at < m_ ? Position{s[at]} + 1 : 0;
            const Position second = at + 1 < m_ ? Position{s[at + 1]} + 1 : 0;
            return first * (byte_values + 1) + second;
        };
        const auto own = [&](unsigned part) { return counts + std::size_t{part} * pair_keys; };
        const auto over_stretch = [&](unsigned part, const auto& each) {
            Position lo = 0;
            Position hi = 0;
            part_range(group.size(), part, parts, lo, hi);
            stretches([&] { return !run_.stop_requested(); }, group.first + lo, group.first + hi,
                      [&](Position from, Position to) {
                          for (Position j = from; j < to; ++j) {
                              each(j);
                          }
                      });
        };
        run_parts(parts, [&](unsigned part) {
            Position* const mine = own(part);
            std::fill(mine, mine + pair_keys, 0);
            over_stretch(part, [&](Position j) { ++mine[key(sa_[j])]; });
        });
        Position slot = group.first;
        for (Position c = 0; c < pair_keys; ++c) {
            const Position start = slot;
            for (unsigned part = 0; part < parts; ++part) {
                Position& count = own(part)[c];
                const Position here = count;
                count = slot;
                slot += here;
            }
            if (slot > start) {
                into.push_back({start, slot, group.depth + 2});
            }
        }
        run_parts(parts, [&](unsigned part) {
            Position* const mine = own(part);
            over_stretch(part, [&](Position j) {
                const Position p = sa_[j];
                group_[mine[key(p)]++] = p;
            });
        });
        run_parts(parts, [&](unsigned part) {
            over_stretch(part, [&](Position j) { sa_[j] = group_[j]; });
        });
    }

    // Calls work(part, group, keys) for every group, on `parts` threads that
    // take one after another, with buffered_keys keys of their own (or
    // none, should they not fit); work returns how many slots it left in
    // unsorted groups, which are counted in unsorted_.
    template <class Work>
    void share_out(unsigned parts, const std::vector<Group>& groups, const Work& work) noexcept {
        std::atomic<std::size_t> next{0};
        run_parts(parts, [&](unsigned part) {
            const std::unique_ptr<ByteKey[]> keys(new (std::nothrow) ByteKey[buffered_keys]);
            std::int64_t unsorted = 0;
            for (std::size_t g = next.fetch_add(1, std::memory_order_relaxed);
                 g < groups.size() && !run_.stop_requested();
                 g = next.fetch_add(1, std::memory_order_relaxed)) {
                unsorted += work(part, groups[g], keys.get());
            }
            unsorted_.fetch_add(unsorted, std::memory_order_relaxed);
        });
    }

    // Positions stay below 2^30 on a reduced level and in the range of old
    // sizes sorted here, which leaves this bit free to mark the slot of sa
    // that starts a new group.
    static constexpr Position starts_group = Position{1} << 30;

    // How many entries ahead the loops that read or write at the slots or
    // positions they list ask for them: those accesses go at random.
    static constexpr Position ahead = 16;

    // Groups up to this size are ordered by keys copied out next to their
    // positions, the larger ones in place with their keys read again at
    // every comparison: a thread's copies stay within its caches.
    static constexpr Position buffered_keys = Position{1} << 13;

    // The pieces of sa per thread: enough for threads that finish early to
    // take over the work of a large group's neighbours.
    static constexpr unsigned pieces_per_part = 8;

    // The first bytes of every suffix, two of them, pick its bucket; a
    // suffix of one byte is taken as if a zero followed, and the sort by the
    // bytes after them gives it its place at the bucket's start.
    static constexpr Position pair_buckets = Position{1} << 16;

    // The sort by bytes goes on until a group's suffixes agree on their
    // first byte_depth bytes, where doubling takes over: on text most
    // suffixes are told apart well before.
    static constexpr Position byte_depth = 32;

    // Bytes that repeat over long stretches leave most suffixes in groups
    // that doubling splits only after many passes, each over all of them,
    // while the induced sort takes them as fast as any: the doubling gives
    // way when more than half of the suffixes are still unsorted when its
    // passes start, or more than 1/4 at offset give_up_offset or beyond.
    // Minified code, whose suffixes share 32 bytes with another two times
    // in three, is sorted sooner so on 4 and 8 threads, executables and
    // text, with one in seven, sooner by doubling.
    struct Share {
        std::int64_t parts;
        std::int64_t of;
    };
    static constexpr Share unsorted_at_start{1, 2};
    static constexpr Share unsorted_late{1, 4};
    static constexpr Position give_up_offset = 256;

    bool too_repetitive(Share most) const noexcept {
        return unsorted_.load(std::memory_order_relaxed) * most.of > std::int64_t{m_} * most.parts;
    }

    // Bytes [depth, depth + 8) of the suffix at `at`, big-endian and zero
    // past the end, and how many of them there are: a suffix that ends
    // among them comes before its extensions, and is the only one in its
    // group that does so.
    struct ByteKey {
        std::uint64_t bytes;
        Position present;
        Position at;

        bool operator<(const ByteKey& other) const noexcept {
            return bytes != other.bytes ? bytes < other.bytes : present < other.present;
        }
        bool same(const ByteKey& other) const noexcept {
            return bytes == other.bytes && present == other.present;
        }
    };

    ByteKey byte_key(const std::uint8_t* s, Position at, Position depth) const noexcept {
        const Position from = at + depth;
        const Position present = std::min<Position>(m_ - from, 8);
        std::uint64_t bytes = 0;
        if (present == 8) {
            std::memcpy(&bytes, s + from, sizeof bytes);
            bytes = __builtin_bswap64(bytes);
        } else {
            for (Position i = 0; i < present; ++i) {
                bytes |= std::uint64_t{s[from + i]} << (56 - 8 * i);
            }
        }
        return {bytes, present, at};
    }

    static Position pair_at(const std::uint8_t* s, Position m, Position p) noexcept {
        return Position{s[p]} << 8 | (p + 1 < m ? Position{s[p + 1]} : 0);
    }

    // Sorts the suffixes into the buckets of their first two bytes, whose
    // first slots go to bounds[0 .. pair_buckets]. Every thread counts the
    // positions of its own stretch of the text and places them, in a table
    // of counters of its own in the scratch array, which holds them all.
    void bucket_by_first_pair(const std::uint8_t* s, Position* bounds) noexcept {
        const Position m = m_;
        const auto most = static_cast<unsigned>((m + 1) / pair_buckets);
        const unsigned parts =
            m >= parallel_part_min ? std::max(1U, std::min(run_.parts(), most)) : 1;
        const auto counters = [&](unsigned part) { return group_ + part * pair_buckets; };
        const auto over_stretch = [&](unsigned part, const auto& each) {
            Position lo = 0;
            Position hi = 0;
            part_range(m, part, parts, lo, hi);
            Position* const counts = counters(part);
            stretches([&] { return !run_.stop_requested(); }, lo, hi,
                      [&](Position from, Position to) {
                          for (Position p = from; p < to; ++p) {
                              each(counts, p);
                          }
                      });
        };
        run_parts(parts, [&](unsigned part) {
            std::fill(counters(part), counters(part) + pair_buckets, 0);
            over_stretch(part, [&](Position* counts, Position p) { ++counts[pair_at(s, m, p)]; });
        });
        if (!run_.go_on()) {
            return;
        }
        // Slot 0 is the empty suffix's.
        Position slot = 1;
        for (Position c = 0; c < pair_buckets; ++c) {
            bounds[c] = slot;
            for (unsigned part = 0; part < parts; ++part) {
                Position& count = counters(part)[c];
                const Position here = count;
                count = slot;
                slot += here;
            }
        }
        bounds[pair_buckets] = slot;
        run_parts(parts, [&](unsigned part) {
            over_stretch(part,
                         [&](Position* counts, Position p) { sa_[counts[pair_at(s, m, p)]++] = p; });
        });
        run_.go_on();
    }

    // Numbers the group in slots first .. end - 1 and returns how many
    // slots it leaves unsorted.
    std::int64_t settle(Position first, Position end) noexcept {
        for (Position j = first; j < end; ++j) {
            if (j + ahead < end) {
                __builtin_prefetch(group_ + sa_[j + ahead], 1);
            }
            group_[sa_[j]] = end - 1;
        }
        if (end - first == 1) {
            sa_[first] = -1;
            return 0;
        }
        return end - first;
    }

    // Orders the slots first .. end - 1, a group whose suffixes agree on
    // their first `depth` bytes, by the bytes after them, and goes on so in
    // every group that this leaves until byte_depth; then numbers the groups
    // and returns how many slots are left in unsorted ones. keys holds
    // buffered_keys entries, or is null.
    std::int64_t sort_by_bytes(const std::uint8_t* s, Position first, Position end,
                               Position depth, ByteKey* keys) noexcept {
        const Position size = end - first;
        if (size == 1 || depth >= byte_depth) {
            return settle(first, end);
        }
        if (keys == nullptr || size > buffered_keys) {
            return sort_by_byte(s, first, end, depth, keys);
        }
        for (Position j = 0; j < size; ++j) {
            if (j + ahead < size) {
                __builtin_prefetch(s + sa_[first + j + ahead] + depth);
            }
            keys[j] = byte_key(s, sa_[first + j], depth);
        }
        return sort_keys(s, first, keys, size, depth);
    }

    // The same for the group in slots first .. first + size - 1 whose keys
    // at `depth` are keys[0 .. size): each group the order leaves takes its
    // own stretch of them for its keys further on.
    std::int64_t sort_keys(const std::uint8_t* s, Position first, ByteKey* keys, Position size,
                           Position depth) noexcept {
        std::sort(keys, keys + size);
        std::int64_t unsorted = 0;
        for (Position from = 0; from < size;) {
            Position to = from + 1;
            while (to < size && keys[to].same(keys[from])) {
                ++to;
            }
            if (to - from == 1 || depth + 8 >= byte_depth) {
                for (Position j = from; j < to; ++j) {
                    sa_[first + j] = keys[j].at;
                }
                unsorted += settle(first + from, first + to);
            } else {
                for (Position j = from; j < to; ++j) {
                    if (j + ahead < to) {
                        __builtin_prefetch(s + keys[j + ahead].at + depth + 8);
                    }
                    keys[j] = byte_key(s, keys[j].at, depth + 8);
                }
                unsorted += sort_keys(s, first + from, keys + from, to - from, depth + 8);
            }
            from = to;
        }
        return unsorted;
    }

    // Buckets of a group by its byte at some depth: bucket 0 for the
    // suffix that ends there, if any, then one per byte value.
    static constexpr std::size_t byte_buckets = byte_values + 1;
    using ByteBounds = std::array<Position, byte_buckets + 1>;

    // Orders the group in place by its byte at its depth alone; the buckets
    // start at the slots returned.
    ByteBounds order_by_byte(const std::uint8_t* s, const Group& group) noexcept {
        const auto bucket = [&](Position p) {
            const Position at = p + group.depth;
            return at < m_ ? std::size_t{s[at]} + 1 : 0;
        };
        return order_by_bucket<byte_buckets>(sa_, group.first, group.end, bucket);
    }

    // sort_by_bytes for a group too large for the keys: ordered by one byte
    // in place, and then every bucket further on.
    std::int64_t sort_by_byte(const std::uint8_t* s, Position first, Position end,
                              Position depth, ByteKey* keys) noexcept {
        const ByteBounds starts = order_by_byte(s, {first, end, depth});
        std::int64_t unsorted = 0;
        for (std::size_t b = 0; b < byte_buckets; ++b) {
            if (starts[b + 1] > starts[b]) {
                unsorted += sort_by_bytes(s, starts[b], starts[b + 1], depth + 1, keys);
            }
        }
        return unsorted;
    }

    // Splits a large group by its next bytes until every part of it holds
    // at most `most` slots, adds the parts to `found` and returns how many
    // slots it left unsorted. Should `found` not grow, a part is sorted here.
    std::int64_t split_by_byte(const std::uint8_t* s, const Group& group, Position most,
                               std::vector<Group>& found, ByteKey* keys) noexcept {
        const ByteBounds starts = order_by_byte(s, group);
        std::int64_t unsorted = 0;
        for (std::size_t b = 0; b < byte_buckets; ++b) {
            const Group part{starts[b], starts[b + 1], group.depth + 1};
            if (part.size() == 0) {
                continue;
            }
            if (part.size() == 1 || part.depth >= byte_depth) {
                unsorted += settle(part.first, part.end);
            } else if (part.size() > most) {
                unsorted += split_by_byte(s, part, most, found, keys);
            } else {
                try {
                    found.push_back(part);
                } catch (const std::bad_alloc&) {
                    unsorted += sort_by_bytes(s, part.first, part.end, part.depth, keys);
                }
            }
        }
        return unsorted;
    }

    // The passes from offset h on; nothing when the doubling may give way
    // and does (see too_repetitive).
    std::optional<SortResult> refine(Position h) noexcept {
        for (; !all_sorted(); h *= 2) {
            if (may_give_up_ && h >= give_up_offset && too_repetitive(unsorted_late)) {
                return std::nullopt;
            }
            unsorted_.store(0, std::memory_order_relaxed);
            if (!pass_over_pieces([&](Position lo, Position hi) { return order_groups(lo, hi, h); }) ||
                !pass_over_pieces([&](Position lo, Position hi) { return number_groups(lo, hi); })) {
                return SortResult::stopped;
            }
        }
        // Every group number is now the suffix's own slot.
        in_parts(run_, m_, [&](Position lo, Position hi) {
            for (Position p = lo; p < hi; ++p) {
                if (p + ahead < hi) {
                    __builtin_prefetch(sa_ + group_[p + ahead], 1);
                }
                sa_[group_[p]] = p;
            }
        });
        sa_[0] = m_;
        return run_.seen() ? SortResult::stopped : SortResult::sorted;
    }

    // The group number of position q; the empty suffix is group 0.
    Position group(Position q) const noexcept { return q == m_ ? 0 : group_[q]; }

    // Calls each(p, name) for every position p in increasing order, split
    // between threads by ranges of names: each thread reads the whole text
    // and takes the positions of its own names, whose counters then are its
    // own, and which it places in the serial order.
    template <class Each>
    void by_names(Position k, const Each& each) noexcept {
        const unsigned parts = m_ >= parallel_part_min ? run_.parts() : 1;
        run_parts(parts, [&](unsigned part) {
            Position first = 0;
            Position end = 0;
            part_range(k, part, parts, first, end);
            stretches([&] { return !run_.stop_requested(); }, 0, m_, [&](Position lo, Position hi) {
                for (Position p = lo; p < hi; ++p) {
                    const Position name = group_[p];
                    if (name >= first && name < end) {
                        each(p, name);
                    }
                }
            });
        });
        run_.go_on();
    }

    void bucket_by_first_name(Position k, Position* counts) noexcept {
        fill(run_, counts, 0, k + 1, 0);
        by_names(k, [&](Position, Position name) { ++counts[name + 1]; });
        ascending(run_, 0, k, [&](Position lo, Position hi) {
            for (Position c = lo; c < hi; ++c) {
                counts[c + 1] += counts[c];
            }
        });
        // Bucket c takes slots counts[c] + 1 .. counts[c + 1]; slot 0 is the
        // empty suffix's, a sorted group of its own.
        by_names(k, [&](Position p, Position name) { sa_[1 + counts[name]++] = p; });
        sa_[0] = -1;
        Position first = 1;
        ascending(run_, 0, k, [&](Position lo, Position hi) {
            for (Position c = lo; c < hi; ++c) {
                if (counts[c] == first) {
                    sa_[first] = -1;
                }
                first = counts[c] + 1;
            }
        });
        in_parts(run_, m_, [&](Position lo, Position hi) {
            for (Position p = lo; p < hi; ++p) {
                group_[p] = counts[group_[p]];
            }
        });
    }

    // Piece ends near equal shares of the slots, each where a group starts:
    // a sorted slot, or the one after the last slot of an unsorted group.
    // Sorted runs are not yet joined here: every sorted slot is a run.
    void split_into_pieces() noexcept {
        parts_ = m_ + 1 >= parallel_part_min ? run_.parts() : 1;
        pieces_ = parts_ == 1 ? 1 : parts_ * pieces_per_part;
        for (unsigned piece = 0; piece < pieces_; ++piece) {
            Position at = 0;
            Position unused = 0;
            part_range(m_ + 1, piece, pieces_, at, unused);
            const Position v = sa_[at];
            ends_[piece] = v < 0 ? at : group_[v] + 1;
        }
        ends_[pieces_] = m_ + 1;
    }

    // Whether piece `piece` is one sorted run, or empty.
    bool piece_sorted(unsigned piece) const noexcept {
        const Position lo = ends_[piece];
        const Position hi = ends_[piece + 1];
        return lo >= hi || sa_[lo] == lo - hi;
    }

    bool all_sorted() const noexcept {
        for (unsigned piece = 0; piece < pieces_; ++piece) {
            if (!piece_sorted(piece)) {
                return false;
            }
        }
        return true;
    }

    // Runs half(lo, hi) on every piece that is not one sorted run, the
    // pieces handed out to threads as they become free; half returns false
    // when it saw the stop flag.
    template <class Half>
    bool pass_over_pieces(const Half& half) noexcept {
        std::array<unsigned, max_pieces> open{};
        unsigned count = 0;
        for (unsigned piece = 0; piece < pieces_; ++piece) {
            if (!piece_sorted(piece)) {
                open[count++] = piece;
            }
        }
        std::atomic<unsigned> next{0};
        run_parts(std::min(parts_, count), [&](unsigned) {
            for (unsigned i = next.fetch_add(1, std::memory_order_relaxed); i < count;
                 i = next.fetch_add(1, std::memory_order_relaxed)) {
                if (!half(ends_[open[i]], ends_[open[i] + 1])) {
                    return;
                }
            }
        });
        return run_.go_on();
    }

    // Calls body(first, end) for every group not yet sorted among slots
    // lo .. hi - 1, a piece, and on_run(at, length) for every sorted run;
    // false when it saw the stop flag. Crossing a run counts as a step of
    // work too: before runs are joined there is one per sorted suffix.
    template <class Group, class Run>
    bool each_group(Position lo, Position hi, const Group& body, const Run& on_run) noexcept {
        Position work = 0;
        for (Position i = lo; i < hi;) {
            const Position v = sa_[i];
            Position next = 0;
            if (v < 0) {
                on_run(i, -v);
                next = i - v;
                ++work;
            } else {
                next = group_[v] + 1;
                body(i, next);
                work += next - i;
            }
            if (work >= refine_check_stride) {
                work = 0;
                if (run_.stop_requested()) {
                    return false;
                }
            }
            i = next;
        }
        return true;
    }

    // Orders slots first .. end - 1 of every group by the group of the
    // position h further on, and marks every slot whose key differs from
    // the one before it.
    bool order_groups(Position lo, Position hi, Position h) noexcept {
        const auto key = [&](Position p) { return group(p + h); };
        // Key and position side by side, the key in the high half.
        std::array<std::uint64_t, buffered_keys> keyed;
        const auto mark_splits = [&](Position first, Position end) {
            Position before = key(sa_[first]);
            for (Position j = first + 1; j < end; ++j) {
                const Position here = key(sa_[j]);
                if (here != before) {
                    sa_[j] |= starts_group;
                }
                before = here;
            }
        };
        return each_group(
            lo, hi,
            [&](Position first, Position end) {
                const Position size = end - first;
                if (size > buffered_keys) {
                    std::sort(sa_ + first, sa_ + end,
                              [&](Position a, Position b) { return key(a) < key(b); });
                    mark_splits(first, end);
                    return;
                }
                for (Position j = 0; j < size; ++j) {
                    if (j + ahead < size) {
                        __builtin_prefetch(group_ + sa_[first + j + ahead] + h);
                    }
                    const Position p = sa_[first + j];
                    keyed[static_cast<std::size_t>(j)] =
                        std::uint64_t{static_cast<std::uint32_t>(key(p))} << 32 |
                        static_cast<std::uint32_t>(p);
                }
                std::sort(keyed.begin(), keyed.begin() + size);
                std::uint64_t before = keyed[0] >> 32;
                sa_[first] = static_cast<Position>(keyed[0] & 0xffffffffU);
                for (Position j = 1; j < size; ++j) {
                    const std::uint64_t v = keyed[static_cast<std::size_t>(j)];
                    const auto p = static_cast<Position>(v & 0xffffffffU);
                    sa_[first + j] = (v >> 32) != before ? p | starts_group : p;
                    before = v >> 32;
                }
            },
            [](Position, Position) {});
    }

    // Gives every group marked by order_groups its number, makes a group of
    // one slot a sorted run, and joins the sorted runs met on the way into
    // one marker each.
    bool number_groups(Position lo, Position hi) noexcept {
        Position run_start = lo;
        Position run_length = 0;
        const auto close_run = [&] {
            if (run_length > 0) {
                sa_[run_start] = -run_length;
                run_length = 0;
            }
        };
        std::int64_t unsorted = 0;
        const bool finished = each_group(
            lo, hi,
            [&](Position first, Position end) {
                close_run();
                for (Position from = first; from < end;) {
                    Position to = from + 1;
                    while (to < end && (sa_[to] & starts_group) == 0) {
                        ++to;
                    }
                    if (to == end) {
                        // The last part keeps the group's number.
                        sa_[from] &= ~starts_group;
                    } else {
                        for (Position j = from; j < to; ++j) {
                            if (j + ahead < to) {
                                __builtin_prefetch(group_ + (sa_[j + ahead] & ~starts_group), 1);
                            }
                            const Position p = sa_[j] & ~starts_group;
                            sa_[j] = p;
                            group_[p] = to - 1;
                        }
                    }
                    if (to - from == 1) {
                        sa_[from] = -1;
                    } else {
                        unsorted += to - from;
                    }
                    from = to;
                }
            },
            [&](Position at, Position length) {
                if (run_length == 0) {
                    run_start = at;
                }
                run_length += length;
            });
        close_run();
        unsorted_.fetch_add(unsorted, std::memory_order_relaxed);
        return finished;
    }

    SortRun& run_;
    Position* group_;
    Position m_;
    Position* sa_;
    unsigned parts_ = 1;
    static constexpr unsigned max_pieces = (max_helpers + 1) * pieces_per_part;
    unsigned pieces_ = 1;
    std::array<Position, max_pieces + 1> ends_{};
    // Slots in unsorted groups after the last step, summed over the threads.
    std::atomic<std::int64_t> unsorted_{0};
    bool may_give_up_ = false;
};

// Sorts the suffixes of a reduced text s[0 .. m) of k < m names into
// sa[0 .. m], with its bucket tables in room[0 .. room_size) when they fit.
// room lies between the reduced level's array and its text, and deeper
// levels never touch it. s is lost. Only the pointers are allocated when
// even they do not fit, which needs k > room_size = m_above - 2 m: LMS
// positions nearly as dense as they can be and nearly all of their
// substrings distinct. Each such table holds k + 1 <= m slots, and the m of
// all levels together stay below n / 2 + n / 4 + ... < n: less than the
// index, and on the corpus and large inputs never needed.
SortResult sort_reduced(SortRun& run, Position* s, Position m, Position k, Position* sa,
                        Position* room, Position room_size) noexcept {
    std::array<Position, 2 * stack_names + 1> on_stack;
    std::unique_ptr<Position[]> own;
    const auto table = [&](Position slots) -> Position* {
        if (room_size >= slots) {
            return room;
        }
        if (slots <= static_cast<Position>(on_stack.size())) {
            return on_stack.data();
        }
        own.reset(new (std::nothrow) Position[static_cast<std::size_t>(slots)]);
        return own.get();
    };
    if (few_repeated_names(m, k)) {
        Position* const counts = table(k + 1);
        if (counts == nullptr) {
            return SortResult::out_of_memory;
        }
        return GroupDoubling(run, s, m, sa).sort_names(k, counts);
    }
    Buckets buckets{nullptr, room};
    if (room_size >= 2 * k + 1) {
        buckets = {room, room + k + 1};
    } else if (k <= stack_names) {
        buckets = {on_stack.data(), on_stack.data() + k + 1};
    } else if (room_size < k) {
        buckets.ptr = table(k);
        if (buckets.ptr == nullptr) {
            return SortResult::out_of_memory;
        }
    }
    return sort_level<Position>(run, s, m, k, sa, buckets);
}

// Sorts the suffixes of s[0 .. m) (names below k) into sa[0 .. m], the empty
// suffix first, in place: sa holds everything this level and the levels
// below it keep, except for the bucket tables (see sort_reduced).
//
// With m1 LMS positions, never adjacent and neither 0 nor m - 1, 2 m1 < m.
// The next level's text, the names of the LMS substrings, goes to the top
// of SA, SA[m - m1 .. m); that level sorts into sa[0 .. m1], and the room
// between, SA[m1 .. m - m1), holds its bucket tables.
template <class Char>
SortResult sort_level(SortRun& run, const Char* s, Position m, Position k, Position* sa,
                      const Buckets& buckets) noexcept {
    sa[0] = m;
    if (m == 0) {
        return SortResult::sorted;
    }
    Position* const SA = sa + 1;
    if (buckets.bounds != nullptr) {
        count_buckets(run, s, m, k, buckets.bounds);
    }
    if constexpr (sizeof(Char) == 1) {
        if (m >= parallel_pass_min && run.team() != nullptr) {
            find_type_ends(run, s, m, buckets.bounds, *run.team());
        }
    }
    if (run.seen()) {
        return SortResult::stopped;
    }

    const Position m1 = sort_lms_substrings(run, s, m, k, SA, buckets);
    if (run.seen()) {
        return SortResult::stopped;
    }
    const Position names = name_lms_substrings(run, s, m, m1, SA);
    if (run.seen()) {
        return SortResult::stopped;
    }
    // With every name distinct the substring order already is the order of
    // the LMS suffixes, and SA[0 .. m1) stays as it is.
    if (names < m1) {
        // The names, in text order in SA[m1 .. m), move up to the top; what
        // else is left below them lies in the room.
        gather_entries<true>(run, SA, m1, m, [](Position name) { return name >= 0; });
        if (run.seen()) {
            return SortResult::stopped;
        }
        const SortResult reduced =
            sort_reduced(run, SA + m - m1, m1, names, sa, SA + m1, m - 2 * m1);
        if (reduced != SortResult::sorted) {
            return reduced;
        }

        // SA[0 .. m1) now ranks suffixes of the reduced text; turn each into
        // the LMS position it stands for, listed over the reduced text (the
        // extra branch-free write lands in the room).
        Position* const lms = SA + m - m1;
        collect_lms_ascending(run, s, m, SA + m);
        in_parts(run, m1, [&](Position lo, Position hi) {
            for (Position i = lo; i < hi; ++i) {
                SA[i] = lms[SA[i]];
            }
        });
        if (run.seen()) {
            return SortResult::stopped;
        }
    }

    induce_all(run, s, m, k, m1, SA, buckets);
    sa[0] = m;
    return run.seen() ? SortResult::stopped : SortResult::sorted;
}

// Old sizes whose threaded sorts go by prefix doubling over the bytes: on
// them the doubling's passes shared between threads beat the induce passes,
// which stay largely sequential. Below the range starting threads costs
// more than it saves; above it the scratch array would outweigh the index.
constexpr std::size_t doubling_from = std::size_t{1} << 20;
constexpr std::size_t doubling_until = std::size_t{32} << 20;
constexpr std::size_t two_stage_from = std::size_t{256} << 10;
// On one thread, the two-stage sort goes first from this size on: there the
// induced sort's many more scattered reads miss the caches, and the two
// stages sorted every large file measured faster (a 55 MB executable 1.43 s
// against 2.0, a 179 MB library 5.4 against 7.1, 64 MiB of random bytes 1.5
// against 3.4). Below, the induced sort was the faster on some (a 5 MB
// script 0.10 s against 0.13). The cost elsewhere: where long repeats make
// it give up, 13-22% of the induced sort's time is lost, and on text of a
// few byte values it is slower (48 MiB of 4 values: 2.6 s against 2.2).
constexpr std::size_t one_thread_two_stage_from = std::size_t{32} << 20;

}  // namespace

std::size_t suffix_index_scratch_slots(std::size_t size, unsigned threads) noexcept {
    return threads > 1 && size >= doubling_from && size <= doubling_until ? size + 1 : 0;
}

bool bytes_look_random(std::span<const std::uint8_t> old) noexcept {
    constexpr std::size_t samples = std::size_t{1} << 16;
    std::array<std::uint32_t, byte_values> counts{};
    const std::size_t step = std::max<std::size_t>(1, old.size() / samples);
    std::size_t sampled = 0;
    for (std::size_t i = 0; i < old.size(); i += step) {
        ++counts[old[i]];
        ++sampled;
    }
    double bits = 0;
    for (const std::uint32_t count : counts) {
        if (count > 0) {
            const double share = static_cast<double>(count) / static_cast<double>(sampled);
            bits -= share * std::log2(share);
        }
    }
    return bits >= 7.9;
}

SortResult build_suffix_index_by_induction(std::span<Position> index,
                                           std::span<const std::uint8_t> old,
                                           const std::atomic<bool>& stop, unsigned threads,
                                           std::span<Position> scratch) noexcept {
    const auto size = static_cast<Position>(old.size());
    // The passes read and write the index at random.
    advise_huge_pages(index.data(), index.size_bytes());
    const std::size_t wanted = suffix_index_scratch_slots(old.size(), threads);
    if (wanted > 0 && scratch.size() >= wanted) {
        advise_huge_pages(scratch.data(), scratch.size_bytes());
        SortRun run(stop, std::min(threads, max_helpers + 1), nullptr, nullptr);
        const std::optional<SortResult> sorted =
            GroupDoubling(run, scratch.data(), size, index.data()).sort_bytes(old.data());
        if (sorted) {
            return *sorted;
        }
    }
    // Level 0 sorts the bytes into all of index with its 256 buckets on the
    // stack; the levels below work inside index (see sort_level). Recursion
    // is at most 31 levels deep, as m at least halves from each to the next.
    std::array<Position, byte_values + 1> bounds{};
    std::array<Position, byte_values> ptr{};
    // Helpers only pay on inputs large enough for parallel passes.
    const auto at_least = [&](Position slots) {
        return threads > 1 && old.size() >= static_cast<std::size_t>(slots);
    };
    const unsigned parts = at_least(parallel_part_min) ? std::min(threads, max_helpers + 1) : 1;
    StepRing ring(at_least(parallel_pass_min) ? threads - 1 : 0);
    PassTeam team(at_least(parallel_pass_min) ? threads : 1);
    SortRun run(stop, parts, ring.usable() ? &ring : nullptr, team.usable() ? &team : nullptr);
    return sort_level<std::uint8_t>(run, old.data(), size, byte_values, index.data(),
                                    {bounds.data(), ptr.data()});
}

SortResult build_suffix_index(std::span<Position> index, std::span<const std::uint8_t> old,
                              const std::atomic<bool>& stop, unsigned threads,
                              std::span<Position> scratch) noexcept {
    // On several threads the two-stage sort is the fastest, its buckets
    // sorted and its text classified in parts at once, except where long
    // repeats exhaust its budget. On one it is only from
    // one_thread_two_stage_from on, and below 256 KiB both take a few
    // milliseconds. Threads given the scratch for prefix doubling over the
    // bytes use it for bytes that look random: on 8 threads it sorted 8 MiB
    // of random bytes a quarter faster, but the corpus files half as fast.
    const std::size_t doubling_slots = suffix_index_scratch_slots(old.size(), threads);
    const bool doubling =
        doubling_slots > 0 && scratch.size() >= doubling_slots && bytes_look_random(old);
    const std::size_t two_stage_min = threads > 1 ? two_stage_from : one_thread_two_stage_from;
    if (!doubling && old.size() >= two_stage_min) {
        advise_huge_pages(index.data(), index.size_bytes());
        if (const std::optional<SortResult> sorted =
                sort_in_two_stages(index, old, stop, threads, two_stage_budget(old.size()))) {
            return *sorted;
        }
    }
    return build_suffix_index_by_induction(index, old, stop, threads, scratch);
}

}  // namespace bindelta
