#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "container/control_columns.hpp"

namespace bindelta::container {

// The decoded streams a delta file's records are rebuilt from.
// The sparse diff layout's gaps and run lengths are two more varint
// columns; the diff input then holds the runs' bytes.
enum class Input : int {
    diff_lens = 0,
    extra_lens = 1,
    seeks = 2,
    gaps = 3,
    run_lengths = 4,
    diff = 5,
    extra = 6,
};
inline constexpr int input_count = 7;

enum class DiffLayout { plain = 0, sparse = 1 };

struct WalkShape {
    std::int64_t new_size = 0;
    std::int64_t record_count = 0;
    // Bytes of the diff block; the extra block holds the rest of new_size.
    std::int64_t diff_size = 0;
    SeekLayout seek_layout = SeekLayout::varint;
    DiffLayout diff_layout = DiffLayout::plain;
};

// One patch walk over a whole delta file, fed with decoded pieces of its
// streams in any sizes: it checks each record as it reaches it and writes
// the new bytes into caller-provided windows, so nothing grows with the new
// size or the record count. Work per run() is bounded by the window (every
// record but the first makes at least one byte).
class StreamPatch {
public:
    enum class Step { need_input, window_full, done, failed };

    // `shape` must already satisfy diff_size <= new_size <= 2^31 - 1.
    StreamPatch(std::span<const std::uint8_t> old, const WalkShape& shape) noexcept;

    // Appends decoded bytes to one input; an empty piece marks its end.
    // False when the copy cannot be allocated.
    bool feed(Input input, std::span<const std::uint8_t> piece) noexcept;

    // Writes new bytes into `window` (from its start) until an input runs
    // dry (need()), the window is full, the walk ends or a check fails
    // (error()). `written` is how many bytes of the window were filled.
    // window_full also ends a run that has written old_run_min_written
    // bytes or more and read from old_stretches_per_run stretches of the
    // old data (see old_stretches_read()).
    Step run(std::span<std::uint8_t> window, std::size_t& written) noexcept;

    [[nodiscard]] Input need() const noexcept { return need_; }
    [[nodiscard]] const char* error() const noexcept { return error_; }
    [[nodiscard]] std::int64_t made() const noexcept { return new_position_; }
    // How many stretches of 2^old_stretch_bits bytes of the old data the
    // last run() read from, for the owner of a mapped old file, who drops
    // its pages between runs. A page cache may map a whole folio of up to
    // 2 MiB on a read's first touch, so the bytes read bound nothing.
    [[nodiscard]] std::int64_t old_stretches_read() const noexcept { return old_stretches_; }
    static constexpr unsigned old_stretch_bits = 21;
    static constexpr std::int64_t old_stretches_per_run = 8;
    static constexpr std::size_t old_run_min_written = std::size_t{64} << 10;

private:
    struct Stream {
        std::vector<std::uint8_t> bytes;
        std::size_t pos = 0;
        bool ended = false;
        [[nodiscard]] std::size_t available() const noexcept { return bytes.size() - pos; }
    };

    enum class Read { ok, dry, failed };

    Step fail(const char* message) noexcept;
    Read bad(const char* message) noexcept;
    Step starve(Input input) noexcept;
    Read whole_records(std::uint8_t* out, std::size_t room, std::size_t& written) noexcept;
    void add_old(std::uint8_t* run, std::size_t length) noexcept;
    Read next_record() noexcept;
    Read read_column(Input input, std::size_t& pos, std::uint32_t limit, std::uint32_t& value) noexcept;
    Read take_diff(std::uint8_t* out, std::size_t want, std::size_t& got) noexcept;
    Read next_sparse_run() noexcept;
    Step finish() noexcept;

    std::span<const std::uint8_t> old_;
    WalkShape shape_;
    std::array<Stream, input_count> streams_;
    Input need_ = Input::diff_lens;
    const char* error_ = nullptr;

    std::int64_t records_read_ = 0;
    std::int64_t diff_left_ = 0;   // of the current record
    std::int64_t extra_left_ = 0;  // of the current record
    std::uint32_t seek_ = 0;       // of the current record, applied after its extra run
    bool seek_pending_ = false;
    std::int64_t new_position_ = 0;
    std::int64_t diff_claimed_ = 0;  // diff bytes the records read so far ask for
    std::uint32_t old_position_ = 0;
    std::int64_t old_stretches_ = 0;  // in this run
    std::uint64_t last_stretch_ = UINT64_MAX;

    // Sparse diff: zeros, then run bytes, still due before the next pair.
    std::int64_t gap_left_ = 0;
    std::int64_t run_left_ = 0;
    std::int64_t sparse_covered_ = 0;
    bool sparse_first_ = true;
    bool sparse_ended_ = false;
};

}  // namespace bindelta::container
