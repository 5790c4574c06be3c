#include "container/sparse_diff.hpp"

#include <cstring>

#include "container/control_columns.hpp"

namespace bindelta::container {

namespace {

// The first non-zero byte at or after `pos`, or `size`. Diff blocks are
// mostly zeros, often for megabytes on end, so they are skipped a word at
// a time.
std::size_t next_non_zero(const std::uint8_t* data, std::size_t pos, std::size_t size) {
    while (pos + sizeof(std::uint64_t) <= size) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + pos, sizeof word);
        if (word != 0) {
            break;
        }
        pos += sizeof word;
    }
    while (pos < size && data[pos] == 0) {
        ++pos;
    }
    return pos;
}

}  // namespace

SparseColumns sparse_encode(std::span<const std::uint8_t> block) {
    SparseColumns out;
    const std::uint8_t* data = block.data();
    const std::size_t size = block.size();
    std::size_t run_end = 0;
    while (true) {
        const std::size_t start = next_non_zero(data, run_end, size);
        if (start == size) {
            break;
        }
        std::size_t end = start + 1;
        while (end < size && data[end] != 0) {
            ++end;
        }
        // Blocks fit 32-bit positions, so every gap and length does too.
        put_varint(out.gaps, static_cast<std::uint32_t>(start - run_end));
        put_varint(out.lengths, static_cast<std::uint32_t>(end - start));
        out.runs.insert(out.runs.end(), data + start, data + end);
        run_end = end;
    }
    return out;
}

}  // namespace bindelta::container
