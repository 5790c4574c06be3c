#include "delta/search_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace bindelta {

namespace {

// Tree entries and, while the tree is built, visited marks use the top bit;
// common prefixes stay below 2^31 because n does.
constexpr std::uint32_t top_bit = 0x80000000U;
constexpr std::uint32_t value_mask = 0x7FFFFFFFU;

std::uint32_t as_bits(Position value) { return static_cast<std::uint32_t>(value); }
Position from_bits(std::uint32_t bits) { return static_cast<Position>(bits); }
std::size_t at(Position value) { return static_cast<std::size_t>(value); }

// First i in [start, limit) with a[i] != b[i], or limit. The caller knows the
// bytes before start agree.
std::size_t mismatch_from(const std::uint8_t* a, const std::uint8_t* b, std::size_t start,
                          std::size_t limit) noexcept {
    std::size_t i = start;
    for (; i + 8 <= limit; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            const std::uint64_t differing = x ^ y;
            if constexpr (std::endian::native == std::endian::little) {
                return i + static_cast<std::size_t>(std::countr_zero(differing)) / 8;
            } else {
                return i + static_cast<std::size_t>(std::countl_zero(differing)) / 8;
            }
        }
    }
    while (i < limit && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Common prefix of each suffix with the one ranked just before it, stored by
// position; the slot order comes after.
void permuted_common_prefixes(std::span<const Position> index, std::span<const std::uint8_t> old,
                              Position* prefix) noexcept {
    const std::size_t n = old.size();
    for (std::size_t k = 1; k <= n; ++k) {
        prefix[at(index[k])] = index[k - 1];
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
    }
    prefix[n] = 0;
}

// Reorders values[position] into values[slot] (values[k] = values[index[k]])
// in place, following the permutation's cycles and marking finished entries
// with the top bit.
void gather_by_slot(std::span<const Position> index, Position* values) noexcept {
    const std::size_t slots = index.size();
    for (std::size_t start = 0; start < slots; ++start) {
        if ((as_bits(values[start]) & top_bit) != 0) {
            continue;
        }
        const Position first = values[start];
        std::size_t j = start;
        for (;;) {
            const std::size_t source = at(index[j]);
            const Position value = source == start ? first : values[source];
            values[j] = from_bits(as_bits(value) | top_bit);
            if (source == start) {
                break;
            }
            j = source;
        }
    }
    for (std::size_t k = 0; k < slots; ++k) {
        values[k] = from_bits(as_bits(values[k]) & value_mask);
    }
}

// Post-order over the bisection's ranges: returns the smallest neighbour
// prefix in (low, high], which is the common prefix of the suffixes at slots
// low and high, and writes each mid's entry once both halves have read the
// values they need.
std::uint32_t settle_range(Position* tree, std::size_t low, std::size_t high) noexcept {
    if (high - low == 1) {
        return as_bits(tree[high]);
    }
    const std::size_t mid = low + (high - low) / 2;
    const std::uint32_t left = settle_range(tree, low, mid);
    const std::uint32_t right = settle_range(tree, mid, high);
    tree[mid] = from_bits(left >= right ? (left | top_bit) : right);
    return std::min(left, right);
}

}  // namespace

void build_search_tree(std::span<const Position> index, std::span<const std::uint8_t> old,
                       std::span<Position> tree) noexcept {
    const std::size_t n = old.size();
    permuted_common_prefixes(index, old, tree.data());
    gather_by_slot(index, tree.data());
    if (n >= 2) {
        settle_range(tree.data(), 0, n);
    }
}

Match find_longest_match_guided(std::span<const Position> index, std::span<const Position> tree,
                                std::span<const std::uint8_t> old,
                                std::span<const std::uint8_t> tail) noexcept {
    const std::size_t n = old.size();
    const std::uint8_t* old_bytes = old.data();
    const std::uint8_t* tail_bytes = tail.data();
    std::size_t low = 0;
    std::size_t high = n;
    // Exact common prefixes of the tail with the suffixes at slots low and
    // high. Slot 0 is the empty suffix, so low_prefix starts exact; the
    // suffix at slot n was never compared, so high_prefix counts only once
    // high has moved (it stays 0, below any low_prefix, until then).
    std::size_t low_prefix = 0;
    std::size_t high_prefix = 0;
    bool high_moved = false;
    // Common prefix of the suffixes at slots low and high.
    std::size_t ends_prefix = 0;

    while (high - low >= 2) {
        const std::size_t mid = low + (high - low) / 2;
        const std::uint32_t entry = as_bits(tree[mid]);
        const std::size_t stored = entry & value_mask;
        const bool stored_is_left = (entry & top_bit) != 0;
        const std::size_t low_mid = stored_is_left ? stored : ends_prefix;
        const std::size_t mid_high = stored_is_left ? ends_prefix : stored;
        const auto position = at(index[mid]);
        const std::size_t suffix_len = n - position;

        bool below = false;  // the block compare would find the old bytes smaller
        std::size_t agreed = 0;
        std::size_t compare_from = SIZE_MAX;
        if (low_prefix >= high_prefix) {
            if (low_mid > low_prefix) {
                // mid shares low's first differing byte, which is below the tail's
                below = true;
                agreed = low_prefix;
            } else if (low_mid < low_prefix) {
                // mid leaves low (and so the tail) with a greater byte
                agreed = low_mid;
            } else {
                compare_from = low_prefix;
            }
        } else if (mid_high > high_prefix) {
            // mid shares high's first differing byte (or all of the tail)
            agreed = high_prefix;
        } else if (mid_high < high_prefix) {
            agreed = mid_high;
            // a suffix that ends inside the tail's agreed part compares equal
            below = suffix_len != mid_high;
        } else {
            compare_from = high_prefix;
        }
        if (compare_from != SIZE_MAX) {
            const std::size_t limit = std::min(suffix_len, tail.size());
            agreed = mismatch_from(old_bytes + position, tail_bytes, compare_from, limit);
            below = agreed < limit && old_bytes[position + agreed] < tail_bytes[agreed];
        }

        if (below) {
            low = mid;
            low_prefix = agreed;
            ends_prefix = mid_high;
        } else {
            high = mid;
            high_prefix = agreed;
            high_moved = true;
            ends_prefix = low_mid;
        }
    }

    const auto low_position = index[low];
    const auto high_position = index[high];
    const std::size_t high_match =
        high_moved ? high_prefix
                   : mismatch_from(old_bytes + at(high_position), tail_bytes, 0,
                                   std::min(n - at(high_position), tail.size()));
    if (low_prefix > high_match) {
        return {static_cast<Position>(low_prefix), low_position};
    }
    return {static_cast<Position>(high_match), high_position};
}

}  // namespace bindelta
