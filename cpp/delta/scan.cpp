#include "delta/scan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "delta/match_search.hpp"

namespace bindelta {

namespace {

// Smallest length 1 .. limit with the highest score, where the score gains 1
// for each agreeing pair and loses 1 for each other; 0 when no length scores
// above 0. agreeing_from(i, rest) counts the agreeing pairs from pair i on,
// at most rest. The score rises through a stretch of agreeing pairs, so only
// a stretch's end can be a new best, and stretches are crossed whole.
template <typename AgreeingFrom>
Position best_extension(Position limit, AgreeingFrom agreeing_from) noexcept {
    Position best_len = 0;
    Position best_score = 0;
    Position score = 0;
    Position i = 0;
    while (i < limit) {
        const Position run = agreeing_from(i, limit - i);
        i += run;
        score += run;
        if (score > best_score) {
            best_score = score;
            best_len = i;
        }
        if (i < limit) {
            ++i;  // the disagreeing pair
            --score;
        }
    }
    return best_len;
}

class DeltaScan {
public:
    DeltaScan(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
              const MatchFinder& finder, std::uint8_t* diff_buf, std::uint8_t* extra_buf,
              ScanSeam& seam) noexcept
        : old_(old.data()),
          new_(new_bytes.data()),
          new_span_(new_bytes),
          finder_(finder),
          old_len_(static_cast<Position>(old.size())),
          new_len_(static_cast<Position>(new_bytes.size())),
          diff_buf_(diff_buf),
          extra_buf_(extra_buf),
          seam_(seam) {}

    ScanResult run() noexcept {
        while (probe_ < new_len_) {
            if (!seam_.check_signals()) {
                return {false, diff_used_, extra_used_};
            }
            seam_.release_lock();
            const Position carried_agree = search_phase();
            seam_.acquire_lock();
            // A match that the pending alignment explains in full opens no
            // record; the next advance skips over it.
            if (found_len_ != carried_agree || probe_ == new_len_) {
                if (!emit()) {
                    return {false, diff_used_, extra_used_};
                }
            }
        }
        return {true, diff_used_, extra_used_};
    }

private:
    [[nodiscard]] bool agrees_with_carried(Position k) const noexcept {
        return k + carried_shift_ < old_len_ && new_[k] == old_[k + carried_shift_];
    }

    // Moves past the last match and searches position by position until a
    // match beats what the pending alignment already explains. Returns the
    // agreement count at the last acceptance test (0 when no search ran).
    Position search_phase() noexcept {
        Position carried_agree = 0;
        probe_ += found_len_;
        Position tally_end = probe_;
        while (probe_ < new_len_) {
            const Match match = finder_.find(new_span_.subspan(static_cast<std::size_t>(probe_)));
            found_len_ = match.length;
            found_pos_ = match.position;

            const Position match_end = probe_ + found_len_;
            for (Position k = tally_end; k < match_end; ++k) {
                if (agrees_with_carried(k)) {
                    ++carried_agree;
                }
            }
            tally_end = std::max(tally_end, match_end);

            if ((found_len_ == carried_agree && found_len_ != 0) ||
                found_len_ > carried_agree + 8) {
                break;
            }
            // The count may dip to -1 here after a zero-length search; the
            // next count over the same position puts it back.
            if (agrees_with_carried(probe_)) {
                --carried_agree;
            }
            ++probe_;
        }
        return carried_agree;
    }

    // Closes the pending run against the match at probe_ and carries the
    // match's alignment forward.
    bool emit() noexcept {
        const std::uint8_t* const fwd_new = new_ + anchor_new_;
        const std::uint8_t* const fwd_old = old_ + anchor_old_;
        Position fwd_len = best_extension(
            std::min(probe_ - anchor_new_, old_len_ - anchor_old_), [&](Position i, Position rest) {
                const auto count = static_cast<std::size_t>(rest);
                return common_prefix_length({fwd_new + i, count}, {fwd_old + i, count});
            });

        Position back_len = 0;
        if (probe_ < new_len_) {
            const std::uint8_t* const back_new_end = new_ + probe_;
            const std::uint8_t* const back_old_end = old_ + found_pos_;
            back_len = best_extension(
                std::min(probe_ - anchor_new_, found_pos_), [&](Position i, Position rest) {
                    const auto count = static_cast<std::size_t>(rest);
                    return common_suffix_length({back_new_end - i - rest, count},
                                                {back_old_end - i - rest, count});
                });
        }

        // Both runs claim the overlap: the forward run keeps the prefix of it
        // where its own alignment does best against the match's.
        if (anchor_new_ + fwd_len > probe_ - back_len) {
            const Position contested_len = (anchor_new_ + fwd_len) - (probe_ - back_len);
            const Position start = probe_ - back_len;
            const std::uint8_t* const contested_fwd_old =
                old_ + (anchor_old_ + fwd_len - contested_len);
            const std::uint8_t* const contested_back_old = old_ + (found_pos_ - back_len);
            Position sum = 0;
            Position best_sum = 0;
            Position split_len = 0;
            for (Position i = 0; i < contested_len; ++i) {
                const std::uint8_t byte = new_[start + i];
                if (byte == contested_fwd_old[i]) {
                    ++sum;
                }
                if (byte == contested_back_old[i]) {
                    --sum;
                }
                if (sum > best_sum) {
                    best_sum = sum;
                    split_len = i + 1;
                }
            }
            fwd_len = fwd_len - contested_len + split_len;
            back_len -= split_len;
        }

        std::uint8_t* const diff_out = diff_buf_ + diff_used_;
        for (Position k = 0; k < fwd_len; ++k) {
            diff_out[k] = static_cast<std::uint8_t>(fwd_new[k] - fwd_old[k]);
        }

        const Position extra_start = anchor_new_ + fwd_len;
        const Position extra_len = (probe_ - back_len) - extra_start;
        if (extra_len > 0) {
            std::memcpy(extra_buf_ + extra_used_, new_ + extra_start,
                        static_cast<std::size_t>(extra_len));
        }

        diff_used_ += fwd_len;
        extra_used_ += extra_len;

        const Position old_seek = (found_pos_ - back_len) - (anchor_old_ + fwd_len);
        if (!seam_.take_record(fwd_len, extra_len, old_seek)) {
            return false;
        }

        anchor_new_ = probe_ - back_len;
        anchor_old_ = found_pos_ - back_len;
        carried_shift_ = found_pos_ - probe_;
        return true;
    }

    const std::uint8_t* old_;
    const std::uint8_t* new_;
    std::span<const std::uint8_t> new_span_;
    const MatchFinder& finder_;
    Position old_len_;
    Position new_len_;
    std::uint8_t* diff_buf_;
    std::uint8_t* extra_buf_;
    ScanSeam& seam_;

    Position probe_ = 0;
    Position found_len_ = 0;
    Position found_pos_ = 0;
    Position anchor_new_ = 0;
    Position anchor_old_ = 0;
    Position carried_shift_ = 0;
    Position diff_used_ = 0;
    Position extra_used_ = 0;
};

}  // namespace

ScanResult scan_delta(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                      const MatchFinder& finder, std::uint8_t* diff_buf, std::uint8_t* extra_buf,
                      ScanSeam& seam) noexcept {
    return DeltaScan(old, new_bytes, finder, diff_buf, extra_buf, seam).run();
}

}  // namespace bindelta
