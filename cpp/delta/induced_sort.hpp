#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "delta/position.hpp"

namespace bindelta {

enum class SortResult {
    sorted,
    stopped,        // the stop flag was seen set
    out_of_memory,  // a bucket table did not fit and could not be allocated
};

// Sorts all suffixes of `old`, the empty one first, into `index`: in two
// stages (see two_stage_sort.hpp) on two or more threads from 256 KiB on
// and on one thread from 32 MiB on, unless `scratch` is large enough for the
// prefix doubling over the bytes and the bytes look random, or the two
// stages give up; otherwise as build_suffix_index_by_induction does.
SortResult build_suffix_index(std::span<Position> index, std::span<const std::uint8_t> old,
                              const std::atomic<bool>& stop, unsigned threads = 1,
                              std::span<Position> scratch = {}) noexcept;

// Sorts all suffixes of `old`, the empty one first, into `index` by induced
// sorting, in linear time; a reduced level whose names are at least three
// quarters distinct is sorted by prefix doubling over them instead, whose
// passes touch only the suffixes that share a prefix. `index` must hold old.size() + 1
// entries and old.size() <= 2^31 - 2. The sort works inside `index` plus
// small tables: on one thread it allocates only for a reduced level whose
// bucket table does not fit in the free part of the array, which needs a
// pathological text (see sort_reduced), and then fewer slots than `index`
// holds over all levels together.
// Another thread may set `stop` to end the sort early: every pass looks at it
// at least once per 2^18 slots of work, and the sort then returns
// SortResult::stopped with nothing useful in `index`.
//
// With `threads` > 1 the large steps run on threads - 1 helper threads (at
// most 31), done before the step ends: the calling thread's team's where
// it has one (see sort_threads::Team), but for the reading ahead on the
// reduced levels, which starts threads of its own. The induce passes over
// 2^20 slots or more use them: over the bytes they share the pass, each
// placing the suffixes of its own stretch of slots; on the reduced levels
// they read the text ahead of the pass. Work over 2^17 slots or more whose
// parts need not wait on each other is split between them: counting, listing
// and placing the LMS positions, their names and the moves of both, and the
// passes of prefix doubling. 0 and 1 mean the calling thread alone. The index
// is the same for every thread count. Should the threads or the few MiB for
// their blocks be unavailable, the sort runs with the threads that started,
// or on the calling thread alone.
//
// Given `scratch` of suffix_index_scratch_slots(old.size(), threads) slots
// or more, which it then overwrites, a sort on threads of a mid-size input
// goes by prefix doubling over the bytes instead, its passes shared between
// the threads; the index is the same. Should its few small tables be
// unavailable it sorts as above.
SortResult build_suffix_index_by_induction(std::span<Position> index,
                                           std::span<const std::uint8_t> old,
                                           const std::atomic<bool>& stop, unsigned threads = 1,
                                           std::span<Position> scratch = {}) noexcept;

// The scratch slots with which build_suffix_index sorts `size` bytes on
// `threads` threads faster, if they look random; 0 where it would not use
// any.
std::size_t suffix_index_scratch_slots(std::size_t size, unsigned threads) noexcept;

// Whether the bytes, counted one by one over a sample of them, carry nearly
// 8 bits each, as random or compressed data do: build_suffix_index uses
// scratch for them only.
bool bytes_look_random(std::span<const std::uint8_t> old) noexcept;

}  // namespace bindelta
