#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "delta/leading_pairs.hpp"
#include "delta/match_search.hpp"
#include "delta/match_search_batch.hpp"
#include "delta/position.hpp"
#include "delta/search_guide.hpp"

namespace bindelta {

// A finder that answers exactly as GuideFinder does, with searches made
// ahead on worker threads: a search depends on nothing but its position, so
// where the scan searches one position after another (unrelated stretches,
// where nothing is accepted for long), the positions that follow form a
// batch, searched chunk by chunk on the workers while the scan takes the
// answers in order, searching a position itself when it gets there first.
// When the scan leaves the batch the workers drop it, giving up searches in
// progress. Where the scan jumps over
// long matches it searches on its own thread only. Workers sleep while no
// batch is open. find() must be called from one thread at a time; the tails
// must be those of new_bytes.
class SearchAhead final : public MatchFinder {
public:
    // Starts threads - 1 workers, or as many as the system grants. When
    // interleaving, a worker runs the bisections of a chunk side by side
    // (see InterleavedSearch). May throw std::bad_alloc.
    SearchAhead(std::span<const Position> index, std::span<const std::uint8_t> old,
                std::span<const std::uint8_t> new_bytes, unsigned threads, bool interleaving);
    SearchAhead(const SearchAhead&) = delete;
    SearchAhead& operator=(const SearchAhead&) = delete;
    ~SearchAhead();

    [[nodiscard]] Match find(std::span<const std::uint8_t> tail) const noexcept override;

    // Ends the open batch: once this returns no worker reads anything until
    // the next find(). Call it before the index, the old or new bytes, the
    // guide or the leading pairs go away.
    void pause() const noexcept { close_batch(); }

    // As GuideFinder's, for all threads together; each ends an open batch.
    [[nodiscard]] std::uint64_t long_compare_bytes() const noexcept;
    void use_guide(std::span<const Position> guide) noexcept;
    void use_leading_pairs(const LeadingPairs* pairs) noexcept;
    void use_top(const BisectionTop* top) noexcept;
    // The caller's own searches are given up at `cutoff`; a worker's are
    // when its batch closes.
    void give_up_at(const SearchCutoff* cutoff) noexcept;
    [[nodiscard]] bool has_guide() const noexcept { return finders_.front().has_guide(); }
    [[nodiscard]] unsigned threads() const noexcept {
        return static_cast<unsigned>(workers_.size() + 1);
    }

private:
    void work(std::size_t worker) noexcept;
    void open_batch(Position start, Position length) const noexcept;
    void close_batch() const noexcept;
    Match take_from_batch(Position probe) const noexcept;
    bool search_chunk(const GuideFinder& finder, Position chunk) const noexcept;
    void join_batch(const GuideFinder& finder) const noexcept;

    std::span<const std::uint8_t> new_bytes_;
    InterleavedSearch interleaved_;
    bool interleaving_;
    std::vector<GuideFinder> finders_;  // the caller's first, then one per worker
    std::vector<std::thread> workers_;

    // The open batch. Written by the caller only while the gate is closed
    // and no worker is inside; a worker enters through the gate, which
    // publishes the batch to it.
    mutable std::vector<Match> results_;
    mutable std::unique_ptr<std::atomic<std::uint32_t>[]> chunk_done_;  // the batch number
    mutable std::uint32_t batch_number_ = 0;
    mutable Position batch_start_ = 0;
    mutable Position batch_end_ = 0;
    mutable Position batch_len_ = 0;
    mutable Position chunk_count_ = 0;
    mutable std::atomic<Position> next_chunk_{0};
    mutable std::atomic<Position> scan_at_{0};
    // open_gate | workers inside the batch
    mutable std::atomic<std::uint32_t> gate_{0};
    mutable std::atomic<std::uint32_t> wake_count_{0};
    // Set while a batch closes, so that workers in long searches give them up.
    mutable SearchCutoff closing_;
    std::atomic<bool> quitting_{false};

    // How the scan has been searching lately.
    mutable Position last_probe_ = -2;
    mutable Position consecutive_ = 0;
    mutable std::uint64_t run_long_compares_ = 0;  // own finder's, when the run began
};

}  // namespace bindelta
