#include "delta/scan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "delta/match_search.hpp"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define BINDELTA_SCAN_SSE2 1
#endif

namespace bindelta {

namespace {

// How many of the pairs a[i], b[i] below count agree, eight at a time: an
// agreeing pair is a zero byte of a ^ b. Long matches are counted over every
// byte, and on long-match inputs this count was a third of the scan.
Position agreeing_pairs(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) noexcept {
    constexpr std::uint64_t low_bits = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    std::size_t agreed = 0;
    std::size_t k = 0;
#ifdef BINDELTA_SCAN_SSE2
    // Long counts sixteen at a time: each agreeing pair adds one to its
    // lane's byte, and the bytes are added up before any can reach 256.
    // Short ones, most of them, go eight at a time: setting the lanes up
    // and adding them cost more there than they save.
    constexpr std::size_t lanes = 16;
    constexpr std::size_t rounds_max = 255;
    constexpr std::size_t lanes_from = 256;
    if (count >= lanes_from) {
        __m128i total = _mm_setzero_si128();
        while (count - k >= lanes) {
            __m128i lane_counts = _mm_setzero_si128();
            const std::size_t rounds = std::min((count - k) / lanes, rounds_max);
            for (std::size_t r = 0; r < rounds; ++r, k += lanes) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
                lane_counts = _mm_sub_epi8(lane_counts, _mm_cmpeq_epi8(x, y));
            }
            total = _mm_add_epi64(total, _mm_sad_epu8(lane_counts, _mm_setzero_si128()));
        }
        agreed = static_cast<std::size_t>(_mm_cvtsi128_si64(total)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
    }
#endif
    for (; count - k >= sizeof(std::uint64_t); k += sizeof(std::uint64_t)) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + k, sizeof x);
        std::memcpy(&y, b + k, sizeof y);
        const std::uint64_t diff = x ^ y;
        // The top bit of each byte is set exactly where that byte is zero;
        // the multiply adds those eight bits up in the top byte.
        const std::uint64_t zero = ~(((diff & low_bits) + low_bits) | diff | low_bits);
        agreed += static_cast<std::size_t>(((zero >> 7) * ones) >> 56);
    }
    for (; k < count; ++k) {
        agreed += a[k] == b[k] ? 1 : 0;
    }
    return static_cast<Position>(agreed);
}

// Pairs that best_extension counts at once where the score lies below the
// best.
constexpr Position extension_block = 32;

// Smallest length 1 .. limit with the highest score, where the score gains 1
// for each agreeing pair and loses 1 for each other; 0 when no length scores
// above 0. agreeing_from(i, rest) counts the agreeing pairs from pair i on,
// at most rest, and agreeing_in_block(i) those among the extension_block
// pairs from pair i. The score rises through a stretch of agreeing pairs, so
// only a stretch's end can be a new best, and stretches are crossed whole;
// agreeing_from is mostly called at a disagreeing pair, and answers those
// at once. Below the best, a block whose agreeing pairs could not lift the
// score past it cannot hold a new best either, and is crossed whole: past a
// long match the extensions run on through unrelated bytes, one pair at a
// time otherwise.
template <typename AgreeingFrom, typename AgreeingInBlock>
Position best_extension(Position limit, AgreeingFrom agreeing_from,
                        AgreeingInBlock agreeing_in_block) noexcept {
    Position best_len = 0;
    Position best_score = 0;
    Position score = 0;
    Position i = 0;
    // Where a block counted in vain ends: pairs before it go one by one, so
    // that a stretch of many agreeing pairs is not counted again and again.
    Position counted_to = 0;
    while (i < limit) {
        if (score < best_score && i >= counted_to && limit - i >= extension_block) {
            const Position agreeing = agreeing_in_block(i);
            if (score + agreeing <= best_score) {
                score += 2 * agreeing - extension_block;
                i += extension_block;
                if (score + (limit - i) <= best_score) {
                    break;
                }
                continue;
            }
            counted_to = i + extension_block;
        }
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
        // Not even agreeing pairs all the way could pass the best now: the
        // rest of a long unrelated stretch need not be looked at.
        if (score + (limit - i) <= best_score) {
            break;
        }
    }
    return best_len;
}

// Work units of a step: one per search, one per this many bytes counted,
// compared or written.
constexpr Position bytes_per_unit = 256;

std::size_t units_for(Position bytes) noexcept {
    return static_cast<std::size_t>(bytes / bytes_per_unit);
}

// Bytes of per-byte work (counting, writing) a step still takes on in one
// piece: what its budget has left, and at least one unit's worth, so that
// long runs straddle steps.
Position piece_within(std::size_t budget, std::size_t spent) noexcept {
    constexpr std::size_t most_units = std::size_t{1} << 12;
    const std::size_t units = spent < budget ? std::min(budget - spent, most_units) : 1;
    return static_cast<Position>(std::max<std::size_t>(units, 1)) * bytes_per_unit;
}

}  // namespace

DeltaScan::DeltaScan(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                     const MatchFinder& finder, std::uint8_t* diff_buf,
                     std::uint8_t* extra_buf) noexcept
    : old_(old.data()),
      new_(new_bytes.data()),
      finder_(finder),
      old_len_(static_cast<Position>(old.size())),
      diff_buf_(diff_buf),
      extra_buf_(extra_buf),
      phase_(old, new_bytes) {}

std::size_t DeltaScan::step(std::span<ScanRecord> records, std::size_t budget) noexcept {
    std::size_t written = 0;
    std::size_t spent = 0;
    gave_up_ = false;
    while (written < records.size() && spent < budget) {
        if (!emitting_) {
            if (!searching_) {
                if (phase_.probe() >= phase_.new_len()) {
                    break;
                }
                phase_.begin();
                searching_ = true;
            }
            const SearchPhase::Outcome outcome = phase_.search(finder_, budget, spent);
            if (outcome != SearchPhase::Outcome::accepted) {
                gave_up_ = outcome == SearchPhase::Outcome::given_up;
                break;
            }
            searching_ = false;
            // The next advance skips over a match that opens no record.
            if (!phase_.opens_record()) {
                continue;
            }
            start_emission();
            ++spent;
        }
        if (!write_emission(budget, spent)) {
            break;
        }
        records[written++] = finish_emission();
    }
    return written;
}

SearchPhase::Outcome SearchPhase::search(const MatchFinder& finder, std::size_t budget,
                                         std::size_t& spent) noexcept {
    // A long match's agreement is counted in pieces, so that the count can
    // straddle steps too.
    while (probe_ < new_len_) {
        if (spent >= budget) {
            return Outcome::budget_spent;
        }
        if (!tallying_) {
            const Match match = finder.find(new_span_.subspan(static_cast<std::size_t>(probe_)));
            if (match.was_given_up()) {
                return Outcome::given_up;
            }
            found_len_ = match.length;
            found_pos_ = match.position;
            tallying_ = true;
            ++spent;
        }
        const Position match_end = probe_ + found_len_;
        while (tally_end_ < match_end) {
            // Most matches are short and counted at once.
            const Position to = match_end - tally_end_ <= bytes_per_unit
                                    ? match_end
                                    : std::min(match_end, tally_end_ + piece_within(budget, spent));
            carried_agree_ += agreeing_in(tally_end_, to);
            spent += units_for(to - tally_end_);
            tally_end_ = to;
            if (tally_end_ < match_end && spent >= budget) {
                return Outcome::budget_spent;
            }
        }
        tallying_ = false;

        if ((found_len_ == carried_agree_ && found_len_ != 0) ||
            found_len_ > carried_agree_ + 8) {
            return Outcome::accepted;
        }
        // The count may dip to -1 here after a zero-length search; the next
        // count over the same position puts it back.
        if (agrees_with_carried(probe_)) {
            --carried_agree_;
        }
        ++probe_;
    }
    return Outcome::accepted;
}

Position SearchPhase::agreeing_in(Position from, Position to) const noexcept {
    // The alignment runs out where it points past the old bytes' end.
    const Position end = std::min(to, old_len_ - carried_shift_);
    if (end <= from) {
        return 0;
    }
    return agreeing_pairs(new_ + from, old_ + from + carried_shift_,
                          static_cast<std::size_t>(end - from));
}

Position DeltaScan::forward_extension() const noexcept {
    const std::uint8_t* const fwd_new = new_ + anchor_new_;
    const std::uint8_t* const fwd_old = old_ + anchor_old_;
    return best_extension(std::min(phase_.probe() - anchor_new_, old_len_ - anchor_old_),
                          [&](Position i, Position rest) {
                              if (fwd_new[i] != fwd_old[i]) {
                                  return Position{0};
                              }
                              const auto count = static_cast<std::size_t>(rest);
                              return common_prefix_length({fwd_new + i, count},
                                                          {fwd_old + i, count});
                          },
                          [&](Position i) {
                              return agreeing_pairs(fwd_new + i, fwd_old + i, extension_block);
                          });
}

Position DeltaScan::backward_extension() const noexcept {
    const Position probe = phase_.probe();
    const Position found_pos = phase_.found_pos();
    if (probe >= phase_.new_len()) {
        return 0;
    }
    const std::uint8_t* const back_new_end = new_ + probe;
    const std::uint8_t* const back_old_end = old_ + found_pos;
    return best_extension(std::min(probe - anchor_new_, found_pos),
                          [&](Position i, Position rest) {
                              if (back_new_end[-1 - i] != back_old_end[-1 - i]) {
                                  return Position{0};
                              }
                              const auto count = static_cast<std::size_t>(rest);
                              return common_suffix_length({back_new_end - i - rest, count},
                                                          {back_old_end - i - rest, count});
                          },
                          [&](Position i) {
                              return agreeing_pairs(back_new_end - i - extension_block,
                                                    back_old_end - i - extension_block,
                                                    extension_block);
                          });
}

// Where both runs claim the overlap, the forward run keeps the prefix of it
// where its own alignment does best against the match's. Returns how many
// contested bytes the forward run keeps.
Position DeltaScan::contested_split(Position fwd_len, Position back_len) const noexcept {
    const Position start = phase_.probe() - back_len;
    const Position contested_len = (anchor_new_ + fwd_len) - start;
    const std::uint8_t* const contested_fwd_old = old_ + (anchor_old_ + fwd_len - contested_len);
    const std::uint8_t* const contested_back_old = old_ + (phase_.found_pos() - back_len);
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
    return split_len;
}

// Closes the pending run against the match at the probe: settles how far the
// forward and backward runs reach. The bytes are written by write_emission.
void DeltaScan::start_emission() noexcept {
    Position fwd_len = forward_extension();
    Position back_len = backward_extension();
    if (anchor_new_ + fwd_len > phase_.probe() - back_len) {
        const Position contested_len = (anchor_new_ + fwd_len) - (phase_.probe() - back_len);
        const Position split_len = contested_split(fwd_len, back_len);
        fwd_len = fwd_len - contested_len + split_len;
        back_len -= split_len;
    }
    emit_fwd_len_ = fwd_len;
    emit_back_len_ = back_len;
    emit_written_ = 0;
    emitting_ = true;
}

// Writes the pending record's diff bytes, then its extra bytes, in pieces.
// Returns false when the budget ran out first; the next step goes on.
bool DeltaScan::write_emission(std::size_t budget, std::size_t& spent) noexcept {
    const Position fwd_len = emit_fwd_len_;
    const Position extra_start = anchor_new_ + fwd_len;
    const Position extra_len = (phase_.probe() - emit_back_len_) - extra_start;
    const Position total = fwd_len + std::max(extra_len, Position{0});
    while (emit_written_ < total) {
        const Position from = emit_written_;
        const Position to = std::min(total, from + piece_within(budget, spent));
        // The diff bytes [0, fwd_len), then the extra bytes.
        const Position diff_to = std::min(to, fwd_len);
        const std::uint8_t* const fwd_new = new_ + anchor_new_;
        const std::uint8_t* const fwd_old = old_ + anchor_old_;
        std::uint8_t* const diff_out = diff_buf_ + diff_used_;
        for (Position k = from; k < diff_to; ++k) {
            diff_out[k] = static_cast<std::uint8_t>(fwd_new[k] - fwd_old[k]);
        }
        const Position extra_from = std::max(from, fwd_len) - fwd_len;
        const Position extra_to = to - fwd_len;
        if (extra_to > extra_from) {
            std::memcpy(extra_buf_ + extra_used_ + extra_from, new_ + extra_start + extra_from,
                        static_cast<std::size_t>(extra_to - extra_from));
        }
        spent += units_for(to - from);
        emit_written_ = to;
        if (emit_written_ < total && spent >= budget) {
            return false;
        }
    }
    return true;
}

// The record of the written emission; carries the match's alignment forward.
ScanRecord DeltaScan::finish_emission() noexcept {
    const Position fwd_len = emit_fwd_len_;
    const Position back_len = emit_back_len_;
    const Position probe = phase_.probe();
    const Position found_pos = phase_.found_pos();
    const Position extra_len = (probe - back_len) - (anchor_new_ + fwd_len);
    diff_used_ += fwd_len;
    extra_used_ += extra_len;
    const ScanRecord record{fwd_len, extra_len, (found_pos - back_len) - (anchor_old_ + fwd_len)};
    anchor_new_ = probe - back_len;
    anchor_old_ = found_pos - back_len;
    phase_.carry_match();
    emitting_ = false;
    return record;
}

}  // namespace bindelta
