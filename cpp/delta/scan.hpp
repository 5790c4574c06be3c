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
        return !searching_ && !emitting_ && probe_ >= new_len_;
    }
    // New bytes the scan has moved past.
    [[nodiscard]] Position scanned() const noexcept { return probe_; }
    // Diff and extra bytes written so far, those of a record not yet
    // complete included.
    [[nodiscard]] Position bytes_written() const noexcept {
        return diff_used_ + extra_used_ + (emitting_ ? emit_written_ : 0);
    }
    [[nodiscard]] Position diff_used() const noexcept { return diff_used_; }
    [[nodiscard]] Position extra_used() const noexcept { return extra_used_; }

private:
    [[nodiscard]] bool agrees_with_carried(Position k) const noexcept {
        return k + carried_shift_ < old_len_ && new_[k] == old_[k + carried_shift_];
    }
    bool search_until_accepted(std::size_t budget, std::size_t& spent) noexcept;
    Position forward_extension() const noexcept;
    Position backward_extension() const noexcept;
    Position contested_split(Position fwd_len, Position back_len) const noexcept;
    void start_emission() noexcept;
    bool write_emission(std::size_t budget, std::size_t& spent) noexcept;
    ScanRecord finish_emission() noexcept;

    const std::uint8_t* old_;
    const std::uint8_t* new_;
    std::span<const std::uint8_t> new_span_;
    const MatchFinder& finder_;
    Position old_len_;
    Position new_len_;
    std::uint8_t* diff_buf_;
    std::uint8_t* extra_buf_;

    Position probe_ = 0;
    Position found_len_ = 0;
    Position found_pos_ = 0;
    Position anchor_new_ = 0;
    Position anchor_old_ = 0;
    Position carried_shift_ = 0;
    Position diff_used_ = 0;
    Position extra_used_ = 0;
    // The search phase in progress, kept so that a step can end inside it.
    bool searching_ = false;
    Position carried_agree_ = 0;
    Position tally_end_ = 0;
    // The last search's match is still being counted.
    bool tallying_ = false;
    // A record whose runs are settled and whose bytes are being written.
    bool emitting_ = false;
    Position emit_fwd_len_ = 0;
    Position emit_back_len_ = 0;
    Position emit_written_ = 0;
    bool gave_up_ = false;
};

}  // namespace bindelta
