#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "delta/induced_sort.hpp"
#include "delta/position.hpp"

namespace bindelta {

// Sorts all suffixes of `old`, the empty one first, into `index` in two
// stages: the S-type suffixes whose right neighbour is L-type are bucketed by
// their first two bytes and sorted by comparing them, and every other suffix
// is then induced from them in one right-to-left and one left-to-right pass.
// `index` must hold old.size() + 1 entries and old.size() <= 2^31 - 2; the
// sort works inside it plus tables of about 0.6 MiB, 0.8 MiB more per
// thread on texts of 1 MiB or more, and up to 3 MiB more per thread that
// sorts a bucket too large for its share of the index's free part.
//
// The comparisons cost little on most inputs but grow with the length of
// repeats; they stop once they have compared about `budget` 7-byte words,
// or at once on a long periodic stretch or on two suffixes that agree for so
// long that their repeat would exhaust the budget, and the sort then returns
// std::nullopt with nothing useful in `index`, so that the caller can sort
// the input another way. So it does when its tables cannot be allocated. Another
// thread may set `stop`: every pass looks at it at least once per 2^18 units
// of work, and the sort then returns SortResult::stopped.
//
// With `threads` > 1 the buckets are sorted on up to `threads` threads (at
// most 32) of which threads - 1 are the calling thread's team's helpers or
// started and joined by the call (see sort_threads::Team), and on
// texts of 1 MiB or more the text is classified, the sorted stars marked and
// the two passes made in as many parts at once (the passes in rounds, which
// a machine too loaded to run the threads at once makes the calling thread
// give up for a while); the index is the same for every thread count.
std::optional<SortResult> sort_in_two_stages(std::span<Position> index,
                                             std::span<const std::uint8_t> old,
                                             const std::atomic<bool>& stop, unsigned threads,
                                             std::uint64_t budget) noexcept;

// The budget with which build_suffix_index tries sort_in_two_stages first,
// 8 words per byte, 16 above 64 MiB: the binaries and scripts measured need
// up to about 7, a 171 MiB library between 12 and 16. On long repeats the
// comparisons that fall short then cost up to about 1.7 times the induced
// sort the caller falls back to on one thread, half of it on four (twice
// that above 64 MiB).
std::uint64_t two_stage_budget(std::size_t size) noexcept;

}  // namespace bindelta
