/*
 * Rebuilds new data from old bytes and seven separately fed inputs, a window at a time. run()
 * carries each record through its diff bytes, extra bytes and seek, keeping what is still due in
 * members so that it can stop at a full window or a dry input and resume there. whole_records()
 * makes records that are entirely at hand; next_record() and take_diff() handle the rest
 * piecemeal. When an input runs dry, need_ names it, and the caller feeds it, or feeds an empty
 * piece to mark its end, before running again. finish() accepts the result only when the size
 * matches and each input is used up.
 */
#include "container/stream_patch.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "delta/patch_walk.hpp"

namespace bindelta::container {

namespace {

// The largest signed 32-bit value. It limits record lengths and, in inside_old(), marks the last
// old position that is not negative when read as signed.
constexpr std::uint32_t max_length = 0x7FFFFFFFu;

struct ColumnText {
    const char* out_of_range;
    const char* ends_early;
    const char* left_over;
};

// Rows are indexed with the same number as streams_, so their order must follow the values of
// Input. The last two have no range text because those inputs hold raw bytes, not varints.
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

// Most varints in a control column are one byte; the rest go through the
// full reader. `pos` must lie inside `data`.
inline bool next_varint(std::span<const std::uint8_t> data, std::size_t& pos, std::uint32_t limit,
                        std::uint32_t& value) noexcept {
    // The one-byte path skips the limit check, which holds because the limits passed here are far
    // above 0x7F. A caller with a smaller limit would need the check.
    const std::uint8_t first = data[pos];
    if (first < 0x80) {
        value = first;
        ++pos;
        return true;
    }
    return read_varint(data, pos, limit, value) == VarintStatus::ok;
}

inline std::uint32_t read_be32(const std::uint8_t* b) noexcept {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

// What is wrong with the next record, checked before it touches anything.
const char* record_fault(const WalkShape& shape, std::int64_t records_read, std::int64_t new_position,
                         std::int64_t diff_claimed, std::uint32_t diff_len,
                         std::uint32_t extra_len) noexcept {
    // Only a leading record may just move the old position: a reader
    // spends no time on records that make nothing.
    if (records_read > 0 && diff_len == 0 && extra_len == 0) {
        return "a control record other than the first makes no bytes";
    }
    // The claim covers all records read so far, whether or not their bytes are made, and the sum
    // is 64-bit, so it cannot wrap.
    if (diff_claimed + diff_len > shape.diff_size) {
        return "the control records ask for more diff bytes than the diff block holds";
    }
    // Earlier records are complete when a new one is read, so what is not diff is extra. With 100
    // bytes made and 70 claimed as diff, 30 were extra; if new_size is 150 and diff_size 90, the
    // next record may ask for up to 30 more.
    const std::int64_t extra_made = new_position - diff_claimed;
    if (extra_made + extra_len > shape.new_size - shape.diff_size) {
        return "the control records ask for more extra bytes than the extra block holds";
    }
    return nullptr;
}

// Adds the old bytes under a diff run at a (wrapping 32-bit) old position.
// A run inside the old bytes that does not wrap, the usual case, is added
// here; the rest where every case is handled.
// Short copies, which most records make, inline rather than through a
// library call each.
inline void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t length) noexcept {
    if (length <= 8) {
        for (std::size_t k = 0; k < length; ++k) {
            to[k] = from[k];
        }
    } else {
        std::memcpy(to, from, length);
    }
}

inline bool inside_old(std::span<const std::uint8_t> old, std::uint32_t position,
                       std::size_t length) noexcept {
    // `length <= old.size()` has to come before the subtraction, which would otherwise wrap. With
    // 100 old bytes and a length of 10, the start may be at most 90. The last test keeps the run
    // from crossing 2^31, where a signed position turns negative.
    const std::size_t start = position;
    return start <= max_length && length <= old.size() && start <= old.size() - length &&
           length <= std::size_t{max_length} + 1 - start;
}

inline void add_old_under(std::span<const std::uint8_t> old, std::uint32_t position, std::uint8_t* run,
                          std::size_t length) noexcept {
    if (inside_old(old, position, length)) {
        const std::uint8_t* from = old.data() + position;
        for (std::size_t k = 0; k < length; ++k) {
            run[k] = static_cast<std::uint8_t>(run[k] + from[k]);
        }
    } else {
        add_old_bytes(old, position, run, static_cast<std::int64_t>(length));
    }
}

// Zero diff bytes with the old bytes added: where they lie inside the old
// bytes, a copy of them.
inline void copy_old_under(std::span<const std::uint8_t> old, std::uint32_t position, std::uint8_t* run,
                           std::size_t length) noexcept {
    if (inside_old(old, position, length)) {
        copy_bytes(run, old.data() + position, length);
    } else {
        // add_old_bytes adds to what the run already holds, and the window's memory may hold
        // anything, so it is zeroed first.
        std::memset(run, 0, length);
        add_old_bytes(old, position, run, static_cast<std::int64_t>(length));
    }
}

// How many stretches of old data [position, position + length) reads from,
// not counting the one the previous read ended in (`last`, updated).
// Reads past the old data's end read nothing from it.
inline std::int64_t stretches_entered(std::span<const std::uint8_t> old, std::uint64_t& last,
                                      std::uint64_t position, std::size_t length) noexcept {
    if (position >= old.size() || length == 0) {
        return 0;
    }
    // The last byte read, clipped to the old data. The position is 64 bits wide here, so adding
    // the length does not wrap.
    const std::uint64_t end = std::min<std::uint64_t>(position + length, old.size()) - 1;
    const std::uint64_t first = position >> StreamPatch::old_stretch_bits;
    const std::uint64_t final = end >> StreamPatch::old_stretch_bits;
    // A read over stretches 3 to 5 counts 2 if the previous read ended in stretch 3, and 3 if it
    // ended elsewhere.
    const auto entered = static_cast<std::int64_t>(final - first) + (first != last ? 1 : 0);
    last = final;
    return entered;
}

}  // namespace

StreamPatch::StreamPatch(std::span<const std::uint8_t> old, const WalkShape& shape) noexcept
    : old_(old), shape_(shape) {}

// Copies the piece behind the unread bytes, so the caller may reuse its buffer afterwards. An
// empty piece is the end mark, not a no-op: from then on running short of this input is an error.
// False means there was no memory.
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
        // Reset before the insert, so that if the insert throws, pos already matches the shifted
        // bytes.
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

// The same as fail(), for the readers whose result is a Read; run() turns that into a Step.
StreamPatch::Read StreamPatch::bad(const char* message) noexcept {
    error_ = message;
    return Read::failed;
}

// Leaves the input's name in need_ for the caller. Readers that return a Read ignore the Step and
// return Read::dry themselves.
StreamPatch::Step StreamPatch::starve(Input input) noexcept {
    need_ = input;
    return Step::need_input;
}

// Each pass does the first thing still due, in the order diff, extra, seek, next record, and
// starts over. That order is the layout of a record in the new data, so the tests must not be
// swapped. `written` counts from 0 in each call, while the members carry the position across
// calls.
StreamPatch::Step StreamPatch::run(std::span<std::uint8_t> window, std::size_t& written) noexcept {
    written = 0;
    old_stretches_ = 0;
    while (true) {
        // Bounds how many stretches of old data one call visits, once it has written a minimum.
        // The window may then be only partly filled, so the caller must go by `written`, not by
        // the window's size.
        if (old_stretches_ >= old_stretches_per_run && written >= old_run_min_written) {
            return Step::window_full;
        }
        const std::size_t room = window.size() - written;
        std::uint8_t* out = window.data() + written;
        if (diff_left_ > 0) {
            if (room == 0) {
                return Step::window_full;
            }
            std::size_t got = 0;
            const Read read =
                take_diff(out, static_cast<std::size_t>(std::min<std::int64_t>(diff_left_, static_cast<std::int64_t>(room))), got);
            // Bytes obtained are used even when the read also ran dry or failed. The next pass
            // finds the same condition with nothing obtained and reports it then, or reports a
            // full window first.
            if (got > 0) {
                add_old(out, got);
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
            // Neither extra_left_ nor room is 0 here, so a count of 0 can only mean that the input
            // is empty.
            if (count == 0) {
                return extra.ended ? fail(column_text[6].ends_early) : starve(Input::extra);
            }
            // Extra bytes are copied as they are and leave the old position alone.
            std::memcpy(out, extra.bytes.data() + extra.pos, count);
            extra.pos += count;
            written += count;
            new_position_ += static_cast<std::int64_t>(count);
            extra_left_ -= static_cast<std::int64_t>(count);
            continue;
        }
        if (seek_pending_) {
            // Applied only after the record's diff and extra bytes, and modulo 2^32: a seek of -4
            // is held as FFFFFFFC, which takes position 10 to 6.
            old_position_ += seek_;
            seek_pending_ = false;
        }
        // finish() may ask for input to learn whether a stream has ended. The next run() then
        // falls through to this test again, as nothing else is due.
        if (records_read_ == shape_.record_count) {
            return finish();
        }
        if (whole_records(out, room, written) == Read::failed) {
            return Step::failed;
        }
        // Either a record was read with bytes still due or the records are used up; the top of the
        // loop handles both. Otherwise the next record goes through next_record(), which can ask
        // for input.
        if (diff_left_ > 0 || extra_left_ > 0 || seek_pending_ ||
            records_read_ == shape_.record_count) {
            continue;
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

// `pos` is the caller's copy, and the stream's own position stays put. A record cut short in one
// column can thus be read again from its start once more bytes are fed. Only an ended input turns
// short bytes into an error.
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

// The common case in one tight loop: records whose varints and bytes are
// all at hand and whose output fits the window are read and made here,
// with the same checks as next_record(). It stops at the first record that
// is not wholly at hand (leaving it to the general path, which reports any
// fault in its varints) or, having read a record whose bytes are not, with
// that record's bytes still due. The state lives in locals meanwhile: the
// output is written through byte pointers, which may alias any member.
StreamPatch::Read StreamPatch::whole_records(std::uint8_t* out, std::size_t room,
                                             std::size_t& written) noexcept {
    Stream& diff_lens = streams_[static_cast<std::size_t>(Input::diff_lens)];
    Stream& extra_lens = streams_[static_cast<std::size_t>(Input::extra_lens)];
    Stream& seeks = streams_[static_cast<std::size_t>(Input::seeks)];
    Stream& diff = streams_[static_cast<std::size_t>(Input::diff)];
    Stream& extra = streams_[static_cast<std::size_t>(Input::extra)];
    const std::span<const std::uint8_t> diff_len_bytes = diff_lens.bytes;
    const std::span<const std::uint8_t> extra_len_bytes = extra_lens.bytes;
    const std::span<const std::uint8_t> seek_bytes = seeks.bytes;
    const std::uint8_t* const diff_bytes = diff.bytes.data();
    const std::uint8_t* const extra_bytes = extra.bytes.data();
    const std::size_t diff_end = diff.bytes.size();
    const std::size_t extra_end = extra.bytes.size();
    const bool be32 = shape_.seek_layout == SeekLayout::be32;
    const bool sparse = shape_.diff_layout == DiffLayout::sparse;
    // Five bytes are demanded even where a varint is shorter, so that none can be cut off by the
    // end of the buffer.
    const std::size_t seek_width = be32 ? 4 : max_varint_bytes;

    std::size_t diff_len_at = diff_lens.pos;
    std::size_t extra_len_at = extra_lens.pos;
    std::size_t seek_at = seeks.pos;
    std::size_t diff_at = diff.pos;
    std::size_t extra_at = extra.pos;
    std::int64_t records = records_read_;
    std::int64_t new_position = new_position_;
    std::int64_t claimed = diff_claimed_;
    std::int64_t gap_left = gap_left_;
    std::int64_t run_left = run_left_;
    std::uint32_t old_position = old_position_;
    std::int64_t stretches = old_stretches_;
    std::uint64_t last_stretch = last_stretch_;
    std::size_t made = 0;
    std::uint32_t diff_len = 0;
    std::uint32_t extra_len = 0;
    bool due = false;
    const char* fault = nullptr;
    // The last few records of a column usually fail these size tests and go through next_record(),
    // which needs no spare bytes. The stretch test repeats the one in run(), counting what this
    // call has made.
    while (records < shape_.record_count &&
           (stretches < old_stretches_per_run || written + made < old_run_min_written) &&
           diff_len_bytes.size() - diff_len_at >= max_varint_bytes &&
           extra_len_bytes.size() - extra_len_at >= max_varint_bytes &&
           seek_bytes.size() - seek_at >= seek_width) {
        // Read through copies, so that leaving at a bad varint or a fault keeps all three columns
        // at the start of this record.
        std::size_t next_diff_len_at = diff_len_at;
        std::size_t next_extra_len_at = extra_len_at;
        std::size_t next_seek_at = seek_at;
        std::uint32_t seek = 0;
        if (!next_varint(diff_len_bytes, next_diff_len_at, max_length, diff_len) ||
            !next_varint(extra_len_bytes, next_extra_len_at, max_length, extra_len)) {
            // No fault is set here; next_record() meets the same varint and names the column.
            break;
        }
        if (be32) {
            seek = read_be32(seek_bytes.data() + seek_at);
            next_seek_at += 4;
        } else if (!next_varint(seek_bytes, next_seek_at, 0xFFFFFFFFu, seek)) {
            break;
        }
        fault = record_fault(shape_, records, new_position, claimed, diff_len, extra_len);
        if (fault != nullptr) {
            break;
        }
        // From here the record counts as read, even if its bytes turn out to be due later.
        diff_len_at = next_diff_len_at;
        extra_len_at = next_extra_len_at;
        seek_at = next_seek_at;
        claimed += diff_len;
        ++records;
        // Written to the member at once, since run() needs it when the record is left due.
        seek_ = static_cast<std::uint32_t>(unzigzag(seek));
        const std::size_t length = std::size_t{diff_len} + extra_len;
        std::uint8_t* run = out + made;
        // With room for 4096 bytes and 4000 made, a record of 100 does not fit and is left due.
        // `made` never passes `room`, because a record that would exceed it stops here.
        due = length > room - made || extra_len > extra_end - extra_at;
        if (!due && diff_len > 0) {
            // The diff bytes are all zeros inside the current gap, so the result is plain old data
            // and no diff input is used.
            if (sparse && gap_left >= diff_len) {
                copy_old_under(old_, old_position, run, diff_len);
                gap_left -= diff_len;
            } else if ((!sparse || (gap_left == 0 && run_left >= diff_len)) &&
                       diff_len <= diff_end - diff_at) {
                // Reached for the plain layout or when the diff lies wholly inside the current
                // non-zero run. One that crosses from a gap into a run, or needs the next run, is
                // left to take_diff().
                copy_bytes(run, diff_bytes + diff_at, diff_len);
                add_old_under(old_, old_position, run, diff_len);
                diff_at += diff_len;
                run_left -= sparse ? diff_len : 0;
            } else {
                due = true;
            }
        }
        // A due record has written nothing and used no diff or extra bytes, so run() can make it
        // from its beginning.
        if (due) {
            break;
        }
        if (diff_len > 0) {
            // Counted before the old position moves, as the count needs the start of the read.
            stretches += stretches_entered(old_, last_stretch, old_position, diff_len);
            old_position += diff_len;
        }
        if (extra_len > 0) {
            copy_bytes(run + diff_len, extra_bytes + extra_at, extra_len);
            extra_at += extra_len;
        }
        made += length;
        new_position += static_cast<std::int64_t>(length);
        old_position += seek_;
    }
    // Written back on each way out, faults included. For a due record the claim already includes
    // its diff bytes, while new_position does not include its output.
    diff_lens.pos = diff_len_at;
    extra_lens.pos = extra_len_at;
    seeks.pos = seek_at;
    diff.pos = diff_at;
    extra.pos = extra_at;
    records_read_ = records;
    new_position_ = new_position;
    diff_claimed_ = claimed;
    gap_left_ = gap_left;
    run_left_ = run_left;
    old_position_ = old_position;
    old_stretches_ = stretches;
    last_stretch_ = last_stretch;
    written += made;
    if (due) {
        // Valid only when due: after a break at a bad varint, diff_len and extra_len may hold
        // parts of a record that was not accepted.
        diff_left_ = diff_len;
        extra_left_ = extra_len;
        seek_pending_ = true;
    }
    return fault != nullptr ? bad(fault) : Read::ok;
}

// Adds the old bytes under a diff run and moves the old position past it.
void StreamPatch::add_old(std::uint8_t* run, std::size_t length) noexcept {
    add_old_under(old_, old_position_, run, length);
    old_stretches_ += stretches_entered(old_, last_stretch_, old_position_, length);
    old_position_ += static_cast<std::uint32_t>(length);
}

// Reads one record, needing only its exact bytes. All three columns are read and checked through
// local positions and committed together, so a dry column leaves nothing half read. Called only
// when the previous record is complete, which record_fault() relies on.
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
            // A fixed-width seek needs four bytes: one to three left over in an ended input are an
            // error, in an open one a reason to ask for more.
            read = seeks.ended ? bad(column_text[2].ends_early) : (starve(Input::seeks), Read::dry);
        } else {
            seek = read_be32(seeks.bytes.data() + seek_at);
            seek_at += 4;
        }
    }
    if (read != Read::ok) {
        return read;
    }
    if (const char* fault =
            record_fault(shape_, records_read_, new_position_, diff_claimed_, diff_len, extra_len);
        fault != nullptr) {
        return bad(fault);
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

// Delivers up to `want` diff bytes, before any old bytes are added, and may deliver fewer. `want`
// must be above 0, or the plain layout would mistake the empty request for a dry input.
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
            // With a gap of 3, a run of 2 and `want` 4, this writes three zeros and the branch
            // below one run byte, leaving run_left_ at 1 for the next call.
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
            // Running dry after some progress counts as success, so the bytes are used first; the
            // next call comes back here and reports it. A failure is passed on at once.
            return got > 0 && read == Read::dry ? Read::ok : read;
        }
    }
    return Read::ok;
}

// Loads the next gap and run length, once the previous pair is used up. Both columns advance
// together or not at all, as in next_record().
StreamPatch::Read StreamPatch::next_sparse_run() noexcept {
    Stream& gaps = streams_[static_cast<std::size_t>(Input::gaps)];
    Stream& lengths = streams_[static_cast<std::size_t>(Input::run_lengths)];
    // Only an ended gap column means there are no more runs; an empty one that is still open makes
    // read_column() ask for input.
    if (gaps.available() == 0 && gaps.ended) {
        // The zeros after the last run fill the block; the records never
        // ask for more than the block holds.
        if (sparse_ended_) {
            return bad("the sparse diff runs end early");
        }
        sparse_ended_ = true;
        // If the runs covered 80 of 100 bytes, the remaining 20 become one last gap.
        gap_left_ = shape_.diff_size - sparse_covered_;
        sparse_covered_ = shape_.diff_size;
        return Read::ok;
    }
    std::size_t gap_at = gaps.pos;
    std::size_t length_at = lengths.pos;
    std::uint32_t gap = 0;
    std::uint32_t length = 0;
    // The full 32-bit range is let through, because the 64-bit sum below checks the pair against
    // the block.
    Read read = read_column(Input::gaps, gap_at, 0xFFFFFFFFu, gap);
    if (read == Read::ok) {
        read = read_column(Input::run_lengths, length_at, 0xFFFFFFFFu, length);
    }
    if (read != Read::ok) {
        return read;
    }
    // A zero gap is allowed only before the first run; later it would split one run in two. An
    // empty run is refused as well, so each pair read moves coverage forward.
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
    // record_fault() caps diff and extra bytes separately and the caps add up to new_size, so
    // reaching it means that both blocks were used in full.
    if (new_position_ != shape_.new_size) {
        return fail("the control records make fewer bytes than the declared new size");
    }
    // Inputs the layout does not use, such as the gaps of a plain diff, are checked too, so they
    // must also be marked as ended.
    for (int i = 0; i < input_count; ++i) {
        const Stream& stream = streams_[static_cast<std::size_t>(i)];
        if (stream.available() > 0) {
            return fail(column_text[i].left_over);
        }
        if (!stream.ended) {
            // Having no bytes left does not prove the end: more could still be fed, so the caller
            // is asked until it gives an empty piece.
            return starve(static_cast<Input>(i));
        }
    }
    return Step::done;
}

}  // namespace bindelta::container
