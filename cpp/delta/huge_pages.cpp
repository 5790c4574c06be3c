#include "delta/huge_pages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace bindelta {

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
// A step of the collapse takes some tens of milliseconds.
constexpr std::uintptr_t collapse_step = std::uintptr_t{16} << 20;

// The whole huge pages inside [data, data + size): the hints must not reach
// memory beyond the caller's.
struct HugeRange {
    std::uintptr_t first;
    std::uintptr_t last;
};

HugeRange huge_range(const void* data, std::size_t size) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + size) & ~(huge_page - 1);
    return {first, std::max(first, last)};
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    const HugeRange range = huge_range(data, size);
    if (range.last > range.first) {
        (void)madvise(reinterpret_cast<void*>(range.first), range.last - range.first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)size;
#endif
}

void collapse_into_huge_pages(const void* data, std::size_t size,
                              const std::atomic<bool>& stop) noexcept {
#ifdef __linux__
    // The C library's headers may predate the call; the number is the kernel's.
    constexpr int madv_collapse = 25;
    const HugeRange range = huge_range(data, size);
    for (std::uintptr_t at = range.first; at < range.last && !stop.load(std::memory_order_relaxed);
         at += collapse_step) {
        const std::uintptr_t length = std::min(collapse_step, range.last - at);
        if (madvise(reinterpret_cast<void*>(at), length, madv_collapse) != 0) {
            return;  // refused (an older kernel, no huge pages free): the rest would be too
        }
    }
#else
    (void)data;
    (void)size;
    (void)stop;
#endif
}

}  // namespace bindelta
