#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bindelta::container {

// The sparse diff layout keeps only the runs of non-zero bytes of a diff
// block (most diff bytes are zero). Version 2 interleaves them so that one
// forward pass expands them: for each run a varint gap (zero bytes before
// it, counted from the end of the previous run; above 0 after the first),
// a varint length (at least 1), then its bytes. The zeros after the last
// run are implied by the block size.
std::vector<std::uint8_t> sparse_encode(std::span<const std::uint8_t> block);

// Version 1 keeps the columns apart: a varint run count R, R gaps, R
// lengths, then the bytes of all runs. Expands into `out`, which is
// zero-filled and exactly the block size; false when the runs do not fit it
// or do not use up `raw`.
bool sparse_expand_columns(std::span<const std::uint8_t> raw, std::span<std::uint8_t> out) noexcept;

}  // namespace bindelta::container
