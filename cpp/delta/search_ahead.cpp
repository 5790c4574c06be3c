#include "delta/search_ahead.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <thread>

namespace bindelta {

namespace {

// Logs per thread: the stretches being followed, and those followed and not
// yet read, so that the workers can keep ahead of the scan.
constexpr std::size_t logs_per_thread = 2;
// Positions the scan has left at least in a stretch for a worker to share.
constexpr Position shortest_share = 64;
// Positions the scan moves on before it tells the workers where it is.
constexpr Position publish_every = 64;
// Rounds of spinning for the next wake-up before sleeping.
constexpr int spin_rounds = 2000;

void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct SearchAhead::Follower final : public MatchFinder {
    enum class Stop { none, stretch_done, closed, passed };

    Follower(const SearchAhead& owner, std::span<const Position> index, bool interleaving) noexcept
        : ahead(owner),
          finder(index, owner.old_, owner.new_bytes_, interleaving),
          phase(owner.old_, owner.new_bytes_) {}

    // Logs each search of the path; gives up (and says why) where the path
    // leaves the stretch, the workers pause or the scan has passed it.
    [[nodiscard]] Match find(std::span<const std::uint8_t> tail) const noexcept override {
        const auto at = static_cast<Position>(tail.data() - ahead.new_bytes_.data());
        if (at >= until) {
            stop = Stop::stretch_done;
            return Match::given_up();
        }
        if (!ahead.open()) {
            stop = Stop::closed;
            return Match::given_up();
        }
        if (ahead.scan_at_.load(std::memory_order_relaxed) > at) {
            stop = Stop::passed;
            return Match::given_up();
        }
        if (at == last_at) {
            return last;  // a path that begins with a match of length 0
        }
        const Match match = finder.find(tail);
        if (match.was_given_up()) {
            stop = Stop::closed;
            return match;
        }
        const Position count = log->count.load(std::memory_order_relaxed);
        log->entries[static_cast<std::size_t>(count)] = Logged{at, match};
        log->count.store(count + 1, std::memory_order_release);
        long_compares.store(finder.long_compare_bytes(), std::memory_order_relaxed);
        last_at = at;
        last = match;
        return match;
    }

    const SearchAhead& ahead;
    BatchFinder finder;
    SearchPhase phase;
    // The stretch followed (-1: none), its log, and where its path ends.
    Position stretch = -1;
    Log* log = nullptr;
    Position until = 0;
    // Where the path begins: at the stretch's start, or midway to its end
    // when it takes over from the scan.
    Position from = 0;
    // Whether the path's first search, at `from`, is made, and
    // whether a search phase is in progress.
    bool started = false;
    bool searching = false;
    mutable Stop stop = Stop::none;
    mutable Position last_at = -1;
    mutable Match last{};
    alignas(64) mutable std::atomic<std::uint64_t> long_compares{0};
};

SearchAhead::SearchAhead(std::span<const Position> index, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> new_bytes, unsigned threads,
                         bool interleaving, Position stretch_len, sort_threads::Team* team)
    : old_(old),
      new_bytes_(new_bytes),
      stretch_len_(std::max(stretch_len, Position{1})),
      overrun_(std::max(stretch_len_ / 32, Position{1})),
      own_(index, old, new_bytes, interleaving) {
    const unsigned wanted = std::max(threads, 1U);
    if (wanted > 1) {
        const auto stretches = static_cast<std::size_t>(
            (static_cast<Position>(new_bytes.size()) + stretch_len_ - 1) / stretch_len_);
        // Two more than the workers can be ahead by: the scan reads the
        // stretch it is in and the one before.
        log_count_ = std::min(logs_per_thread * wanted + 2, stretches + 2);
        logs_ = std::make_unique<Log[]>(log_count_);
        // A path searches each position at most once.
        const auto capacity =
            std::min(static_cast<std::size_t>(stretch_len_ + overrun_), new_bytes.size());
        log_entries_ = std::make_unique_for_overwrite<Logged[]>(capacity * log_count_);
        for (std::size_t i = 0; i < log_count_; ++i) {
            logs_[i].entries = log_entries_.get() + i * capacity;
        }
        cursors_.resize(log_count_);
    }
    followers_.reserve(wanted - 1);
    for (unsigned i = 1; i < wanted; ++i) {
        followers_.push_back(std::make_unique<Follower>(*this, index, interleaving));
        followers_.back()->finder.give_up_at(&closing_);
    }
    if (wanted <= 1) {
        return;
    }
    if (team == nullptr || team->busy()) {
        team = &own_team_.emplace(wanted - 1);
    }
    // Fewer helpers than wanted give the same answers, later.
    worker_count_ = std::min(team->reserve(wanted - 1), wanted - 1);
    if (worker_count_ > 0) {
        team_ = team;
        team_job_ = [this](unsigned k) { work(*followers_[k - 1]); };
        team_->launch(worker_count_ + 1, team_job_);
    }
}

SearchAhead::~SearchAhead() {
    pause();
    quitting_.store(true, std::memory_order_relaxed);
    wake_count_.fetch_add(1, std::memory_order_release);
    wake_count_.notify_all();
    if (team_ != nullptr) {
        team_->finish();
    }
}

Match SearchAhead::find(std::span<const std::uint8_t> tail) const noexcept {
    if (worker_count_ == 0) {
        return own_.find(tail);
    }
    const auto probe = static_cast<Position>(tail.data() - new_bytes_.data());
    if (!open()) {
        resume();
    }
    const Position stretch = probe / stretch_len_;
    if (stretch != scan_stretch_) {
        // A log has come free: wake the workers that found none.
        scan_stretch_ = stretch;
        published_at_ = probe;
        scan_at_.store(probe, std::memory_order_release);
        wake_count_.fetch_add(1, std::memory_order_release);
        wake_count_.notify_all();
    } else if (probe - published_at_ >= publish_every) {
        // Every worker reads it before each search: a store at every probe
        // would take the cache line from all of them each time.
        published_at_ = probe;
        scan_at_.store(probe, std::memory_order_release);
    }
    // The path through the stretch before may run on into this one.
    for (const Position logged : {stretch - 1, stretch}) {
        if (logged < 0) {
            continue;
        }
        if (const std::optional<Match> match = look_up(logged, probe)) {
            return *match;
        }
    }
    return own_.find(tail);
}

// The logged answer for `probe` in the stretch's log, if there is one. The
// scan does not wait for a search in progress: it makes it itself, passes
// the worker, and the worker takes the second half of what is left of the
// stretch over.
std::optional<Match> SearchAhead::look_up(Position stretch, Position probe) const noexcept {
    const std::size_t slot = static_cast<std::size_t>(stretch) % log_count_;
    const Log& log = logs_[slot];
    Cursor& cursor = cursors_[slot];
    if (cursor.stretch != stretch) {
        // Once it holds the stretch, the log keeps it while the scan can ask.
        if (log.stretch.load(std::memory_order_acquire) != stretch) {
            return std::nullopt;
        }
        cursor = Cursor{stretch};
    }
    for (;;) {
        while (cursor.next < cursor.known &&
               log.entries[static_cast<std::size_t>(cursor.next)].at < probe) {
            ++cursor.next;
        }
        if (cursor.next < cursor.known) {
            const Logged& entry = log.entries[static_cast<std::size_t>(cursor.next)];
            return entry.at == probe ? std::optional<Match>(entry.match) : std::nullopt;
        }
        if (cursor.complete) {
            return std::nullopt;
        }
        // The worker writes these as it goes: read them only when what was
        // read before is used up. A log its worker has let go is complete.
        const bool complete = !log.busy.load(std::memory_order_acquire);
        const Position count = log.count.load(std::memory_order_acquire);
        cursor.complete = complete;
        if (count == cursor.known) {
            return std::nullopt;
        }
        cursor.known = count;
    }
}

// Where a path that takes over part of a stretch from the scan begins:
// halfway between the scan and the stretch's end, so that the two share
// what is left; -1 when too little is left to share.
Position SearchAhead::midway(Position scan_at, Position stretch) const noexcept {
    const Position end =
        std::min(static_cast<Position>(new_bytes_.size()), (stretch + 1) * stretch_len_);
    return end - scan_at >= shortest_share ? scan_at + (end - scan_at) / 2 : -1;
}

// Takes the first stretch no worker has taken, the scan's own or one past
// it, as long as its log is free; false when there is none.
bool SearchAhead::claim(Follower& follower) const noexcept {
    const auto new_len = static_cast<Position>(new_bytes_.size());
    const auto window = static_cast<Position>(log_count_) - 1;
    Position stretch = next_stretch_.load(std::memory_order_relaxed);
    Position scan_at = 0;
    for (;;) {
        scan_at = scan_at_.load(std::memory_order_acquire);
        const Position scan_stretch = scan_at / stretch_len_;
        const Position wanted = std::max(stretch, scan_stretch);
        if (wanted >= scan_stretch + window ||
            wanted >= (new_len + stretch_len_ - 1) / stretch_len_) {
            return false;
        }
        if (next_stretch_.compare_exchange_weak(stretch, wanted + 1, std::memory_order_relaxed)) {
            stretch = wanted;
            break;
        }
    }
    // The log's last stretch lies behind the scan, so its worker gives its
    // path up at its next search, or has. While this worker waits the scan
    // may move on far enough that another claims a stretch of the same log:
    // the log is taken in one step, or both would write into it, past its
    // end.
    Log& log = log_of(stretch);
    for (bool busy = false;
         !log.busy.compare_exchange_weak(busy, true, std::memory_order_acquire,
                                         std::memory_order_relaxed);
         busy = false) {
        if (!open()) {
            return false;  // the stretch is left to the scan
        }
        std::this_thread::yield();
    }
    log.count.store(0, std::memory_order_relaxed);
    log.stretch.store(stretch, std::memory_order_release);
    follower.stretch = stretch;
    follower.log = &log;
    follower.until = std::min(new_len, (stretch + 1) * stretch_len_ + overrun_);
    follower.from = stretch * stretch_len_;
    if (follower.from < scan_at) {
        follower.from = midway(scan_at, stretch);
        if (follower.from < 0) {
            release(follower);
            return false;
        }
    }
    follower.started = false;
    follower.searching = false;
    follower.last_at = -1;
    return true;
}

void SearchAhead::release(Follower& follower) const noexcept {
    follower.log->busy.store(false, std::memory_order_release);
    follower.log = nullptr;
    follower.stretch = -1;
}

// Follows the scan's searches through stretch after stretch; returns when the
// workers pause (the path kept, to go on) or no stretch is left to take.
void SearchAhead::follow_stretches(Follower& follower) const noexcept {
    using Stop = Follower::Stop;
    for (;;) {
        if (follower.stretch < 0 && !claim(follower)) {
            return;
        }
        follower.stop = Stop::none;
        if (!follower.started) {
            const Position from = follower.from;
            const Match match = follower.find(new_bytes_.subspan(static_cast<std::size_t>(from)));
            if (!match.was_given_up()) {
                // The guess: a record opened for this match.
                follower.phase.start_after(from, match);
                follower.started = true;
            }
        }
        while (follower.stop == Stop::none) {
            if (!follower.searching) {
                follower.phase.begin();
                follower.searching = true;
            }
            std::size_t spent = 0;
            if (follower.phase.search(follower, std::numeric_limits<std::size_t>::max(), spent) ==
                SearchPhase::Outcome::given_up) {
                break;
            }
            follower.searching = false;
            if (follower.phase.probe() >= follower.phase.new_len()) {
                follower.stop = Stop::stretch_done;
            } else if (follower.phase.opens_record()) {
                follower.phase.carry_match();
            }
        }
        if (follower.stop == Stop::closed) {
            return;
        }
        if (follower.stop == Stop::passed) {
            // The scan caught up: rather than leave it the rest of the
            // stretch, take over the half further on.
            follower.from =
                midway(scan_at_.load(std::memory_order_relaxed), follower.stretch);
            if (follower.from >= 0) {
                follower.started = false;
                follower.searching = false;
                continue;
            }
        }
        release(follower);
    }
}

void SearchAhead::work(Follower& follower) noexcept {
    std::uint32_t seen = ~wake_count_.load(std::memory_order_relaxed);
    for (;;) {
        for (int round = 0; round < spin_rounds &&
                            wake_count_.load(std::memory_order_acquire) == seen;
             ++round) {
            pause_briefly();
        }
        wake_count_.wait(seen, std::memory_order_acquire);
        seen = wake_count_.load(std::memory_order_acquire);
        if (quitting_.load(std::memory_order_relaxed)) {
            return;
        }
        std::uint32_t gate = gate_.load(std::memory_order_relaxed);
        bool entered = false;
        while ((gate & open_gate) != 0 && !entered) {
            entered = gate_.compare_exchange_weak(gate, gate + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
        }
        if (!entered) {
            continue;
        }
        follow_stretches(follower);
        gate_.fetch_sub(1, std::memory_order_release);
    }
}

void SearchAhead::pause() const noexcept {
    if (worker_count_ == 0) {
        return;
    }
    closing_.stop.store(true, std::memory_order_relaxed);
    gate_.fetch_and(~open_gate, std::memory_order_relaxed);
    for (int round = 0; gate_.load(std::memory_order_acquire) != 0; ++round) {
        if (round < spin_rounds) {
            pause_briefly();
        } else {
            std::this_thread::yield();
        }
    }
}

void SearchAhead::resume() const noexcept {
    closing_.stop.store(false, std::memory_order_relaxed);
    gate_.store(open_gate, std::memory_order_release);
    wake_count_.fetch_add(1, std::memory_order_release);
    wake_count_.notify_all();
}

std::uint64_t SearchAhead::long_compare_bytes() const noexcept {
    std::uint64_t total = own_.long_compare_bytes();
    for (const std::unique_ptr<Follower>& follower : followers_) {
        total += follower->long_compares.load(std::memory_order_relaxed);
    }
    return total;
}

void SearchAhead::use_guide(std::span<const Position> guide) noexcept {
    pause();
    own_.use_guide(guide);
    for (const std::unique_ptr<Follower>& follower : followers_) {
        follower->finder.use_guide(guide);
    }
}

void SearchAhead::use_leading_pairs(const LeadingPairs* pairs) noexcept {
    pause();
    own_.use_leading_pairs(pairs);
    for (const std::unique_ptr<Follower>& follower : followers_) {
        follower->finder.use_leading_pairs(pairs);
    }
}

void SearchAhead::use_top(const BisectionTop* top) noexcept {
    pause();
    own_.use_top(top);
    for (const std::unique_ptr<Follower>& follower : followers_) {
        follower->finder.use_top(top);
    }
}

void SearchAhead::give_up_at(const SearchCutoff* cutoff) noexcept {
    own_.give_up_at(cutoff);
}

}  // namespace bindelta
