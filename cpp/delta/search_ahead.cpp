#include "delta/search_ahead.hpp"

#include <algorithm>
#include <system_error>

namespace bindelta {

namespace {

// Searches at successive positions before the scan counts as search-heavy
// and a batch opens: shorter stretches are cheaper searched in place than
// the wake-up of the workers.
constexpr Position consecutive_before_batches = 8;
// Long compares per search above which batches do not pay: such searches
// lean on each finder's memory of the compares just before, which a worker
// starting on a chunk lacks.
constexpr std::uint64_t batch_long_compare_limit = 64;
// Batch lengths, per thread: the first batch of a stretch is short in case
// the scan leaves it soon; each batch the scan uses up doubles the next.
constexpr Position first_batch_per_thread = 64;
constexpr Position longest_batch_per_thread = 4096;
// Positions per chunk: consecutive positions keep each thread's compare
// cache useful.
constexpr Position chunk_len = 32;
constexpr std::uint32_t open_gate = 0x80000000U;
// Rounds of spinning for a chunk in progress, or for the next batch,
// before yielding or sleeping.
constexpr int spin_rounds = 2000;

void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

SearchAhead::SearchAhead(std::span<const Position> index, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> new_bytes, unsigned threads,
                         bool interleaving)
    : new_bytes_(new_bytes), interleaved_(index, old), interleaving_(interleaving) {
    const unsigned wanted = std::max(threads, 1U);
    finders_.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i) {
        finders_.emplace_back(index, std::span<const Position>{}, old, new_bytes);
        if (i > 0) {
            finders_.back().give_up_at(&closing_);
        }
    }
    if (wanted > 1) {
        const auto longest = static_cast<std::size_t>(longest_batch_per_thread) * wanted;
        results_.resize(longest);
        const std::size_t chunks = longest / chunk_len + 1;
        chunk_done_ = std::make_unique<std::atomic<std::uint32_t>[]>(chunks);
        for (std::size_t c = 0; c < chunks; ++c) {
            chunk_done_[c].store(0, std::memory_order_relaxed);
        }
    }
    workers_.reserve(wanted - 1);
    for (std::size_t w = 1; w < wanted; ++w) {
        try {
            workers_.emplace_back([this, w] { work(w); });
        } catch (const std::system_error&) {
            break;  // fewer threads: the same answers, later
        }
    }
}

SearchAhead::~SearchAhead() {
    close_batch();
    quitting_.store(true, std::memory_order_relaxed);
    wake_count_.fetch_add(1, std::memory_order_release);
    wake_count_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

Match SearchAhead::find(std::span<const std::uint8_t> tail) const noexcept {
    const auto probe = static_cast<Position>(tail.data() - new_bytes_.data());
    const bool consecutive = probe == last_probe_ + 1;
    last_probe_ = probe;
    scan_at_.store(probe, std::memory_order_relaxed);
    if (probe >= batch_start_ && probe < batch_end_) {
        return take_from_batch(probe);
    }
    const bool used_up = batch_end_ > batch_start_ && probe == batch_end_;
    close_batch();
    const GuideFinder& own = finders_.front();
    if (!consecutive) {
        consecutive_ = 0;
        run_long_compares_ = own.long_compare_bytes();
    }
    ++consecutive_;
    if (workers_.empty() || consecutive_ <= consecutive_before_batches) {
        return own.find(tail);
    }
    if (own.long_compare_bytes() - run_long_compares_ >
        batch_long_compare_limit * static_cast<std::uint64_t>(consecutive_)) {
        // Look again after as many searches more.
        consecutive_ = 0;
        run_long_compares_ = own.long_compare_bytes();
        return own.find(tail);
    }
    const auto thread_count = static_cast<Position>(threads());
    batch_len_ = used_up ? std::min(batch_len_ * 2, longest_batch_per_thread * thread_count)
                         : first_batch_per_thread * thread_count;
    // The batch begins past this position, which is searched here while the
    // workers wake up.
    const auto rest = static_cast<Position>(new_bytes_.size()) - probe - 1;
    if (rest > 0) {
        open_batch(probe + 1, std::min(batch_len_, rest));
    }
    return own.find(tail);
}

// The answer for a position in the open batch when a worker has it ready;
// otherwise the scan searches it itself rather than wait for a worker (which
// the system may not have scheduled) or take a whole chunk on (which the
// scan may leave after a few positions).
Match SearchAhead::take_from_batch(Position probe) const noexcept {
    const Position offset = probe - batch_start_;
    const Position chunk = offset / chunk_len;
    if (chunk_done_[static_cast<std::size_t>(chunk)].load(std::memory_order_acquire) ==
        batch_number_) {
        return results_[static_cast<std::size_t>(offset)];
    }
    return finders_.front().find(new_bytes_.subspan(static_cast<std::size_t>(probe)));
}

// Searches chunk `chunk`; returns false, the chunk left unfinished, when the
// batch closed meanwhile.
bool SearchAhead::search_chunk(const GuideFinder& finder, Position chunk) const noexcept {
    const Position length = batch_end_ - batch_start_;
    const Position from = chunk * chunk_len;
    const Position to = std::min(length, from + chunk_len);
    if (interleaving_) {
        // Side by side first; the searches with long compares, which that
        // leaves unanswered, one by one after.
        if ((gate_.load(std::memory_order_relaxed) & open_gate) == 0) {
            return false;
        }
        interleaved_.search(new_bytes_, static_cast<std::size_t>(batch_start_ + from),
                            std::span(results_).subspan(static_cast<std::size_t>(from),
                                                        static_cast<std::size_t>(to - from)));
    }
    for (Position offset = from; offset < to; ++offset) {
        if (interleaving_ && !results_[static_cast<std::size_t>(offset)].was_given_up()) {
            continue;
        }
        if ((gate_.load(std::memory_order_relaxed) & open_gate) == 0) {
            return false;
        }
        const Match match =
            finder.find(new_bytes_.subspan(static_cast<std::size_t>(batch_start_ + offset)));
        if (match.was_given_up()) {
            return false;
        }
        results_[static_cast<std::size_t>(offset)] = match;
    }
    chunk_done_[static_cast<std::size_t>(chunk)].store(batch_number_, std::memory_order_release);
    return true;
}

void SearchAhead::open_batch(Position start, Position length) const noexcept {
    ++batch_number_;
    batch_start_ = start;
    batch_end_ = start + length;
    chunk_count_ = (length + chunk_len - 1) / chunk_len;
    next_chunk_.store(0, std::memory_order_relaxed);
    closing_.stop.store(false, std::memory_order_relaxed);
    gate_.store(open_gate, std::memory_order_release);
    wake_count_.fetch_add(1, std::memory_order_release);
    wake_count_.notify_all();
}

// Ends the open batch: no worker enters it any more, and those inside leave
// after at most one search each, which they give up if it is long.
void SearchAhead::close_batch() const noexcept {
    if (batch_end_ == batch_start_) {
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
    batch_start_ = 0;
    batch_end_ = 0;
}

void SearchAhead::join_batch(const GuideFinder& finder) const noexcept {
    std::uint32_t gate = gate_.load(std::memory_order_relaxed);
    do {
        if ((gate & open_gate) == 0) {
            return;
        }
    } while (!gate_.compare_exchange_weak(gate, gate + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed));
    for (Position chunk = next_chunk_.fetch_add(1, std::memory_order_relaxed);
         chunk < chunk_count_; chunk = next_chunk_.fetch_add(1, std::memory_order_relaxed)) {
        // Chunks the scan has already passed are of no use.
        const Position chunk_end = batch_start_ + (chunk + 1) * chunk_len;
        if (chunk_end <= scan_at_.load(std::memory_order_relaxed)) {
            continue;
        }
        if (!search_chunk(finder, chunk)) {
            break;
        }
    }
    gate_.fetch_sub(1, std::memory_order_release);
}

void SearchAhead::work(std::size_t worker) noexcept {
    std::uint32_t seen = 0;
    for (;;) {
        // Batches often follow one another closely: spin a little before
        // sleeping.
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
        join_batch(finders_[worker]);
    }
}

std::uint64_t SearchAhead::long_compare_bytes() const noexcept {
    close_batch();
    std::uint64_t total = 0;
    for (const GuideFinder& finder : finders_) {
        total += finder.long_compare_bytes();
    }
    return total;
}

void SearchAhead::use_guide(std::span<const Position> guide) noexcept {
    close_batch();
    for (GuideFinder& finder : finders_) {
        finder.use_guide(guide);
    }
}

void SearchAhead::use_leading_pairs(const LeadingPairs* pairs) noexcept {
    close_batch();
    for (GuideFinder& finder : finders_) {
        finder.use_leading_pairs(pairs);
    }
    interleaved_.use_leading_pairs(pairs);
}

void SearchAhead::use_top(const BisectionTop* top) noexcept {
    close_batch();
    for (GuideFinder& finder : finders_) {
        finder.use_top(top);
    }
    interleaved_.use_top(top);
}

void SearchAhead::give_up_at(const SearchCutoff* cutoff) noexcept {
    close_batch();
    finders_.front().give_up_at(cutoff);
}

}  // namespace bindelta
