#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "delta/leading_pairs.hpp"
#include "delta/match_search.hpp"
#include "delta/match_search_batch.hpp"
#include "delta/match_search_top.hpp"
#include "delta/position.hpp"
#include "delta/scan.hpp"
#include "delta/search_guide.hpp"
#include "delta/sort_threads.hpp"

namespace bindelta {

// A finder that answers exactly as GuideFinder does, with most searches made
// ahead on worker threads. A search depends on nothing but its position, and
// which positions the scan searches depends only on where an iteration
// begins and on the carried shift (see SearchPhase). So the new bytes are cut
// into stretches, and a worker follows the scan's searches through a
// stretch from a guessed state: as if a record had just been opened for the
// match at the stretch's first byte. Such a path soon runs into the scan's
// own (they meet where the same match ends), and from there on it searches
// exactly the positions the scan will ask for. The scan looks each position
// up in the stretches' logs and searches itself what it does not find there,
// so the answers are the same however the paths run. A worker follows its
// stretch a little past its end, so that the scan finds its way into the
// next stretch's path there; one the scan catches up with starts a new path
// halfway to the stretch's end, and the scan's own stretch is taken the same
// way. find() must be called from one thread at a
// time; the tails must be those of new_bytes.
class SearchAhead final : public MatchFinder {
public:
    // New bytes per stretch, unless a test asks for fewer.
    static constexpr Position default_stretch_len = Position{1} << 14;

    // Starts threads - 1 workers, or as many as the system grants: on the
    // helpers of `team` when one is given and free, which then run nothing
    // else until the finder is gone, else on a team of its own. With
    // interleaving each thread's searches of consecutive positions run side
    // by side (see BatchFinder). May throw std::bad_alloc.
    SearchAhead(std::span<const Position> index, std::span<const std::uint8_t> old,
                std::span<const std::uint8_t> new_bytes, unsigned threads, bool interleaving,
                Position stretch_len = default_stretch_len, sort_threads::Team* team = nullptr);
    SearchAhead(const SearchAhead&) = delete;
    SearchAhead& operator=(const SearchAhead&) = delete;
    ~SearchAhead();

    [[nodiscard]] Match find(std::span<const std::uint8_t> tail) const noexcept override;

    // Stops the workers: once this returns none reads anything until the
    // next find(). Call it before the index, the old or new bytes, the
    // guide or the leading pairs go away. Their paths go on from where they
    // stopped.
    void pause() const noexcept;

    // As GuideFinder's, for all threads together; those that change a
    // finder pause the workers first.
    [[nodiscard]] std::uint64_t long_compare_bytes() const noexcept;
    void use_guide(std::span<const Position> guide) noexcept;
    void use_leading_pairs(const LeadingPairs* pairs) noexcept;
    void use_top(const BisectionTop* top) noexcept;
    // The caller's own searches are given up at `cutoff`; a worker's when
    // the workers pause.
    void give_up_at(const SearchCutoff* cutoff) noexcept;
    [[nodiscard]] bool has_guide() const noexcept { return own_.has_guide(); }
    [[nodiscard]] unsigned threads() const noexcept {
        return worker_count_ + 1;
    }

private:
    struct Logged {
        Position at;
        Match match;
    };
    // The searches one worker made along its path through one stretch, in
    // increasing order of position.
    struct Log {
        // Written once per stretch; the scan reads it once per stretch.
        alignas(64) std::atomic<Position> stretch{-1};
        Logged* entries = nullptr;  // in log_entries_
        // Written with every search.
        alignas(64) std::atomic<Position> count{0};
        // Its worker may still write to it.
        std::atomic<bool> busy{false};
    };
    // A worker and where it is.
    struct Follower;
    // Where the scan last read each log, and what it read of its count.
    struct Cursor {
        Position stretch = -1;
        Position next = 0;
        Position known = 0;
        bool complete = false;
    };

    void work(Follower& follower) noexcept;
    void follow_stretches(Follower& follower) const noexcept;
    bool claim(Follower& follower) const noexcept;
    void release(Follower& follower) const noexcept;
    Position midway(Position scan_at, Position stretch) const noexcept;
    std::optional<Match> look_up(Position stretch, Position probe) const noexcept;
    void resume() const noexcept;
    [[nodiscard]] bool open() const noexcept {
        return (gate_.load(std::memory_order_relaxed) & open_gate) != 0;
    }
    [[nodiscard]] Log& log_of(Position stretch) const noexcept {
        return logs_[static_cast<std::size_t>(stretch) % log_count_];
    }

    static constexpr std::uint32_t open_gate = 0x80000000U;

    std::span<const std::uint8_t> old_;
    std::span<const std::uint8_t> new_bytes_;
    Position stretch_len_;
    // A worker's path goes on this far past its stretch.
    Position overrun_;
    BatchFinder own_;
    std::vector<std::unique_ptr<Follower>> followers_;
    // The workers: a team's helpers, the caller's or the finder's own,
    // running team_job_.
    unsigned worker_count_ = 0;
    std::optional<sort_threads::Team> own_team_;
    sort_threads::Team* team_ = nullptr;
    std::function<void(unsigned)> team_job_;

    std::size_t log_count_ = 0;
    std::unique_ptr<Log[]> logs_;
    // The entries of all the logs, in one block: one allocation, and one
    // return to the system, instead of one per log.
    std::unique_ptr<Logged[]> log_entries_;
    mutable std::vector<Cursor> cursors_;  // one per log
    mutable std::atomic<Position> next_stretch_{1};
    // The scan's last position; the scan's reads of a log happen before a
    // later store here, and a log is reused only for stretches this tells
    // are well behind the scan.
    mutable std::atomic<Position> scan_at_{0};
    mutable Position scan_stretch_ = 0;
    mutable Position published_at_ = 0;
    // open_gate | workers inside
    mutable std::atomic<std::uint32_t> gate_{open_gate};
    mutable std::atomic<std::uint32_t> wake_count_{0};
    // Set while the workers pause, so that they give up long searches.
    mutable SearchCutoff closing_;
    std::atomic<bool> quitting_{false};
};

}  // namespace bindelta
