#include "container/sparse_diff.hpp"

#include <algorithm>
#include <cstring>

#include "container/control_columns.hpp"

namespace bindelta::container {

SparseColumns sparse_encode(std::span<const std::uint8_t> block) {
    SparseColumns out;
    const std::size_t size = block.size();
    std::size_t pos = 0;
    std::size_t run_end = 0;
    while (true) {
        std::size_t start = pos;
        while (start < size && block[start] == 0) {
            ++start;
        }
        if (start == size) {
            break;
        }
        std::size_t end = start + 1;
        while (end < size && block[end] != 0) {
            ++end;
        }
        // Blocks fit 32-bit positions, so every gap and length does too.
        put_varint(out.gaps, static_cast<std::uint32_t>(start - run_end));
        put_varint(out.lengths, static_cast<std::uint32_t>(end - start));
        out.runs.insert(out.runs.end(), block.begin() + static_cast<std::ptrdiff_t>(start),
                   block.begin() + static_cast<std::ptrdiff_t>(end));
        run_end = end;
        pos = end;
    }
    return out;
}

bool sparse_expand_columns(std::span<const std::uint8_t> raw, std::span<std::uint8_t> out) noexcept {
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), 0xFFFFFFFFu));
    std::size_t pos = 0;
    std::uint32_t count = 0;
    if (read_varint(raw, pos, limit, count) != VarintStatus::ok) {
        return false;
    }
    std::size_t lengths_at = 0;
    std::size_t data_at = 0;
    std::int64_t gap_sum = 0;
    std::int64_t run_sum = 0;
    if (!skip_varints(raw, pos, count, lengths_at, gap_sum) ||
        !skip_varints(raw, lengths_at, count, data_at, run_sum) ||
        gap_sum + run_sum > static_cast<std::int64_t>(out.size()) ||
        static_cast<std::int64_t>(raw.size() - data_at) != run_sum) {
        return false;
    }
    std::size_t gap_at = pos;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t gap = 0;
        std::uint32_t length = 0;
        // The sums above bound every value, so these reads cannot fail.
        read_varint(raw, gap_at, 0xFFFFFFFFu, gap);
        read_varint(raw, lengths_at, 0xFFFFFFFFu, length);
        at += gap;
        std::memcpy(out.data() + at, raw.data() + data_at, length);
        at += length;
        data_at += length;
    }
    return true;
}

}  // namespace bindelta::container
