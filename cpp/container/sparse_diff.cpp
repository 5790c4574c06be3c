#include "container/sparse_diff.hpp"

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

}  // namespace bindelta::container
