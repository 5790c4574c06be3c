#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "delta/match_search.hpp"
#include "delta/position.hpp"

namespace bindelta {

// One control record of a delta.
struct ScanRecord {
    Position diff_len;
    Position extra_len;
    Position old_seek;
    friend bool operator==(const ScanRecord&, const ScanRecord&) = default;
};

// The part of the scan that decides where it searches: from the end of one
// accepted match it searches position by position, counting how much of
// each match the pending alignment explains, until a match is accepted.
// Which positions are searched depends only on where an iteration begins
// and on the carried shift, never on the records written, so the scan's
// searches can be followed ahead of it from any such state.
class SearchPhase {
public:
    SearchPhase(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes) noexcept
        : old_(old.data()),
          new_(new_bytes.data()),
          new_span_(new_bytes),
          old_len_(static_cast<Position>(old.size())),
          new_len_(static_cast<Position>(new_bytes.size())) {}

    // The state just after a record was opened for `match` at `probe`.
    void start_after(Position probe, Match match) noexcept {
        probe_ = probe;
        found_len_ = match.length;
        found_pos_ = match.position;
        carry_match();
    }
    // A new iteration: moves past the last match.
    void begin() noexcept {
        carried_agree_ = 0;
        probe_ += found_len_;
        tally_end_ = probe_;
    }
    enum class Outcome { accepted, budget_spent, given_up };
    // Searches until a match beats what the pending alignment explains, or
    // the new bytes end, spending about one unit per search and per 256
    // bytes counted. Given up or out of budget, the next call goes on where
    // this one stopped, the search given up asked for again.
    Outcome search(const MatchFinder& finder, std::size_t budget, std::size_t& spent) noexcept;
    // Whether the accepted match opens a record: one that the pending
    // alignment explains in full does not, unless the new bytes ended.
    [[nodiscard]] bool opens_record() const noexcept {
        return found_len_ != carried_agree_ || probe_ == new_len_;
    }
    // The record opened carries the match's alignment on.
    void carry_match() noexcept { carried_shift_ = found_pos_ - probe_; }

    [[nodiscard]] Position probe() const noexcept { return probe_; }
    [[nodiscard]] Position found_len() const noexcept { return found_len_; }
    [[nodiscard]] Position found_pos() const noexcept { return found_pos_; }
    [[nodiscard]] Position new_len() const noexcept { return new_len_; }

private:
    [[nodiscard]] bool agrees_with_carried(Position k) const noexcept {
        return k + carried_shift_ < old_len_ && new_[k] == old_[k + carried_shift_];
    }
    // How many positions of [from, to) agree with the carried alignment.
    [[nodiscard]] Position agreeing_in(Position from, Position to) const noexcept;

    const std::uint8_t* old_;
    const std::uint8_t* new_;
    std::span<const std::uint8_t> new_span_;
    Position old_len_;
    Position new_len_;
    Position probe_ = 0;
    Position found_len_ = 0;
    Position found_pos_ = 0;
    Position carried_shift_ = 0;
    Position carried_agree_ = 0;
    Position tally_end_ = 0;
    // The last search's match is still being counted.
    bool tallying_ = false;
};

// Walks the new bytes against the old ones, looking matches up through a
// finder, and writes diff bytes to diff_buf and extra bytes to extra_buf
// (each new_bytes.size() bytes at least). The scan runs in steps: each step
// goes on exactly where the last one stopped, so how the work is cut into
// steps never changes the delta. Requires
// old.size() + new_bytes.size() <= 2^31 - 1.
class DeltaScan {
public:
    DeltaScan(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
              const MatchFinder& finder, std::uint8_t* diff_buf, std::uint8_t* extra_buf) noexcept;

    // Scans on until `records` is full, about `budget` units of work are
    // spent (one per search, one per 256 bytes compared or written), the
    // finder gives a search up or the new bytes are used up. Returns how
    // many records it put at the front of `records`. At least one search
    // or record is made when `records` and `budget` are not empty and the
    // finder gives nothing up.
    std::size_t step(std::span<ScanRecord> records, std::size_t budget) noexcept;

    // Whether the last step ended on a search the finder gave up; the next
    // step asks for it again.
    [[nodiscard]] bool gave_up() const noexcept { return gave_up_; }

    [[nodiscard]] bool finished() const noexcept {
        return !searching_ && !emitting_ && phase_.probe() >= phase_.new_len();
    }
    // New bytes the scan has moved past.
    [[nodiscard]] Position scanned() const noexcept { return phase_.probe(); }
    // Diff and extra bytes written so far, those of a record not yet
    // complete included.
    [[nodiscard]] Position bytes_written() const noexcept {
        return diff_used_ + extra_used_ + (emitting_ ? emit_written_ : 0);
    }
    [[nodiscard]] Position diff_used() const noexcept { return diff_used_; }
    [[nodiscard]] Position extra_used() const noexcept { return extra_used_; }

private:
    Position forward_extension() const noexcept;
    Position backward_extension() const noexcept;
    Position contested_split(Position fwd_len, Position back_len) const noexcept;
    void start_emission() noexcept;
    bool write_emission(std::size_t budget, std::size_t& spent) noexcept;
    ScanRecord finish_emission() noexcept;

    const std::uint8_t* old_;
    const std::uint8_t* new_;
    const MatchFinder& finder_;
    Position old_len_;
    std::uint8_t* diff_buf_;
    std::uint8_t* extra_buf_;

    SearchPhase phase_;
    Position anchor_new_ = 0;
    Position anchor_old_ = 0;
    Position diff_used_ = 0;
    Position extra_used_ = 0;
    // The search phase in progress, kept so that a step can end inside it.
    bool searching_ = false;
    // A record whose runs are settled and whose bytes are being written.
    bool emitting_ = false;
    Position emit_fwd_len_ = 0;
    Position emit_back_len_ = 0;
    Position emit_written_ = 0;
    bool gave_up_ = false;
};

}  // namespace bindelta
