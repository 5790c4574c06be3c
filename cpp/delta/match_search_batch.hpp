#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "delta/leading_pairs.hpp"
#include "delta/match_search.hpp"
#include "delta/match_search_top.hpp"
#include "delta/position.hpp"
#include "delta/search_guide.hpp"

namespace bindelta {

// Bisections over the whole suffix index for the tails of one byte string
// at consecutive positions, run side by side: while one waits for the index
// slot or the old bytes it asked for, the others step. On large inputs,
// where nearly every step of a bisection misses the caches, the misses then
// overlap instead of following one another.
class InterleavedSearch {
public:
    // Bisections in flight at once.
    static constexpr std::size_t lanes = 16;
    // Bytes a compare may agree for: a search with a compare that agrees for
    // all of them is left to a finder built for long compares.
    static constexpr std::size_t quick_span = 32;

    InterleavedSearch(std::span<const Position> index, std::span<const std::uint8_t> old) noexcept
        : index_(index), old_(old) {}

    // Searches from now on skip their first steps through `pairs`, made for
    // these old bytes (null: they do not).
    void use_leading_pairs(const LeadingPairs* pairs) noexcept { pairs_ = pairs; }
    // Searches from now on take their first steps through `top`, made for
    // this index (null: they do not).
    void use_top(const BisectionTop* top) noexcept { top_ = top; }

    // out[i] = find_longest_match(index, old, bytes[first + i ..], 0, n) for
    // every i, or Match::given_up() where a compare agreed for quick_span
    // bytes or more. Requires first + out.size() <= bytes.size().
    void search(std::span<const std::uint8_t> bytes, std::size_t first,
                std::span<Match> out) const noexcept;

private:
    struct Lane;
    void begin(Lane& lane, std::span<const std::uint8_t> bytes, std::size_t at,
               Match* out) const noexcept;
    bool advance(Lane& lane) const noexcept;
    bool next_step(Lane& lane) const noexcept;
    void load_mid(Lane& lane) const noexcept;
    bool finish(Lane& lane) const noexcept;

    std::span<const Position> index_;
    std::span<const std::uint8_t> old_;
    const LeadingPairs* pairs_ = nullptr;
    const BisectionTop* top_ = nullptr;
};

// Answers exactly as GuideFinder does. When told to interleave, where the
// scan searches position after position (unrelated stretches, where nothing
// is accepted for long), it searches the positions ahead in batches through
// InterleavedSearch and answers the next tails from the batch; searches
// with long compares, and tails the scan reaches by jumping, go to the
// GuideFinder. The tails must be those of new_bytes, which must not change
// while the finder is in use. Not for concurrent use.
class BatchFinder final : public MatchFinder {
public:
    BatchFinder(std::span<const Position> index, std::span<const std::uint8_t> old,
                std::span<const std::uint8_t> new_bytes, bool interleaving) noexcept
        : single_(index, {}, old, new_bytes),
          batch_(index, old),
          new_bytes_(new_bytes),
          interleaving_(interleaving) {}

    [[nodiscard]] Match find(std::span<const std::uint8_t> tail) const noexcept override;

    // As GuideFinder's.
    [[nodiscard]] std::uint64_t long_compare_bytes() const noexcept {
        return single_.long_compare_bytes();
    }
    void use_guide(std::span<const Position> guide) noexcept { single_.use_guide(guide); }
    [[nodiscard]] bool has_guide() const noexcept { return single_.has_guide(); }
    void use_leading_pairs(const LeadingPairs* pairs) noexcept {
        single_.use_leading_pairs(pairs);
        batch_.use_leading_pairs(pairs);
    }
    void use_top(const BisectionTop* top) noexcept {
        single_.use_top(top);
        batch_.use_top(top);
    }
    void give_up_at(const SearchCutoff* cutoff) noexcept { single_.give_up_at(cutoff); }

private:
    static constexpr std::size_t longest_batch = 256;

    GuideFinder single_;
    InterleavedSearch batch_;
    std::span<const std::uint8_t> new_bytes_;
    bool interleaving_;
    mutable std::array<Match, longest_batch> results_{};
    mutable std::size_t batch_start_ = 0;
    mutable std::size_t batch_end_ = 0;
    mutable std::size_t batch_len_ = 0;
    // How the scan has been searching lately.
    mutable std::size_t last_probe_ = 0;
    mutable std::size_t consecutive_ = 0;
    // No batches before this position.
    mutable std::size_t one_by_one_until_ = 0;
};

}  // namespace bindelta
