/*
 * Walks the new bytes with a probe, looks up the longest old match at each stop and moves on until
 * a match beats the alignment carried from the last record. The stretch since the previous anchor
 * then grows forward and the accepted match grows backward, any overlap is split between them, and
 * one record with its diff and extra bytes is appended. That match becomes the next anchor. Empty
 * new input gives an empty delta.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "delta/match_search.hpp"
#include "support/scan_harness.hpp"

namespace bindelta::testing {

// The scan restated from its definitions instead of incrementally: the
// carried agreement is recounted over [probe, tally_end) at every acceptance
// test, and every extension and split candidate is scored from scratch.
inline ScannedDelta reference_scan(const std::vector<std::uint8_t>& old, const std::vector<std::uint8_t>& nw, const std::vector<Position>& index) {
    const auto old_len = static_cast<Position>(old.size());
    const auto new_len = static_cast<Position>(nw.size());
    auto n_at = [&](Position k) { return nw[static_cast<std::size_t>(k)]; };
    auto o_at = [&](Position k) { return old[static_cast<std::size_t>(k)]; };
    // Smallest length in 1..limit with the greatest positive score, else 0.
    auto best = [](Position limit, auto score) {
        Position best_len = 0;
        Position best_score = 0;
        for (Position i = 1; i <= limit; ++i) {
            if (score(i) > best_score) {
                best_score = score(i);
                best_len = i;
            }
        }
        return best_len;
    };

    ScannedDelta delta;
    Position probe = 0;
    Position found_len = 0;
    Position found_pos = 0;
    Position anchor_new = 0;
    Position anchor_old = 0;
    Position shift = 0;
    while (probe < new_len) {
        probe += found_len;
        Position tally_end = probe;
        Position agree = 0;
        while (probe < new_len) {
            const auto tail =
                std::span<const std::uint8_t>(nw).subspan(static_cast<std::size_t>(probe));
            const bindelta::Match match =
                bindelta::find_longest_match(index, old, tail, 0, old_len);
            found_len = match.length;
            found_pos = match.position;
            // Never shrinks while the probe advances: a match from 10 to 30 keeps the tally end at
            // 30 even if the lookup at 11 finds only 5 bytes.
            tally_end = std::max(tally_end, probe + found_len);
            agree = 0;
            for (Position k = probe; k < tally_end; ++k) {
                agree += k + shift < old_len && n_at(k) == o_at(k + shift) ? 1 : 0;
            }
            // Stops on a match that equals the carried alignment, or beats it by more than 8: with
            // 12 agreeing bytes, length 20 moves on and 21 stops.
            if ((found_len == agree && found_len != 0) || found_len > agree + 8) {
                break;
            }
            ++probe;
        }
        // The carried alignment already covers this match, so it is skipped without a record. At
        // the end of the input the last stretch must still be emitted.
        if (probe < new_len && found_len == agree) {
            continue;
        }

        Position fwd = best(std::min(probe - anchor_new, old_len - anchor_old), [&](Position i) {
            Position a = 0;
            for (Position k = 0; k < i; ++k) {
                a += n_at(anchor_new + k) == o_at(anchor_old + k) ? 1 : 0;
            }
            // Equal bytes minus differing ones: 3 equal out of 4 score 2.
            return 2 * a - i;
        });
        Position back = 0;
        if (probe < new_len) {
            back = best(std::min(probe - anchor_new, found_pos), [&](Position i) {
                Position b = 0;
                for (Position j = 1; j <= i; ++j) {
                    b += n_at(probe - j) == o_at(found_pos - j) ? 1 : 0;
                }
                return 2 * b - i;
            });
        }
        // With anchor 100, fwd 30, probe 140 and back 20, bytes 120 to 130 are claimed twice. A
        // split of 4 leaves fwd 24 and back 16, meeting at 124.
        const Position contested = (anchor_new + fwd) - (probe - back);
        if (contested > 0) {
            const Position s = probe - back;
            const Position split = best(contested, [&](Position len) {
                Position sum = 0;
                for (Position i = 0; i < len; ++i) {
                    sum += n_at(s + i) == o_at(anchor_old + fwd - contested + i) ? 1 : 0;
                    sum -= n_at(s + i) == o_at(found_pos - back + i) ? 1 : 0;
                }
                return sum;
            });
            fwd = fwd - contested + split;
            back -= split;
        }
        for (Position k = 0; k < fwd; ++k) {
            // The difference wraps modulo 256: new 3 over old 5 stores 254.
            delta.diff.push_back(
                static_cast<std::uint8_t>(n_at(anchor_new + k) - o_at(anchor_old + k)));
        }
        for (Position k = anchor_new + fwd; k < probe - back; ++k) {
            delta.extra.push_back(n_at(k));
        }
        // The seek is negative when the next stretch starts earlier in the old bytes.
        delta.records.push_back({fwd, (probe - back) - (anchor_new + fwd),
                                 (found_pos - back) - (anchor_old + fwd)});
        anchor_new = probe - back;
        anchor_old = found_pos - back;
        shift = found_pos - probe;
    }
    return delta;
}


}  // namespace bindelta::testing
