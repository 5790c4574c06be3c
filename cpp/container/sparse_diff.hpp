#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bindelta::container {

// The sparse diff layout keeps only the runs of non-zero bytes of a diff
// block (most diff bytes are zero), as three columns: for each run a varint
// gap (zero bytes before it, counted from the end of the previous run;
// above 0 after the first), a varint length (at least 1), and the bytes of
// all runs. The zeros after the last run are implied by the block size.
struct SparseColumns {
    std::vector<std::uint8_t> gaps;
    std::vector<std::uint8_t> lengths;
    std::vector<std::uint8_t> runs;
};
SparseColumns sparse_encode(std::span<const std::uint8_t> block);

}  // namespace bindelta::container
