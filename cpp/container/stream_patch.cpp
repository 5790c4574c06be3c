#include "container/stream_patch.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "delta/patch_walk.hpp"

namespace bindelta::container {

namespace {

constexpr std::uint32_t max_length = 0x7FFFFFFFu;

struct ColumnText {
    const char* out_of_range;
    const char* ends_early;
    const char* left_over;
};

constexpr ColumnText column_text[input_count] = {
    {"a record diff length is out of range", "the record diff lengths end early",
     "unexpected bytes after the record diff lengths"},
    {"a record extra length is out of range", "the record extra lengths end early",
     "unexpected bytes after the record extra lengths"},
    {"a record seek is out of range", "the record seeks end early",
     "unexpected bytes after the record seeks"},
    {"a sparse diff gap is out of range", "the sparse diff gaps end early",
     "unexpected bytes after the sparse diff gaps"},
    {"a sparse diff run length is out of range", "the sparse diff run lengths end early",
     "unexpected bytes after the sparse diff run lengths"},
    {"", "the diff section ends early", "unexpected bytes after the diff block"},
    {"", "the extra section ends early", "unexpected bytes after the extra block"},
};

}  // namespace

StreamPatch::StreamPatch(std::span<const std::uint8_t> old, const WalkShape& shape) noexcept
    : old_(old), shape_(shape) {}

bool StreamPatch::feed(Input input, std::span<const std::uint8_t> piece) noexcept {
    Stream& stream = streams_[static_cast<std::size_t>(input)];
    if (piece.empty()) {
        stream.ended = true;
        return true;
    }
    try {
        // Inputs are fed only once used up, so what moves down is at most a
        // partly read varint.
        stream.bytes.erase(stream.bytes.begin(),
                           stream.bytes.begin() + static_cast<std::ptrdiff_t>(stream.pos));
        stream.pos = 0;
        stream.bytes.insert(stream.bytes.end(), piece.begin(), piece.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

StreamPatch::Step StreamPatch::fail(const char* message) noexcept {
    error_ = message;
    return Step::failed;
}

StreamPatch::Read StreamPatch::bad(const char* message) noexcept {
    error_ = message;
    return Read::failed;
}

StreamPatch::Step StreamPatch::starve(Input input) noexcept {
    need_ = input;
    return Step::need_input;
}

StreamPatch::Step StreamPatch::run(std::span<std::uint8_t> window, std::size_t& written) noexcept {
    written = 0;
    while (true) {
        const std::size_t room = window.size() - written;
        std::uint8_t* out = window.data() + written;
        if (diff_left_ > 0) {
            if (room == 0) {
                return Step::window_full;
            }
            std::size_t got = 0;
            const Read read =
                take_diff(out, static_cast<std::size_t>(std::min<std::int64_t>(diff_left_, static_cast<std::int64_t>(room))), got);
            if (got > 0) {
                add_old_bytes(old_, old_position_, out, static_cast<std::int64_t>(got));
                old_position_ += static_cast<std::uint32_t>(got);
                old_read_ += static_cast<std::int64_t>(got);
                written += got;
                new_position_ += static_cast<std::int64_t>(got);
                diff_left_ -= static_cast<std::int64_t>(got);
                continue;
            }
            return read == Read::failed ? Step::failed : Step::need_input;
        }
        if (extra_left_ > 0) {
            if (room == 0) {
                return Step::window_full;
            }
            Stream& extra = streams_[static_cast<std::size_t>(Input::extra)];
            const std::size_t count =
                std::min({static_cast<std::size_t>(extra_left_), room, extra.available()});
            if (count == 0) {
                return extra.ended ? fail(column_text[6].ends_early) : starve(Input::extra);
            }
            std::memcpy(out, extra.bytes.data() + extra.pos, count);
            extra.pos += count;
            written += count;
            new_position_ += static_cast<std::int64_t>(count);
            extra_left_ -= static_cast<std::int64_t>(count);
            continue;
        }
        if (seek_pending_) {
            old_position_ += seek_;
            seek_pending_ = false;
        }
        if (records_read_ == shape_.record_count) {
            return finish();
        }
        const Read read = next_record();
        if (read == Read::failed) {
            return Step::failed;
        }
        if (read == Read::dry) {
            return Step::need_input;
        }
    }
}

StreamPatch::Read StreamPatch::read_column(Input input, std::size_t& pos, std::uint32_t limit,
                                           std::uint32_t& value) noexcept {
    const auto index = static_cast<std::size_t>(input);
    const Stream& stream = streams_[index];
    switch (read_varint(stream.bytes, pos, limit, value)) {
        case VarintStatus::ok:
            return Read::ok;
        case VarintStatus::bad:
            return bad(column_text[index].out_of_range);
        case VarintStatus::short_input:
            break;
    }
    if (stream.ended) {
        return bad(column_text[index].ends_early);
    }
    starve(input);
    return Read::dry;
}

StreamPatch::Read StreamPatch::next_record() noexcept {
    Stream& diff_lens = streams_[0];
    Stream& extra_lens = streams_[1];
    Stream& seeks = streams_[2];
    std::size_t diff_at = diff_lens.pos;
    std::size_t extra_at = extra_lens.pos;
    std::size_t seek_at = seeks.pos;
    std::uint32_t diff_len = 0;
    std::uint32_t extra_len = 0;
    std::uint32_t seek = 0;
    Read read = read_column(Input::diff_lens, diff_at, max_length, diff_len);
    if (read == Read::ok) {
        read = read_column(Input::extra_lens, extra_at, max_length, extra_len);
    }
    if (read == Read::ok) {
        if (shape_.seek_layout == SeekLayout::varint) {
            read = read_column(Input::seeks, seek_at, 0xFFFFFFFFu, seek);
        } else if (seeks.available() < 4) {
            read = seeks.ended ? bad(column_text[2].ends_early) : (starve(Input::seeks), Read::dry);
        } else {
            const std::uint8_t* b = seeks.bytes.data() + seek_at;
            seek = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                   (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
            seek_at += 4;
        }
    }
    if (read != Read::ok) {
        return read;
    }
    // Only a leading record may just move the old position: a reader
    // spends no time on records that make nothing.
    if (records_read_ > 0 && diff_len == 0 && extra_len == 0) {
        return bad("a control record other than the first makes no bytes");
    }
    const std::int64_t extra_made = new_position_ - diff_claimed_;
    if (diff_claimed_ + diff_len > shape_.diff_size) {
        return bad("the control records ask for more diff bytes than the diff block holds");
    }
    if (extra_made + extra_len > shape_.new_size - shape_.diff_size) {
        return bad("the control records ask for more extra bytes than the extra block holds");
    }
    diff_lens.pos = diff_at;
    extra_lens.pos = extra_at;
    seeks.pos = seek_at;
    diff_left_ = diff_len;
    extra_left_ = extra_len;
    diff_claimed_ += diff_len;
    seek_ = static_cast<std::uint32_t>(unzigzag(seek));
    seek_pending_ = true;
    ++records_read_;
    return Read::ok;
}

StreamPatch::Read StreamPatch::take_diff(std::uint8_t* out, std::size_t want, std::size_t& got) noexcept {
    Stream& diff = streams_[static_cast<std::size_t>(Input::diff)];
    got = 0;
    if (shape_.diff_layout == DiffLayout::plain) {
        const std::size_t count = std::min(want, diff.available());
        if (count == 0) {
            return diff.ended ? bad(column_text[5].ends_early) : (starve(Input::diff), Read::dry);
        }
        std::memcpy(out, diff.bytes.data() + diff.pos, count);
        diff.pos += count;
        got = count;
        return Read::ok;
    }
    while (got < want) {
        const std::size_t room = want - got;
        if (gap_left_ > 0) {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(gap_left_, static_cast<std::int64_t>(room)));
            std::memset(out + got, 0, count);
            gap_left_ -= static_cast<std::int64_t>(count);
            got += count;
            continue;
        }
        if (run_left_ > 0) {
            const std::size_t count =
                std::min({static_cast<std::size_t>(run_left_), room, diff.available()});
            if (count == 0) {
                return diff.ended ? bad("the sparse diff runs end early")
                                  : (starve(Input::diff), Read::dry);
            }
            std::memcpy(out + got, diff.bytes.data() + diff.pos, count);
            diff.pos += count;
            run_left_ -= static_cast<std::int64_t>(count);
            got += count;
            continue;
        }
        const Read read = next_sparse_run();
        if (read != Read::ok) {
            return got > 0 && read == Read::dry ? Read::ok : read;
        }
    }
    return Read::ok;
}

StreamPatch::Read StreamPatch::next_sparse_run() noexcept {
    Stream& gaps = streams_[static_cast<std::size_t>(Input::gaps)];
    Stream& lengths = streams_[static_cast<std::size_t>(Input::run_lengths)];
    if (gaps.available() == 0 && gaps.ended) {
        // The zeros after the last run fill the block; the records never
        // ask for more than the block holds.
        if (sparse_ended_) {
            return bad("the sparse diff runs end early");
        }
        sparse_ended_ = true;
        gap_left_ = shape_.diff_size - sparse_covered_;
        sparse_covered_ = shape_.diff_size;
        return Read::ok;
    }
    std::size_t gap_at = gaps.pos;
    std::size_t length_at = lengths.pos;
    std::uint32_t gap = 0;
    std::uint32_t length = 0;
    Read read = read_column(Input::gaps, gap_at, 0xFFFFFFFFu, gap);
    if (read == Read::ok) {
        read = read_column(Input::run_lengths, length_at, 0xFFFFFFFFu, length);
    }
    if (read != Read::ok) {
        return read;
    }
    if ((gap == 0 && !sparse_first_) || length == 0 ||
        sparse_covered_ + gap + length > shape_.diff_size) {
        return bad("the sparse diff runs do not fit the diff block");
    }
    gaps.pos = gap_at;
    lengths.pos = length_at;
    sparse_first_ = false;
    gap_left_ = gap;
    run_left_ = length;
    sparse_covered_ += std::int64_t{gap} + length;
    return Read::ok;
}

StreamPatch::Step StreamPatch::finish() noexcept {
    if (new_position_ != shape_.new_size) {
        return fail("the control records make fewer bytes than the declared new size");
    }
    for (int i = 0; i < input_count; ++i) {
        const Stream& stream = streams_[static_cast<std::size_t>(i)];
        if (stream.available() > 0) {
            return fail(column_text[i].left_over);
        }
        if (!stream.ended) {
            return starve(static_cast<Input>(i));
        }
    }
    return Step::done;
}

}  // namespace bindelta::container
