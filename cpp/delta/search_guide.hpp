#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "delta/leading_pairs.hpp"
#include "delta/match_search.hpp"
#include "delta/match_search_top.hpp"
#include "delta/position.hpp"

namespace bindelta {

// The bisection over the whole suffix index always splits the same ranges
// [low, high] at the same mid slots, so for every mid slot the common prefix
// of its suffix with the suffixes at both ends of its range can be computed
// once. With those, most bisection steps are decided without touching the
// old bytes, and the rest compare only past the prefix already known to
// agree. Long runs and short periods, which make plain block compares
// quadratic, become logarithmic per search.
//
// The entry for slot mid, stored at the position that slot holds (so the
// guide can be built in place over the neighbour prefixes, which are computed
// by position), is the larger of the two common prefixes with a flag telling
// which side it belongs to; the smaller one is the common prefix of the
// range's two ends, which the search carries down.

// Fills `guide` (old.size() + 1 entries) for the finished `index` of `old`.
// Allocates nothing; `guide`'s content on entry does not matter. Returns
// false, the guide unusable, when another thread set `stop`, which it looks
// at every few milliseconds of work.
bool build_search_guide(std::span<const Position> index, std::span<const std::uint8_t> old,
                        std::span<Position> guide, const std::atomic<bool>& stop) noexcept;

// Returns exactly what find_longest_match(index, old, tail, 0, old.size())
// returns, for a non-empty tail; an empty guide means plain compares. The
// leading pairs and the bisection's top levels for `old`, if given, take
// the first steps.
Match find_with_guide(std::span<const Position> index, std::span<const Position> guide,
                      std::span<const std::uint8_t> old, std::span<const std::uint8_t> tail,
                      const LeadingPairs* pairs = nullptr,
                      const BisectionTop* top = nullptr) noexcept;

// Whether long compares have cost about as much as building the guide would:
// ordinary data never gets there, long runs and short periods soon do.
bool guide_pays_off(std::uint64_t long_compare_bytes, std::size_t old_size) noexcept;

// Answers as find_with_guide does, in any order, and is quick for
// the tails of one new byte string in increasing order, as a scan asks for
// them. Long compares are remembered per old position: a later tail that
// starts inside a remembered agreement lies on a known diagonal, and its
// common prefix follows from how far the old bytes agree with themselves at
// that step, which is kept too. Runs and short periods, where every search
// would otherwise compare a long stretch again, then cost a few steps per
// search. The new bytes must not change while the finder is in use; tails
// are told apart by where they end. Not for concurrent use.
class GuideFinder final : public MatchFinder {
public:
    // Caches for the tails of new_bytes only; others are searched plainly.
    GuideFinder(std::span<const Position> index, std::span<const Position> guide,
                std::span<const std::uint8_t> old,
                std::span<const std::uint8_t> new_bytes) noexcept
        : index_(index),
          guide_(guide),
          old_(old),
          tails_end_(new_bytes.data() + new_bytes.size()),
          pinned_(true) {}

    // Caches for the tails ending where the last one ended; a tail that ends
    // elsewhere starts the cache afresh.
    GuideFinder(std::span<const Position> index, std::span<const Position> guide,
                std::span<const std::uint8_t> old) noexcept
        : index_(index), guide_(guide), old_(old) {}

    [[nodiscard]] Match find(std::span<const std::uint8_t> tail) const noexcept override;

    // Bytes compared past the quick part of a compare so far: what a guide
    // would have saved (see guide_pays_off).
    [[nodiscard]] std::uint64_t long_compare_bytes() const noexcept { return long_compare_bytes_; }
    // Searches from now on use `guide`, built for this finder's index.
    void use_guide(std::span<const Position> guide) noexcept { guide_ = guide; }
    [[nodiscard]] bool has_guide() const noexcept { return !guide_.empty(); }
    // Searches from now on skip their first steps through `pairs`, made for
    // this finder's old bytes (null: they do not).
    void use_leading_pairs(const LeadingPairs* pairs) noexcept { pairs_ = pairs; }
    // Searches from now on take their first steps through `top`, made for
    // this finder's index (null: they do not).
    void use_top(const BisectionTop* top) noexcept { top_ = top; }
    // Searches from now on are given up once `cutoff` is reached (null:
    // never); it must outlive its use here.
    void give_up_at(const SearchCutoff* cutoff) noexcept { cutoff_ = cutoff; }

private:
    // How far old[position..] and old[position + shift..] are known to
    // agree; the top bit tells that this is the whole agreement, not a lower
    // bound. Offsets and lengths stay below 2^31.
    struct SelfAgreement {
        std::uint32_t shift = 0;
        std::uint32_t bits = 0;
    };
    // A long compare at one old position, with the self agreements at the
    // last step used and at the step that agreed longest, so that a long one
    // survives the short steps in between.
    struct Compare {
        std::uint32_t remaining = 0;  // length of the tail compared; 0: none
        std::uint32_t agreed = 0;     // its exact common prefix with old[position..]
        SelfAgreement recent;
        SelfAgreement longest;
    };
    // The latest compare answers the next tails; the one reaching furthest
    // into the new bytes keeps a long agreement that shorter ones in between
    // would otherwise drop, to be found again by compares.
    struct Diagonal {
        std::uint32_t position = 0;
        std::uint32_t used = 0;
        Compare latest;
        Compare furthest;
    };
    static constexpr unsigned set_bits = 8;
    static constexpr std::size_t ways = 4;

    // Common prefix of the tail with old[position..] as far as `known` tells
    // it; settled is false when the compare must go on from `agreed`.
    struct Derived {
        std::size_t agreed;
        bool settled;
    };
    Derived derive(Compare& known, std::size_t position, std::size_t remaining) const noexcept;
    Diagonal& entry_for(std::size_t position) const noexcept;
    std::size_t measure(std::size_t position, std::span<const std::uint8_t> tail,
                        std::size_t start, std::size_t limit) const noexcept;
    std::size_t compare_long(const std::uint8_t* a, const std::uint8_t* b, std::size_t start,
                             std::size_t limit) const noexcept;

    std::span<const Position> index_;
    std::span<const Position> guide_;
    std::span<const std::uint8_t> old_;
    const LeadingPairs* pairs_ = nullptr;
    const BisectionTop* top_ = nullptr;
    const SearchCutoff* cutoff_ = nullptr;
    // Long-compare bytes since the cutoff was last looked at.
    mutable std::size_t unchecked_bytes_ = 0;
    // The search in progress was given up: what it measures now is a lower
    // bound only, and nothing of it is cached.
    mutable bool gave_up_ = false;
    mutable std::uint64_t long_compare_bytes_ = 0;
    mutable const std::uint8_t* tails_end_ = nullptr;
    bool pinned_ = false;
    mutable std::array<Diagonal, (std::size_t{1} << set_bits) * ways> diagonals_{};
    mutable std::uint32_t clock_ = 0;
};

}  // namespace bindelta
