#include "delta/match_search_batch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "delta/match_search_bytes.hpp"

namespace bindelta {

using detail::key_at;
using detail::key_size;

namespace {

// A common prefix not yet measured.
constexpr std::size_t unmeasured = std::numeric_limits<std::size_t>::max();

}  // namespace

// One bisection in progress. Each stage ends by asking for what the next
// one reads, which the other lanes' stages then give time to arrive.
struct InterleavedSearch::Lane {
    enum class Stage : std::uint8_t { first_steps, next_mid, index_slot, old_bytes };
    const std::uint8_t* tail;
    std::size_t tail_len;
    // The tail's first eight bytes as a number that orders as they do, when
    // it has eight.
    std::uint64_t tail_key;
    std::size_t low;
    std::size_t high;
    // The tail's common prefixes with the suffixes at low and high.
    std::size_t low_agreed;
    std::size_t high_agreed;
    std::size_t mid;
    std::size_t position;  // the suffix at mid
    Match* out;
    Stage stage;
};

void InterleavedSearch::search(std::span<const std::uint8_t> bytes, std::size_t first,
                               std::span<Match> out) const noexcept {
    std::array<Lane, lanes> lane{};
    const std::size_t count = out.size();
    std::size_t next = 0;
    std::size_t in_flight = 0;
    for (; in_flight < std::min(lanes, count); ++in_flight) {
        begin(lane[in_flight], bytes, first + next, &out[next]);
        ++next;
    }
    while (in_flight > 0) {
        for (std::size_t l = 0; l < in_flight;) {
            if (!advance(lane[l])) {
                ++l;
            } else if (next < count) {
                begin(lane[l], bytes, first + next, &out[next]);
                ++next;
                ++l;
            } else {
                lane[l] = lane[--in_flight];
            }
        }
    }
}

void InterleavedSearch::begin(Lane& lane, std::span<const std::uint8_t> bytes, std::size_t at,
                              Match* out) const noexcept {
    lane.tail = bytes.data() + at;
    lane.tail_len = bytes.size() - at;
    lane.tail_key = lane.tail_len >= key_size ? key_at(lane.tail) : 0;
    lane.low = 0;
    lane.high = old_.size();
    // Slot 0 holds the empty suffix.
    lane.low_agreed = 0;
    lane.high_agreed = unmeasured;
    lane.out = out;
    const bool by_pairs = pairs_ != nullptr && lane.tail_len >= 2;
    if (by_pairs) {
        pairs_->prefetch(lane.tail[0], lane.tail[1]);
    }
    lane.stage = by_pairs || (top_ != nullptr && lane.tail_len >= key_size)
                     ? Lane::Stage::first_steps
                     : Lane::Stage::next_mid;
}

// Takes the lane's next stage; returns true once its answer is out.
bool InterleavedSearch::advance(Lane& lane) const noexcept {
    switch (lane.stage) {
    case Lane::Stage::first_steps: {
        std::size_t node = 0;
        if (pairs_ != nullptr && lane.tail_len >= 2) {
            pairs_->skip_steps(lane.tail[0], lane.tail[1], node, lane.low, lane.high);
        }
        if (top_ != nullptr && lane.tail_len >= key_size) {
            top_->take_steps(lane.tail_key, node, lane.low, lane.high);
        }
        // Ends moved by rank or key alone were never compared (high never
        // was).
        if (lane.low != 0) {
            lane.low_agreed = unmeasured;
        }
        return next_step(lane);
    }
    case Lane::Stage::next_mid:
        return next_step(lane);
    case Lane::Stage::index_slot:
        load_mid(lane);
        lane.stage = Lane::Stage::old_bytes;
        return false;
    case Lane::Stage::old_bytes:
        break;
    }
    const std::uint8_t* const suffix = old_.data() + lane.position;
    // As find_longest_match: only as many bytes as the shorter side holds
    // are compared, and agreeing over all of them counts as not below.
    const std::size_t limit = std::min(old_.size() - lane.position, lane.tail_len);
    std::size_t agreed = 0;
    bool below = false;
    const std::uint64_t suffix_key = limit >= key_size ? key_at(suffix) : 0;
    if (limit >= key_size && suffix_key != lane.tail_key) {
        // Most compares end within eight bytes.
        agreed = static_cast<std::size_t>(std::countl_zero(suffix_key ^ lane.tail_key)) / 8;
        below = suffix_key < lane.tail_key;
    } else {
        const std::size_t quick = std::min(limit, quick_span);
        agreed = static_cast<std::size_t>(
            detail::agreeing_run<detail::Direction::forward>(suffix, lane.tail, quick));
        if (agreed == quick && quick < limit) {
            *lane.out = Match::given_up();
            return true;
        }
        below = agreed < limit && suffix[agreed] < lane.tail[agreed];
    }
    if (below) {
        lane.low = lane.mid;
        lane.low_agreed = agreed;
    } else {
        lane.high = lane.mid;
        lane.high_agreed = agreed;
    }
    if (lane.high - lane.low < 2) {
        return finish(lane);
    }
    // The next mid's slot was asked for with its sibling's.
    lane.mid = lane.low + (lane.high - lane.low) / 2;
    load_mid(lane);
    return false;
}

bool InterleavedSearch::next_step(Lane& lane) const noexcept {
    if (lane.high - lane.low < 2) {
        return finish(lane);
    }
    lane.mid = lane.low + (lane.high - lane.low) / 2;
    __builtin_prefetch(index_.data() + lane.mid);
    lane.stage = Lane::Stage::index_slot;
    return false;
}

// Reads the suffix at mid and asks for its old bytes, and for the slots of
// both mids that may come next.
void InterleavedSearch::load_mid(Lane& lane) const noexcept {
    lane.position = static_cast<std::size_t>(index_[lane.mid]);
    __builtin_prefetch(old_.data() + lane.position);
    __builtin_prefetch(index_.data() + lane.low + (lane.mid - lane.low) / 2);
    __builtin_prefetch(index_.data() + lane.mid + (lane.high - lane.mid) / 2);
}

// The choice between the two ends, measuring those no compare reached.
bool InterleavedSearch::finish(Lane& lane) const noexcept {
    const auto measured = [&](std::size_t slot, std::size_t known) {
        if (known != unmeasured) {
            return known;
        }
        const auto position = static_cast<std::size_t>(index_[slot]);
        const std::size_t limit = std::min(old_.size() - position, lane.tail_len);
        const std::size_t quick = std::min(limit, quick_span);
        const auto agreed = static_cast<std::size_t>(detail::agreeing_run<detail::Direction::forward>(
            old_.data() + position, lane.tail, quick));
        return agreed == quick && quick < limit ? unmeasured : agreed;
    };
    const std::size_t low_agreed = measured(lane.low, lane.low_agreed);
    const std::size_t high_agreed = measured(lane.high, lane.high_agreed);
    if (low_agreed == unmeasured || high_agreed == unmeasured) {
        *lane.out = Match::given_up();
    } else if (low_agreed > high_agreed) {
        *lane.out = {static_cast<Position>(low_agreed), index_[lane.low]};
    } else {
        *lane.out = {static_cast<Position>(high_agreed), index_[lane.high]};
    }
    return true;
}

namespace {

// Searches at successive positions before a batch is searched: the scan
// often leaves a stretch of searches after a few, and the searches of a
// batch that the scan jumps over are wasted.
constexpr std::size_t consecutive_before_batches = 8;
// The first batch of a stretch is short in case the scan leaves it soon;
// each batch the scan uses up doubles the next.
constexpr std::size_t first_batch = InterleavedSearch::lanes;
// Where more than one in this many searches of a batch agree for long (text
// and other data with many repeats), each is made twice, and the searches go
// one by one for a while: the single finder remembers long compares.
constexpr std::size_t unanswered_share_to_pause = 16;
constexpr std::size_t pause_length = 4096;

}  // namespace

Match BatchFinder::find(std::span<const std::uint8_t> tail) const noexcept {
    const std::uint8_t* const end = new_bytes_.data() + new_bytes_.size();
    if (tail.data() + tail.size() != end || tail.empty()) {
        return single_.find(tail);
    }
    const auto probe = static_cast<std::size_t>(tail.data() - new_bytes_.data());
    if (interleaving_ && (probe < batch_start_ || probe >= batch_end_)) {
        consecutive_ = probe == last_probe_ + 1 ? consecutive_ + 1 : 0;
        if (consecutive_ >= consecutive_before_batches && probe >= one_by_one_until_) {
            batch_len_ = probe == batch_end_ ? std::clamp(batch_len_ * 2, first_batch, longest_batch)
                                            : first_batch;
            batch_start_ = probe;
            batch_end_ = probe + std::min(batch_len_, new_bytes_.size() - probe);
            const std::span<Match> batch = std::span(results_).first(batch_end_ - batch_start_);
            batch_.search(new_bytes_, batch_start_, batch);
            const auto unanswered = static_cast<std::size_t>(std::count_if(
                batch.begin(), batch.end(), [](const Match& match) { return match.was_given_up(); }));
            if (unanswered * unanswered_share_to_pause > batch.size()) {
                one_by_one_until_ = probe + pause_length;
            }
        }
    }
    last_probe_ = probe;
    if (probe >= batch_start_ && probe < batch_end_) {
        const Match match = results_[probe - batch_start_];
        if (!match.was_given_up()) {
            return match;
        }
    }
    return single_.find(tail);
}

}  // namespace bindelta
