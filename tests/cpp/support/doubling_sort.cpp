#include "support/doubling_sort.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

namespace bindelta {

namespace {

// Groups smaller than this are settled by selection; larger ones are
// partitioned three ways.
constexpr Position selection_limit = 16;

// Positions and group numbers never exceed n <= 2^31 - 2, so the sign bit of
// an index slot or a group_of entry is free to carry a mark while a group is
// being refined.
constexpr Position mark_bit = std::numeric_limits<Position>::min();
constexpr Position value_bits = std::numeric_limits<Position>::max();

// Refines one group in the doubling pass with offset h.
//
// Each partition refines its lower part completely before numbering its
// equal part and moving on to its upper part, and keys are read live, so
// the numbers must be written in exactly that order. A nested partition of a
// lower part leaves its own equal and upper parts pending to the right of the
// range being worked on; these pending stretches nest without bound (one per
// level, and a level can be as little as one slot smaller than the one above
// it), so no fixed stack holds them. Instead each pending stretch is recorded
// in the slots themselves, which nothing reads until the work gets back to
// them:
//   - the first slot of a pending equal part has the mark bit set in the
//     index;
//   - the first position of a non-empty pending upper part has the mark bit
//     set in group_of.
// The stretches lie left to right, innermost first, so when the range being
// worked on is finished its end is the start of the innermost pending equal
// part; a scan to the next marks gives back the equal and upper ends. Keys
// mask the mark off, so they read what an unmarked array would hold.
class GroupRefiner {
public:
    GroupRefiner(Position* index, Position* group_of, std::int64_t h) noexcept
        : index_(index), group_of_(group_of), h_(h) {}

    void refine(Position first, Position count) noexcept {
        const Position group_end = first + count;
        Position start = first;
        Position end = group_end;
        for (;;) {
            while (end - start >= selection_limit) {
                const auto [lower_end, equal_end] = partition(start, end);
                if (lower_end - start >= selection_limit) {
                    // Defer the equal and upper parts and descend into the
                    // lower part, which is partitioned in turn.
                    index_[lower_end] |= mark_bit;
                    if (equal_end < end) {
                        group_of_[index_[equal_end]] |= mark_bit;
                    }
                    end = lower_end;
                    continue;
                }
                if (lower_end > start) {
                    select(start, lower_end);
                }
                number_equal_part(lower_end, equal_end);
                start = equal_end;
            }
            if (start < end) {
                select(start, end);
            }
            if (end == group_end) {
                return;
            }
            resume_pending(end, group_end, start, end);
        }
    }

private:
    struct Parts {
        Position lower_end;
        Position equal_end;
    };

    [[nodiscard]] Position key(Position slot) const noexcept {
        return group_of_[index_[slot] + h_] & value_bits;
    }

    void swap_slots(Position a, Position b) const noexcept {
        std::swap(index_[a], index_[b]);
    }

    // Three-way partition of slots start .. end - 1 around the key of the
    // middle slot.
    Parts partition(Position start, Position end) const noexcept {
        const Position pivot = key(start + (end - start) / 2);
        Position less = 0;
        Position equal = 0;
        for (Position i = start; i < end; ++i) {
            const Position k = key(i);
            if (k < pivot) {
                ++less;
            } else if (k == pivot) {
                ++equal;
            }
        }
        const Position lower_end = start + less;
        const Position equal_end = lower_end + equal;

        Position i = start;
        Position e = 0;
        Position u = 0;
        while (i < lower_end) {
            const Position k = key(i);
            if (k < pivot) {
                ++i;
            } else if (k == pivot) {
                swap_slots(i, lower_end + e);
                ++e;
            } else {
                swap_slots(i, equal_end + u);
                ++u;
            }
        }
        while (lower_end + e < equal_end) {
            if (key(lower_end + e) == pivot) {
                ++e;
            } else {
                swap_slots(lower_end + e, equal_end + u);
                ++u;
            }
        }
        return {lower_end, equal_end};
    }

    // Settles slots start .. end - 1 from left to right by repeatedly
    // collecting the positions with the smallest key.
    void select(Position start, Position end) const noexcept {
        Position k = start;
        while (k < end) {
            Position smallest = key(k);
            Position j = 1;
            for (Position i = k + 1; i < end; ++i) {
                const Position v = key(i);
                if (v < smallest) {
                    smallest = v;
                    j = 0;
                }
                if (v == smallest) {
                    swap_slots(k + j, i);
                    ++j;
                }
            }
            const Position group = k + j - 1;
            for (Position t = k; t < k + j; ++t) {
                group_of_[index_[t]] = group;
            }
            if (j == 1) {
                index_[k] = -1;
            }
            k += j;
        }
    }

    void number_equal_part(Position lower_end, Position equal_end) const noexcept {
        const Position group = equal_end - 1;
        for (Position s = lower_end; s < equal_end; ++s) {
            group_of_[index_[s]] = group;
        }
        if (equal_end - lower_end == 1) {
            index_[lower_end] = -1;
        }
    }

    // Picks up the innermost pending partition, whose equal part begins at
    // slot lower_end: numbers the equal part and leaves its upper part as
    // the range start .. end - 1 (possibly empty).
    void resume_pending(Position lower_end, Position group_end, Position& start,
                        Position& end) const noexcept {
        index_[lower_end] &= value_bits;
        // The equal part stops at the upper part's mark, at the next pending
        // equal part or at the group's end, whichever comes first.
        Position equal_end = lower_end + 1;
        while (equal_end < group_end && index_[equal_end] >= 0 &&
               group_of_[index_[equal_end]] >= 0) {
            ++equal_end;
        }
        Position upper_end = equal_end;
        if (upper_end < group_end && index_[upper_end] >= 0) {
            group_of_[index_[upper_end]] &= value_bits;
            ++upper_end;
            while (upper_end < group_end && index_[upper_end] >= 0) {
                ++upper_end;
            }
        }
        number_equal_part(lower_end, equal_end);
        start = equal_end;
        end = upper_end;
    }

    Position* index_;
    Position* group_of_;
    std::int64_t h_;
};

}  // namespace

void build_suffix_index_by_doubling(std::span<Position> index, std::span<Position> group_of,
                        std::span<const std::uint8_t> old) noexcept {
    const auto n = static_cast<Position>(old.size());
    Position* const slots = index.data();
    Position* const groups = group_of.data();
    const std::uint8_t* const bytes = old.data();

    std::array<Position, 256> bucket{};
    for (Position p = 0; p < n; ++p) {
        ++bucket[bytes[p]];
    }
    for (std::size_t b = 1; b < bucket.size(); ++b) {
        bucket[b] += bucket[b - 1];
    }
    for (std::size_t b = bucket.size() - 1; b > 0; --b) {
        bucket[b] = bucket[b - 1];
    }
    bucket[0] = 0;
    // Slot 0 is kept for the empty suffix; afterwards each counter holds the
    // last slot of its bucket.
    for (Position p = 0; p < n; ++p) {
        slots[++bucket[bytes[p]]] = p;
    }
    slots[0] = n;
    for (Position p = 0; p < n; ++p) {
        groups[p] = bucket[bytes[p]];
    }
    groups[n] = 0;
    // A lone byte 0 stays a one-slot group; the first pass settles it.
    for (std::size_t b = 1; b < bucket.size(); ++b) {
        if (bucket[b] == bucket[b - 1] + 1) {
            slots[bucket[b]] = -1;
        }
    }
    slots[0] = -1;

    // h stays 64-bit: it doubles once more after the last pass that needs it.
    for (std::int64_t h = 1; slots[0] != -(n + 1); h *= 2) {
        GroupRefiner refiner(slots, groups, h);
        Position i = 0;
        Position run = 0;
        while (i <= n) {
            if (slots[i] < 0) {
                run -= slots[i];
                i -= slots[i];
                continue;
            }
            if (run > 0) {
                slots[i - run] = -run;
            }
            const Position last = groups[slots[i]];
            refiner.refine(i, last - i + 1);
            i = last + 1;
            run = 0;
        }
        if (run > 0) {
            slots[i - run] = -run;
        }
    }

    for (Position p = 0; p <= n; ++p) {
        slots[groups[p]] = p;
    }
}

std::vector<Position> suffix_index_by_doubling(std::span<const std::uint8_t> old) {
    std::vector<Position> index(old.size() + 1);
    std::vector<Position> group_of(old.size() + 1);
    build_suffix_index_by_doubling(index, group_of, old);
    return index;
}

}  // namespace bindelta
