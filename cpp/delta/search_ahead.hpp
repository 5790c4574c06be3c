#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "delta/match_search.hpp"
#include "delta/position.hpp"
#include "delta/search_guide.hpp"

namespace bindelta {

// A finder that answers exactly as GuideFinder does, with searches made
// ahead on worker threads: a search depends on nothing but its position, so
// where the scan searches one position after another (unrelated stretches,
// where nothing is accepted for long), the positions that follow are
// searched in batches on every thread, the caller's included, and the scan
// then takes the answers in order. Where the scan jumps over long matches it
// searches on its own thread only. Workers wait, using no processor time,
// while no batch is running. find() must be called from one thread at a
// time; the tails must be those of new_bytes.
class SearchAhead final : public MatchFinder {
public:
    // Starts threads - 1 workers, or as many as the system grants. May throw
    // std::bad_alloc.
    SearchAhead(std::span<const Position> index, std::span<const std::uint8_t> old,
                std::span<const std::uint8_t> new_bytes, unsigned threads);
    SearchAhead(const SearchAhead&) = delete;
    SearchAhead& operator=(const SearchAhead&) = delete;
    ~SearchAhead();

    [[nodiscard]] Match find(std::span<const std::uint8_t> tail) const noexcept override;

    // As GuideFinder's, for all threads together; only between searches.
    [[nodiscard]] std::uint64_t long_compare_bytes() const noexcept;
    void use_guide(std::span<const Position> guide) noexcept;
    void use_leading_pairs(const LeadingPairs* pairs) noexcept;
    [[nodiscard]] bool has_guide() const noexcept { return finders_.front().has_guide(); }
    [[nodiscard]] unsigned threads() const noexcept {
        return static_cast<unsigned>(workers_.size() + 1);
    }

private:
    void work(std::size_t worker) noexcept;
    void run_batch(Position start, Position length) const noexcept;
    void search_chunks(const GuideFinder& finder) const noexcept;

    std::span<const std::uint8_t> new_bytes_;
    std::vector<GuideFinder> finders_;  // the caller's first, then one per worker
    std::vector<std::thread> workers_;

    // The batch: written by the caller while the workers wait, published by
    // the generation count, whose increase wakes the workers.
    mutable std::vector<Match> results_;
    mutable Position batch_start_ = 0;
    mutable Position batch_end_ = 0;
    mutable Position batch_len_ = 0;
    mutable Position chunk_len_ = 0;
    mutable std::atomic<std::uint32_t> generation_{0};
    mutable std::atomic<Position> next_chunk_{0};
    mutable std::atomic<std::size_t> busy_workers_{0};
    std::atomic<bool> quitting_{false};

    // How the scan has been searching lately.
    mutable Position last_probe_ = -2;
    mutable Position consecutive_ = 0;
};

}  // namespace bindelta
