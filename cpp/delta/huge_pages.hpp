#pragma once

#include <atomic>
#include <cstddef>

namespace bindelta {

// Hints for the large arrays the engine reads at random (the index, the old
// bytes): there the misses in the address translation caches cost as much as
// those in the data caches. Both are only hints: a kernel without huge pages
// refuses them, and everything runs as well without.

// Asks for huge pages for memory not touched yet, as in a fresh allocation.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// Moves memory already filled, such as the caller's old bytes, into huge
// pages. The contents stay as they are; the kernel copies them, about 1 ms
// per MiB, in steps between which `stop` is looked at.
void collapse_into_huge_pages(const void* data, std::size_t size,
                              const std::atomic<bool>& stop) noexcept;

}  // namespace bindelta
