#include "delta/search_ahead.hpp"

#include <algorithm>
#include <system_error>

namespace bindelta {

namespace {

// Searches at successive positions before the scan counts as search-heavy
// and batches begin: fewer, and jumps would waste the batch.
constexpr Position consecutive_before_batches = 8;
// Batch lengths, per thread: the first batch of a stretch is short in case
// the scan leaves it soon; each batch the scan uses up doubles the next.
constexpr Position first_batch_per_thread = 64;
constexpr Position longest_batch_per_thread = 4096;
// Chunks claimed at a time: consecutive positions keep each thread's
// compare cache useful; several chunks per thread even out the load.
constexpr Position chunks_per_thread = 8;
constexpr Position shortest_chunk = 16;

}  // namespace

SearchAhead::SearchAhead(std::span<const Position> index, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> new_bytes, unsigned threads)
    : new_bytes_(new_bytes) {
    const unsigned wanted = std::max(threads, 1U);
    finders_.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i) {
        finders_.emplace_back(index, std::span<const Position>{}, old, new_bytes);
    }
    if (wanted > 1) {
        results_.resize(static_cast<std::size_t>(longest_batch_per_thread) * wanted);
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
    quitting_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

Match SearchAhead::find(std::span<const std::uint8_t> tail) const noexcept {
    const auto probe = static_cast<Position>(tail.data() - new_bytes_.data());
    const bool consecutive = probe == last_probe_ + 1;
    last_probe_ = probe;
    if (probe >= batch_start_ && probe < batch_end_) {
        return results_[static_cast<std::size_t>(probe - batch_start_)];
    }
    consecutive_ = consecutive ? consecutive_ + 1 : 0;
    if (workers_.empty() || consecutive_ < consecutive_before_batches) {
        return finders_.front().find(tail);
    }
    const auto thread_count = static_cast<Position>(threads());
    batch_len_ = probe == batch_end_
                     ? std::min(batch_len_ * 2, longest_batch_per_thread * thread_count)
                     : first_batch_per_thread * thread_count;
    run_batch(probe, std::min(batch_len_, static_cast<Position>(new_bytes_.size()) - probe));
    return results_.front();
}

void SearchAhead::run_batch(Position start, Position length) const noexcept {
    batch_start_ = start;
    batch_end_ = start + length;
    chunk_len_ = std::max(shortest_chunk, length / (static_cast<Position>(threads()) *
                                                    chunks_per_thread));
    next_chunk_.store(0, std::memory_order_relaxed);
    busy_workers_.store(workers_.size(), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    search_chunks(finders_.front());
    for (std::size_t busy = busy_workers_.load(std::memory_order_acquire); busy != 0;
         busy = busy_workers_.load(std::memory_order_acquire)) {
        busy_workers_.wait(busy, std::memory_order_acquire);
    }
}

void SearchAhead::search_chunks(const GuideFinder& finder) const noexcept {
    const Position length = batch_end_ - batch_start_;
    for (Position from = next_chunk_.fetch_add(chunk_len_, std::memory_order_relaxed);
         from < length; from = next_chunk_.fetch_add(chunk_len_, std::memory_order_relaxed)) {
        const Position to = std::min(length, from + chunk_len_);
        for (Position offset = from; offset < to; ++offset) {
            results_[static_cast<std::size_t>(offset)] =
                finder.find(new_bytes_.subspan(static_cast<std::size_t>(batch_start_ + offset)));
        }
    }
}

void SearchAhead::work(std::size_t worker) noexcept {
    std::uint32_t seen = 0;
    for (;;) {
        generation_.wait(seen, std::memory_order_acquire);
        seen = generation_.load(std::memory_order_acquire);
        if (quitting_.load(std::memory_order_relaxed)) {
            return;
        }
        search_chunks(finders_[worker]);
        if (busy_workers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            busy_workers_.notify_one();
        }
    }
}

std::uint64_t SearchAhead::long_compare_bytes() const noexcept {
    std::uint64_t total = 0;
    for (const GuideFinder& finder : finders_) {
        total += finder.long_compare_bytes();
    }
    return total;
}

void SearchAhead::use_guide(std::span<const Position> guide) noexcept {
    for (GuideFinder& finder : finders_) {
        finder.use_guide(guide);
    }
}

void SearchAhead::use_leading_pairs(const LeadingPairs* pairs) noexcept {
    for (GuideFinder& finder : finders_) {
        finder.use_leading_pairs(pairs);
    }
}

}  // namespace bindelta
