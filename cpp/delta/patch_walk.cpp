#include "delta/patch_walk.hpp"

#include <algorithm>
#include <cstring>

namespace bindelta {

PatchWalk::PatchWalk(std::span<const std::uint8_t> old, std::int64_t new_size,
                     std::span<const std::uint8_t> diff_block,
                     std::span<const std::uint8_t> extra_block, std::uint8_t* out) noexcept
    : old_(old), new_size_(new_size), diff_block_(diff_block), extra_block_(extra_block), out_(out) {}

WalkStatus PatchWalk::apply(Position diff_len, Position extra_len, Position old_seek) noexcept {
    if (diff_len < 0 || extra_len < 0) {
        return WalkStatus::overflow;
    }
    const auto diff_count = static_cast<std::size_t>(diff_len);
    const auto extra_count = static_cast<std::size_t>(extra_len);
    if (new_position_ + diff_len > new_size_ || diff_count > diff_block_.size() - diff_cursor_) {
        return WalkStatus::overflow;
    }
    // Both runs are checked before either is written, so a failing record
    // leaves the output as it was.
    if (new_position_ + diff_len + extra_len > new_size_ ||
        extra_count > extra_block_.size() - extra_cursor_) {
        return WalkStatus::overflow;
    }

    // An empty block may come as a null span, and memcpy from null is
    // undefined even for zero bytes, so empty runs copy nothing.
    std::uint8_t* run = out_ + new_position_;
    if (diff_count != 0) {
        std::memcpy(run, diff_block_.data() + diff_cursor_, diff_count);
    }
    diff_cursor_ += diff_count;
    add_old_bytes(old_, old_position_, run, diff_len);

    if (extra_count != 0) {
        std::memcpy(run + diff_count, extra_block_.data() + extra_cursor_, extra_count);
    }
    extra_cursor_ += extra_count;
    new_position_ += static_cast<std::int64_t>(diff_len) + extra_len;

    old_position_ += static_cast<std::uint32_t>(diff_len) + static_cast<std::uint32_t>(old_seek);
    return WalkStatus::ok;
}

// Adds old bytes under the run wherever the (wrapping 32-bit) old index lies
// inside the old bytes; elsewhere the diff byte stands unchanged. The index
// wraps at most once in a run, so the run splits into at most two linear
// stretches, each added with a plain loop.
void add_old_bytes(std::span<const std::uint8_t> old_bytes, std::uint32_t old_position,
                   std::uint8_t* run, std::int64_t length) noexcept {
    const auto old_len = static_cast<std::int64_t>(old_bytes.size());
    const std::int64_t start = static_cast<Position>(old_position);
    const std::int64_t count = length;
    const std::int64_t before_wrap = std::min<std::int64_t>(count, std::int64_t{INT32_MAX} - start + 1);
    const auto add_linear = [&](std::int64_t first_k, std::int64_t end_k, std::int64_t base) {
        // old index = base + k for k in [first_k, end_k)
        const std::int64_t lo = std::max(first_k, -base);
        const std::int64_t hi = std::min(end_k, old_len - base);
        const std::uint8_t* old = old_bytes.data();
        for (std::int64_t k = lo; k < hi; ++k) {
            run[k] = static_cast<std::uint8_t>(run[k] + old[base + k]);
        }
    };
    add_linear(0, before_wrap, start);
    add_linear(before_wrap, count, start - (std::int64_t{1} << 32));
}

WalkStatus PatchWalk::finish() const noexcept {
    if (new_position_ != new_size_ || diff_cursor_ != diff_block_.size() ||
        extra_cursor_ != extra_block_.size()) {
        return WalkStatus::underflow;
    }
    return WalkStatus::ok;
}

}  // namespace bindelta
