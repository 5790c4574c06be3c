#include "delta/search_guide.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "delta/match_search_bytes.hpp"

namespace bindelta {

namespace {

// Guide entries flag their side in the top bit; common prefixes stay below
// 2^31 because n does.
constexpr std::uint32_t top_bit = 0x80000000U;
constexpr std::uint32_t value_mask = 0x7FFFFFFFU;

std::uint32_t as_bits(Position value) { return static_cast<std::uint32_t>(value); }
Position from_bits(std::uint32_t bits) { return static_cast<Position>(bits); }
std::size_t at(Position value) { return static_cast<std::size_t>(value); }

// First i in [start, limit) with a[i] != b[i], or limit. The caller knows the
// bytes before start agree.
std::size_t mismatch_from(const std::uint8_t* a, const std::uint8_t* b, std::size_t start,
                          std::size_t limit) noexcept {
    const std::size_t rest = limit - start;
    return start + static_cast<std::size_t>(common_prefix_length({a + start, rest}, {b + start, rest}));
}

// Slots or positions handled between two looks at the stop flag: a few
// milliseconds of random accesses, each of which may be the first touch of
// a page of the fresh guide (a page fault) when the old bytes are large.
constexpr std::size_t stop_check_interval = std::size_t{1} << 14;

bool stopped(const std::atomic<bool>& stop) noexcept {
    return stop.load(std::memory_order_relaxed);
}

// Common prefix of each suffix with the one ranked just before it, stored by
// position; the slot order comes after.
bool permuted_common_prefixes(std::span<const Position> index, std::span<const std::uint8_t> old,
                              Position* prefix, const std::atomic<bool>& stop) noexcept {
    const std::size_t n = old.size();
    for (std::size_t k = 1; k <= n; ++k) {
        prefix[at(index[k])] = index[k - 1];
        if (k % stop_check_interval == 0 && stopped(stop)) {
            return false;
        }
    }
    // A suffix's prefix with its predecessor is at least one less than the
    // previous position's, so the known part is never compared again.
    std::size_t known = 0;
    for (std::size_t p = 0; p < n; ++p) {
        const auto q = at(prefix[p]);
        if (q == n) {
            known = 0;
        } else {
            known = mismatch_from(old.data() + p, old.data() + q, known, n - std::max(p, q));
        }
        prefix[p] = static_cast<Position>(known);
        known -= known > 0 ? 1 : 0;
        if (p % stop_check_interval == 0 && stopped(stop)) {
            return false;
        }
    }
    prefix[n] = 0;
    return true;
}

// Post-order over the bisection's ranges: returns the smallest neighbour
// prefix in (low, high], which is the common prefix of the suffixes at slots
// low and high. Each mid's entry goes to the position in that slot, over the
// neighbour prefix there, which only the range's left half reads, and reads
// before the entry is written. Ranges of stop_check_interval slots or more
// look at the stop flag first; once it is set the values are meaningless.
std::uint32_t settle_range(std::span<const Position> index, Position* guide, std::size_t low,
                           std::size_t high, const std::atomic<bool>& stop) noexcept {
    if (high - low == 1) {
        return as_bits(guide[at(index[high])]);
    }
    if (high - low >= stop_check_interval && stopped(stop)) {
        return 0;
    }
    const std::size_t mid = low + (high - low) / 2;
    const std::uint32_t left = settle_range(index, guide, low, mid, stop);
    const std::uint32_t right = settle_range(index, guide, mid, high, stop);
    guide[at(index[mid])] = from_bits(left >= right ? (left | top_bit) : right);
    return std::min(left, right);
}

}  // namespace

bool build_search_guide(std::span<const Position> index, std::span<const std::uint8_t> old,
                        std::span<Position> guide, const std::atomic<bool>& stop) noexcept {
    const std::size_t n = old.size();
    if (!permuted_common_prefixes(index, old, guide.data(), stop)) {
        return false;
    }
    if (n >= 2) {
        settle_range(index, guide.data(), 0, n, stop);
    }
    return !stopped(stop);
}

namespace {

// Agreement beyond the known prefix that a plain compare checks before the
// guide is consulted: most compares end within it, and then the guide's entry
// (another cache miss) is not needed at all.
constexpr std::size_t quick_span = 32;

// Index slots in a cache line, and ranges small enough that fetching all
// their slots costs less than waiting for them.
constexpr std::size_t slots_per_line = 64 / sizeof(Position);
constexpr std::size_t few_slots = 4 * slots_per_line;

struct Step {
    bool decided;
    bool below;
    std::size_t agreed;
};

// Decides a bisection step from the guide alone where the common prefixes
// allow it. low_prefix and high_prefix are the tail's exact common prefixes
// with the range's ends (high_prefix 0 while high is still slot n); the
// common prefix of the two ends is their minimum when they differ.
Step step_from_guide(std::uint32_t entry, std::size_t low_prefix, std::size_t high_prefix,
                     bool high_moved, std::size_t suffix_len) noexcept {
    const std::size_t stored = entry & value_mask;
    const bool stored_is_left = (entry & top_bit) != 0;
    const bool ends_known = high_moved && low_prefix != high_prefix;
    const std::size_t ends = std::min(low_prefix, high_prefix);
    if (low_prefix >= high_prefix) {
        if (!stored_is_left && !ends_known) {
            return {false, false, 0};
        }
        const std::size_t low_mid = stored_is_left ? stored : ends;
        if (low_mid > low_prefix) {
            // mid shares low's first differing byte, which is below the tail's
            return {true, true, low_prefix};
        }
        if (low_mid < low_prefix) {
            // mid leaves low, and so the tail, with a greater byte
            return {true, false, low_mid};
        }
        return {false, false, low_prefix};
    }
    const std::size_t mid_high = stored_is_left ? ends : stored;
    if (mid_high > high_prefix) {
        // mid shares high's first differing byte, or all of the tail
        return {true, false, high_prefix};
    }
    if (mid_high < high_prefix) {
        // a suffix that ends inside the tail's agreed part compares equal
        return {true, suffix_len != mid_high, mid_high};
    }
    return {false, false, high_prefix};
}

// A bisection in progress over the whole index, for one tail.
// measure_long(position, start, limit) returns the tail's common prefix with
// the suffix at `position` (at most limit bytes), given that the first start
// bytes agree; it is called only once a compare has agreed for quick_span
// bytes.
template <typename MeasureLong>
class GuideSearch {
public:
    GuideSearch(std::span<const Position> index, std::span<const Position> guide,
                const LeadingPairs* pairs, const BisectionTop* top,
                std::span<const std::uint8_t> old, std::span<const std::uint8_t> tail,
                MeasureLong& measure_long) noexcept
        : index_(index), guide_(guide), pairs_(pairs), top_(top), old_(old.data()), n_(old.size()),
          tail_(tail), measure_long_(measure_long), high_(old.size()) {}

    Match run() noexcept {
        std::size_t node = 0;
        if (pairs_ != nullptr && tail_.size() >= 2) {
            // A scan mostly searches the next tail next.
            if (tail_.size() >= 3) {
                pairs_->prefetch(tail_[1], tail_[2]);
            }
            high_moved_ = pairs_->skip_steps(tail_[0], tail_[1], node, low_, high_);
        }
        if (top_ != nullptr && tail_.size() >= detail::key_size) {
            high_moved_ = top_->take_steps(detail::key_at(tail_.data()), node, low_, high_) ||
                          high_moved_;
        }
        // The slots of the steps left below the top lie in a few cache
        // lines of the index: fetched at once, not one step after another.
        if (high_ - low_ <= few_slots) {
            for (std::size_t slot = low_; slot <= high_; slot += slots_per_line) {
                __builtin_prefetch(index_.data() + slot);
            }
        }
        if (!plain_bisection()) {
            const std::size_t low_match = prefix_at(low_);
            return choice(low_match, prefix_at(high_));
        }
        // From here on the common prefixes with both ends are tracked
        // exactly. The ends so far were decided within quick_span bytes, so
        // measuring them is cheap. Slot 0 is the empty suffix; the suffix at
        // slot n was never compared, so high_prefix counts only once high has
        // moved (it stays 0, at or below low_prefix, until then).
        std::size_t low_prefix = low_ == 0 ? 0 : prefix_at(low_);
        std::size_t high_prefix = high_moved_ ? prefix_at(high_) : 0;
        tracked_bisection(low_prefix, high_prefix);
        return choice(low_prefix, high_moved_ ? high_prefix : prefix_at(high_));
    }

private:
    // Starts fetching the old bytes of both possible next mid slots, so that
    // the next step waits for one cache miss at most, not two in a row. The
    // index slots they take are near mid's, mostly in its cache lines.
    // Inlined by force: out of line, the optimiser finds that the function
    // changes nothing and drops its calls.
    [[gnu::always_inline]] void prefetch_next_mids(std::size_t mid) const noexcept {
        if (mid - low_ >= 2) {
            __builtin_prefetch(old_ + index_[low_ + (mid - low_) / 2]);
            __builtin_prefetch(old_ + index_[mid + (high_ - mid) / 2]);
        }
    }

    // The tail's common prefix with the suffix in `slot`.
    std::size_t prefix_at(std::size_t slot) noexcept {
        const auto position = at(index_[slot]);
        const std::size_t limit = std::min(n_ - position, tail_.size());
        const std::size_t quick = std::min(limit, quick_span);
        const std::size_t agreed = mismatch_from(old_ + position, tail_.data(), 0, quick);
        return agreed < quick || quick == limit ? agreed : measure_long_(position, agreed, limit);
    }

    Match choice(std::size_t low_match, std::size_t high_match) const noexcept {
        if (low_match > high_match) {
            return {static_cast<Position>(low_match), index_[low_]};
        }
        return {static_cast<Position>(high_match), index_[high_]};
    }

    // Plain bisection while the compares settle within quick_span bytes,
    // which is nearly always on ordinary data. Returns true when a compare
    // agreed for longer, leaving the rest to tracked_bisection.
    bool plain_bisection() noexcept {
        using detail::key_at;
        using detail::key_size;
        const std::uint64_t tail_key = tail_.size() >= key_size ? key_at(tail_.data()) : 0;
        const std::size_t high_before = high_;
        bool long_compare = false;
        while (high_ - low_ >= 2) {
            const std::size_t mid = low_ + (high_ - low_) / 2;
            const auto position = at(index_[mid]);
            prefetch_next_mids(mid);
            const std::size_t limit = std::min(n_ - position, tail_.size());
            const std::uint64_t suffix_key = limit >= key_size ? key_at(old_ + position) : 0;
            bool below = suffix_key < tail_key;
            // Most compares end within the first eight bytes.
            if (limit < key_size || suffix_key == tail_key) {
                const std::size_t quick = std::min(limit, quick_span);
                const int order = quick == 0 ? 0 : std::memcmp(old_ + position, tail_.data(), quick);
                if (order == 0 && quick < limit) {
                    long_compare = true;
                    break;
                }
                below = order < 0;
            }
            // A branch, not a select: the next step's fetches start on the
            // predicted way, which half the time is right.
            if (below) {
                low_ = mid;
            } else {
                high_ = mid;
            }
        }
        high_moved_ = high_moved_ || high_ != high_before;
        return long_compare;
    }

    void tracked_bisection(std::size_t& low_prefix, std::size_t& high_prefix) noexcept {
        const std::uint8_t* const tail_bytes = tail_.data();
        while (high_ - low_ >= 2) {
            const std::size_t mid = low_ + (high_ - low_) / 2;
            const auto position = at(index_[mid]);
            prefetch_next_mids(mid);
            const std::size_t suffix_len = n_ - position;
            const std::size_t limit = std::min(suffix_len, tail_.size());
            // Every suffix between low and high shares the ends' common
            // prefix with the tail, so the compare starts past it.
            const std::size_t known = std::min(low_prefix, high_prefix);
            const std::uint8_t* suffix = old_ + position;
            const std::size_t quick_end = std::min(limit, known + quick_span);
            std::size_t agreed = mismatch_from(suffix, tail_bytes, known, quick_end);
            bool below = false;
            const Step step = agreed < quick_end || quick_end == limit || guide_.empty()
                                  ? Step{false, false, agreed}
                                  : step_from_guide(as_bits(guide_[position]), low_prefix,
                                                    high_prefix, high_moved_, suffix_len);
            if (step.decided) {
                below = step.below;
                agreed = step.agreed;
            } else {
                if (agreed == quick_end && quick_end < limit) {
                    agreed = measure_long_(position, std::max(agreed, step.agreed), limit);
                }
                below = agreed < limit && suffix[agreed] < tail_bytes[agreed];
            }
            if (below) {
                low_ = mid;
                low_prefix = agreed;
            } else {
                high_ = mid;
                high_prefix = agreed;
                high_moved_ = true;
            }
        }
    }

    std::span<const Position> index_;
    std::span<const Position> guide_;
    const LeadingPairs* pairs_;
    const BisectionTop* top_;
    const std::uint8_t* old_;
    std::size_t n_;
    std::span<const std::uint8_t> tail_;
    MeasureLong& measure_long_;
    std::size_t low_ = 0;
    std::size_t high_;
    bool high_moved_ = false;
};

template <typename MeasureLong>
Match guide_search(std::span<const Position> index, std::span<const Position> guide,
                   const LeadingPairs* pairs, const BisectionTop* top,
                   std::span<const std::uint8_t> old, std::span<const std::uint8_t> tail,
                   MeasureLong measure_long) noexcept {
    return GuideSearch<MeasureLong>(index, guide, pairs, top, old, tail, measure_long).run();
}

// Building the guide makes a few random accesses per old byte, which cost
// about as much as comparing this many bytes in a row.
constexpr std::uint64_t guide_build_cost = 64;

}  // namespace

Match find_with_guide(std::span<const Position> index, std::span<const Position> guide,
                      std::span<const std::uint8_t> old, std::span<const std::uint8_t> tail,
                      const LeadingPairs* pairs, const BisectionTop* top) noexcept {
    return guide_search(index, guide, pairs, top, old, tail,
                        [&](std::size_t position, std::size_t start, std::size_t limit) {
                            return mismatch_from(old.data() + position, tail.data(), start, limit);
                        });
}

bool guide_pays_off(std::uint64_t long_compare_bytes, std::size_t old_size) noexcept {
    return long_compare_bytes > guide_build_cost * old_size;
}

Match GuideFinder::find(std::span<const std::uint8_t> tail) const noexcept {
    // What is cached holds for tails of one byte string, told apart by where
    // they end, and is measured by their length.
    const std::uint8_t* const end = tail.data() + tail.size();
    if (end != tails_end_) {
        if (pinned_) {
            return find_with_guide(index_, guide_, old_, tail, pairs_, top_);
        }
        diagonals_.fill(Diagonal{});
        tails_end_ = end;
    }
    gave_up_ = false;
    const Match match =
        guide_search(index_, guide_, pairs_, top_, old_, tail,
                     [&](std::size_t position, std::size_t start, std::size_t limit) {
                         const std::size_t agreed = measure(position, tail, start, limit);
                         long_compare_bytes_ += agreed - start;
                         return agreed;
                     });
    // Once given up, the rest of the bisection ran on lower bounds, quickly.
    return gave_up_ ? Match::given_up() : match;
}

// Bytes of long compares between two looks at the cutoff: a few hundred
// microseconds, however the compares are spread over searches.
constexpr std::size_t cutoff_check_bytes = std::size_t{1} << 20;

// As mismatch_from, looking at the cutoff every cutoff_check_bytes. Once it
// is reached the search is given up and the result is only a lower bound:
// the bytes before it agree.
std::size_t GuideFinder::compare_long(const std::uint8_t* a, const std::uint8_t* b,
                                       std::size_t start, std::size_t limit) const noexcept {
    if (cutoff_ == nullptr) {
        return mismatch_from(a, b, start, limit);
    }
    std::size_t from = start;
    while (!gave_up_) {
        const std::size_t piece_end = std::min(limit, from + (cutoff_check_bytes - unchecked_bytes_));
        const std::size_t agreed = mismatch_from(a, b, from, piece_end);
        unchecked_bytes_ += agreed - from;
        if (agreed < piece_end || piece_end == limit) {
            return agreed;
        }
        from = agreed;
        unchecked_bytes_ = 0;
        gave_up_ = cutoff_->reached();
    }
    return from;
}

GuideFinder::Diagonal& GuideFinder::entry_for(std::size_t position) const noexcept {
    const auto key = static_cast<std::uint32_t>(position);
    Diagonal* const set = diagonals_.data() + ((key * 0x9E3779B1U) >> (32 - set_bits)) * ways;
    Diagonal* oldest = set;
    for (std::size_t way = 0; way < ways; ++way) {
        if (set[way].position == key) {
            return set[way];
        }
        if (set[way].used < oldest->used) {
            oldest = set + way;
        }
    }
    *oldest = Diagonal{};
    oldest->position = key;
    return *oldest;
}

GuideFinder::Derived GuideFinder::derive(Compare& known, std::size_t position,
                                           std::size_t remaining) const noexcept {
    if (remaining > known.remaining || known.remaining - remaining > known.agreed) {
        return {0, false};
    }
    const std::size_t shift = known.remaining - remaining;
    // Along the diagonal: the tail agrees with old[position + shift..] for
    // exactly `rest` bytes (and then differs, or one side ends).
    const std::size_t rest = known.agreed - shift;
    if (shift == 0) {
        return {rest, true};
    }
    SelfAgreement* slot = &known.recent;
    if (known.longest.shift == shift) {
        slot = &known.longest;
    } else if (known.recent.shift != shift) {
        known.recent = {static_cast<std::uint32_t>(shift), 0};
    }
    // Only whether old[position..] agrees with itself `shift` bytes on for
    // fewer, exactly or more than `rest` bytes matters; what is measured is
    // kept for the next tail at the same step.
    std::size_t self = slot->bits & value_mask;
    if ((slot->bits & top_bit) == 0 && self <= rest) {
        const std::uint8_t* const suffix = old_.data() + position;
        const std::size_t self_limit = old_.size() - position - shift;
        const std::size_t cap = std::min(self_limit, rest + 1);
        self = compare_long(suffix, suffix + shift, self, cap);
        // A compare given up leaves a lower bound, which is what the flag
        // tells when clear.
        const bool exact = !gave_up_ && (self < cap || cap == self_limit);
        slot->bits = static_cast<std::uint32_t>(self) | (exact ? top_bit : 0U);
        if (slot == &known.recent && self > (known.longest.bits & value_mask)) {
            std::swap(known.recent, known.longest);
        }
    }
    if (self < rest) {
        return {self, true};
    }
    if (self > rest) {
        // old[position + rest] equals the byte where the diagonal stopped,
        // which the tail's byte there is not.
        return {rest, true};
    }
    return {rest, false};
}

std::size_t GuideFinder::measure(std::size_t position, std::span<const std::uint8_t> tail,
                                  std::size_t start, std::size_t limit) const noexcept {
    const std::size_t remaining = tail.size();
    Diagonal& entry = entry_for(position);
    entry.used = ++clock_;
    Derived found = derive(entry.latest, position, remaining);
    if (!found.settled) {
        const Derived further = derive(entry.furthest, position, remaining);
        found = further.settled ? further : Derived{std::max(found.agreed, further.agreed), false};
    }
    const std::size_t agreed =
        found.settled ? found.agreed
                      : compare_long(old_.data() + position, tail.data(),
                                     std::max(found.agreed, start), limit);
    if (gave_up_) {
        return std::min(std::max(agreed, start), limit);
    }
    const auto narrow = [](std::size_t value) { return static_cast<std::uint32_t>(value); };
    // Frontiers compare as the tail length left past the agreement.
    const std::size_t left = remaining - agreed;
    const bool reaches_further = entry.furthest.remaining == 0 ||
                                 left <= entry.furthest.remaining - entry.furthest.agreed;
    if (reaches_further) {
        entry.furthest.remaining = narrow(remaining);
        entry.furthest.agreed = narrow(agreed);
    }
    entry.latest.remaining = narrow(remaining);
    entry.latest.agreed = narrow(agreed);
    return agreed;
}

}  // namespace bindelta
