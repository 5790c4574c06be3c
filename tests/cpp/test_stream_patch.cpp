/*
 * Checks that StreamPatch, fed its seven inputs in pieces and drained through windows, makes the
 * same bytes as PatchWalk does from the whole diff and extra data, and that it fails with the
 * expected words when records or columns do not fit. encode() turns records into the seven inputs,
 * and stream() drives the walk, handing over whichever input it asks for until it is done or has
 * failed. The position of an input in the array must equal the number need() returns for it. The
 * last test checks sparse_encode() alone, by decoding its columns with a strict reader and
 * comparing the result with the source block.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "container/control_columns.hpp"
#include "container/sparse_diff.hpp"
#include "container/stream_patch.hpp"
#include "delta/patch_walk.hpp"

namespace {

namespace bc = bindelta::container;
using bindelta::Position;
using Bytes = std::vector<std::uint8_t>;

struct Record {
    Position diff_len;
    Position extra_len;
    Position old_seek;
};

struct Result {
    bc::StreamPatch::Step step;
    Bytes output;
    std::string error;
};

// Feeds every input `piece` bytes at a time and collects the output through
// windows of `window` bytes.
Result stream(const Bytes& old, std::int64_t new_size, std::int64_t count, std::int64_t diff_size,
              bc::SeekLayout seeks, bc::DiffLayout layout, const std::array<Bytes, 7>& inputs,
              std::size_t piece, std::size_t window) {
    bc::WalkShape shape{new_size, count, diff_size, seeks, layout};
    bc::StreamPatch walk(old, shape);
    // Counts the bytes already handed over from each input, since the walk asks for them in an
    // order of its own.
    std::array<std::size_t, 7> fed{};
    Result result{};
    Bytes buffer(window);
    while (true) {
        std::size_t written = 0;
        result.step = walk.run(buffer, written);
        // The output is taken before the step is looked at, because a run that ends for want of
        // input, or in failure, may have written bytes too.
        result.output.insert(result.output.end(), buffer.begin(),
                             buffer.begin() + static_cast<std::ptrdiff_t>(written));
        if (result.step == bc::StreamPatch::Step::failed) {
            result.error = walk.error();
            return result;
        }
        if (result.step == bc::StreamPatch::Step::done) {
            return result;
        }
        if (result.step == bc::StreamPatch::Step::need_input) {
            const auto index = static_cast<std::size_t>(walk.need());
            const Bytes& data = inputs[index];
            // Once an input is used up this gives 0, and the empty feed tells the walk that the
            // input has ended. Seven bytes in pieces of 3 go over as 3, 3, 1 and then 0.
            const std::size_t n = std::min(piece, data.size() - fed[index]);
            EXPECT_TRUE(walk.feed(walk.need(), {data.data() + fed[index], n}));
            fed[index] += n;
        }
    }
}

std::array<Bytes, 7> encode(const std::vector<Record>& records, const Bytes& diff, const Bytes& extra,
                            bc::SeekLayout seeks, bc::DiffLayout layout, std::int64_t& count) {
    bc::ControlEncoder encoder(seeks);
    for (const Record& r : records) {
        EXPECT_TRUE(encoder.add(r.diff_len, r.extra_len, r.old_seek));
    }
    encoder.finish();
    // Taken from the encoder after finish(), not from records.size(), because folding pure seeks
    // makes the encoded count smaller.
    count = encoder.count;
    // The order is diff lengths, extra lengths, seeks, sparse gaps, sparse lengths, diff bytes,
    // extra bytes. The two sparse slots stay empty in the plain layout.
    std::array<Bytes, 7> inputs{encoder.diff_lens, encoder.extra_lens, encoder.seeks, {}, {}, diff,
                                extra};
    // The sparse layout puts only the non-zero bytes in slot 5 and describes the zeros by gaps.
    // The diff 0 0 5 0 0 0 0 9 0 0 0 7 0 becomes gaps 2 4 3, lengths 1 1 1 and runs 5 9 7; the
    // trailing zero needs no entry.
    if (layout == bc::DiffLayout::sparse) {
        bc::SparseColumns sparse = bc::sparse_encode(diff);
        inputs[3] = sparse.gaps;
        inputs[4] = sparse.lengths;
        inputs[5] = sparse.runs;
    }
    return inputs;
}

TEST(StreamPatch, RebuildsWhatThePatchWalkDoesInAnyPieces) {
    const Bytes old = {'a', 'b', 'c', 'd', 'e', 'f', 1, 2, 3};
    // A leading pure seek, a seek back, pure seeks to fold, runs past the
    // old bytes' end.
    const std::vector<Record> records = {{0, 0, 3}, {3, 1, -6}, {0, 0, 2}, {0, 0, -2}, {6, 2, 0},
                                         {4, 0, 0}};
    // The records take 3 + 6 + 4 = 13 diff bytes and 1 + 2 = 3 extra bytes, which make up the new
    // size of 16. The old position goes 3, then 6 and back to 0, on to 2 and back to 0, then 6;
    // the last record reads positions 6 to 9, one past the nine old bytes.
    const Bytes diff = {0, 0, 5, 0, 0, 0, 0, 9, 0, 0, 0, 7, 0};
    const Bytes extra = {'X', 'Y', 'Z'};
    const std::int64_t new_size = 16;
    Bytes expected(new_size + 1);
    bindelta::PatchWalk reference(old, new_size, diff, extra, expected.data());
    for (const Record& r : records) {
        ASSERT_EQ(reference.apply(r.diff_len, r.extra_len, r.old_seek), bindelta::WalkStatus::ok);
    }
    ASSERT_EQ(reference.finish(), bindelta::WalkStatus::ok);
    expected.pop_back();
    for (const auto seeks : {bc::SeekLayout::varint, bc::SeekLayout::be32}) {
        for (const auto layout : {bc::DiffLayout::plain, bc::DiffLayout::sparse}) {
            std::int64_t count = 0;
            const auto inputs = encode(records, diff, extra, seeks, layout, count);
            // The leading seek stays a record of its own, as no record before it can carry it. The
            // +2 and -2 join the -6 of the record ahead of them, so six records become four.
            EXPECT_EQ(count, 4);  // the pure seeks are folded away
            for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
                for (const std::size_t window : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
                    const Result result = stream(old, new_size, count, 13, seeks, layout, inputs,
                                                 piece, window);
                    ASSERT_EQ(result.step, bc::StreamPatch::Step::done) << result.error;
                    EXPECT_EQ(result.output, expected);
                }
            }
        }
    }
}

// Enough records that every column holds many varints at once, so that most
// records are made in whole-record steps; lengths past one varint byte,
// seeks that take the old position before the old bytes' start (wrapping)
// and past their end, diff bytes mostly zero (long sparse gaps).
TEST(StreamPatch, ManyRecordsMatchThePatchWalkInAnyPieces) {
    std::mt19937 random(11);
    const auto below = [&](int n) { return static_cast<Position>(random() % static_cast<unsigned>(n)); };
    Bytes old(700);
    for (auto& byte : old) {
        byte = static_cast<std::uint8_t>(random());
    }
    std::vector<Record> records;
    std::int64_t diff_size = 0;
    std::int64_t extra_size = 0;
    for (int i = 0; i < 600; ++i) {
        // One record in five has no diff bytes; of the others a third get 130 to 329, and the rest
        // 1 to 9. A single varint byte reaches only 127.
        const Position diff_len = below(5) == 0 ? 0 : below(3) == 0 ? 130 + below(200) : 1 + below(9);
        // A record without diff bytes gets at least one extra byte, so no record here is a pure
        // seek that the encoder would fold away.
        const Position extra_len = diff_len == 0 || below(4) == 0 ? 1 + below(150) : 0;
        // One seek in eight jumps by -1000 to 999. The others undo the diff length and add -10 to
        // 10, so the old position hardly moves: with 200 diff bytes and a draw of 15 the seek is
        // -195, a net step of +5.
        const Position seek = below(8) == 0 ? below(2000) - 1000 : below(21) - diff_len - 10;
        records.push_back({diff_len, extra_len, seek});
        diff_size += diff_len;
        extra_size += extra_len;
    }
    Bytes diff(static_cast<std::size_t>(diff_size));
    for (auto& byte : diff) {
        // About one byte in ten is non-zero; adding 1 keeps the drawn value in 1 to 255, so it is
        // never another zero.
        byte = below(10) == 0 ? static_cast<std::uint8_t>(1 + below(255)) : 0;
    }
    Bytes extra(static_cast<std::size_t>(extra_size));
    for (auto& byte : extra) {
        byte = static_cast<std::uint8_t>(random());
    }
    const std::int64_t new_size = diff_size + extra_size;
    Bytes expected(static_cast<std::size_t>(new_size));
    bindelta::PatchWalk reference(old, new_size, diff, extra, expected.data());
    for (const Record& r : records) {
        ASSERT_EQ(reference.apply(r.diff_len, r.extra_len, r.old_seek), bindelta::WalkStatus::ok);
    }
    ASSERT_EQ(reference.finish(), bindelta::WalkStatus::ok);
    for (const auto seeks : {bc::SeekLayout::varint, bc::SeekLayout::be32}) {
        for (const auto layout : {bc::DiffLayout::plain, bc::DiffLayout::sparse}) {
            std::int64_t count = 0;
            const auto inputs = encode(records, diff, extra, seeks, layout, count);
            // The output is at most 600 * (329 + 150) = 287400 bytes, so 1 << 20 takes a whole
            // input in one piece or the whole output in one window. Pieces of 7 can cut a varint
            // in two, and windows of 13 cut the longer runs.
            for (const std::size_t piece : {std::size_t{7}, std::size_t{100}, std::size_t{1} << 20}) {
                for (const std::size_t window : {std::size_t{13}, std::size_t{4096}, std::size_t{1} << 20}) {
                    const Result result = stream(old, new_size, count, diff_size, seeks, layout, inputs,
                                                 piece, window);
                    ASSERT_EQ(result.step, bc::StreamPatch::Step::done) << result.error;
                    EXPECT_EQ(result.output, expected);
                }
            }
        }
    }
}

// Records that each read from the next 2 MiB stretch of the old data: every
// run ends once it has read from its share of stretches (a mapped old file
// is dropped between runs), yet the output is whole.
TEST(StreamPatch, EndsARunOnceItHasReadFromItsShareOfOldStretches) {
    constexpr std::size_t stretch = std::size_t{1} << bc::StreamPatch::old_stretch_bits;
    constexpr Position diff_len = 16 << 10;
    // Three times the share of one run, so the walk cannot get through the old data in fewer than
    // three runs.
    constexpr int count = 3 * bc::StreamPatch::old_stretches_per_run;
    Bytes old(stretch * count);
    for (std::size_t i = 0; i < old.size(); ++i) {
        // The pattern repeats after 251 bytes, which does not divide a stretch, so reading at the
        // same offset in a neighbouring stretch gives different bytes.
        old[i] = static_cast<std::uint8_t>(i * 7 % 251);
    }
    // Reading diff_len bytes and then seeking stretch - diff_len moves the old position on by
    // exactly one stretch, so record k reads at the start of stretch k.
    const std::vector<Record> records(count, {diff_len, 0, static_cast<Position>(stretch - diff_len)});
    const Bytes diff(std::size_t{diff_len} * count, 1);
    const std::int64_t new_size = std::int64_t{diff_len} * count;
    Bytes expected(static_cast<std::size_t>(new_size));
    bindelta::PatchWalk reference(old, new_size, diff, {}, expected.data());
    for (const Record& r : records) {
        ASSERT_EQ(reference.apply(r.diff_len, r.extra_len, r.old_seek), bindelta::WalkStatus::ok);
    }
    ASSERT_EQ(reference.finish(), bindelta::WalkStatus::ok);
    std::int64_t encoded = 0;
    const auto inputs = encode(records, diff, {}, bc::SeekLayout::varint, bc::DiffLayout::plain, encoded);
    bc::StreamPatch walk(old, {new_size, encoded, new_size, bc::SeekLayout::varint, bc::DiffLayout::plain});
    Bytes output;
    Bytes window(std::size_t{1} << 20);
    int early_ends = 0;
    while (true) {
        std::size_t written = 0;
        const auto step = walk.run(window, written);
        output.insert(output.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(written));
        EXPECT_LE(walk.old_stretches_read(), bc::StreamPatch::old_stretches_per_run);
        // A run stopped by its share also reports window_full, though the window has room left. A
        // caller must therefore go by the count written, not assume a full window, and simply run
        // again.
        if (step == bc::StreamPatch::Step::window_full && written < window.size()) {
            ++early_ends;
        }
        if (step == bc::StreamPatch::Step::need_input) {
            ASSERT_TRUE(walk.feed(walk.need(), inputs[static_cast<std::size_t>(walk.need())]));
            // The first feed hands over the whole input and this empty one marks its end. It
            // relies on need() still naming the same input until the next run.
            ASSERT_TRUE(walk.feed(walk.need(), {}));
        } else if (step != bc::StreamPatch::Step::window_full) {
            ASSERT_EQ(step, bc::StreamPatch::Step::done) << walk.error();
            break;
        }
    }
    EXPECT_EQ(output, expected);
    // Three shares need at least three runs, and at least two of those must stop with work still
    // to do.
    EXPECT_GE(early_ends, 2);
}

// Faults in a record deep inside long columns are found as they are alone.
TEST(StreamPatch, RefusesABadRecordAmongManyGoodOnes) {
    const Bytes old = {1, 2, 3};
    const std::size_t n = 50;
    struct Case {
        const char* name;
        Bytes bad_diff_len;
        Bytes bad_extra_len;
        const char* words;
    };
    // The first varint byte holds the low seven bits, so 80 01 is 128, more than the 50 bytes
    // there are. 81 00 is the value 1 spread over two bytes where one is enough. Four bytes of 80
    // and then 08 give 8 * 2^28 = 2^31, one above the limit. A record with both lengths 0 is a
    // pure seek, accepted only in first place.
    const std::vector<Case> cases = {
        {"makes nothing", {0}, {0}, "other than the first"},
        {"asks for more diff", {0x80, 0x01}, {0}, "more diff bytes"},
        {"asks for more extra", {0}, {0x80, 0x01}, "more extra bytes"},
        {"padded varint", {0x81, 0x00}, {0}, "out of range"},
        {"length past 2^31 - 1", {0x80, 0x80, 0x80, 0x80, 0x08}, {0}, "out of range"},
    };
    for (const Case& c : cases) {
        // n records of one diff and one extra byte, the 21st replaced.
        std::array<Bytes, 7> inputs{};
        for (std::size_t i = 0; i < n; ++i) {
            const bool bad = i == 20;
            // A named object, so that both arms of the conditionals below are lvalues and begin()
            // and end() come from the same vector. With a temporary here, each conditional would
            // yield its own copy and the two iterators would not form a range.
            const Bytes one{1};
            inputs[0].insert(inputs[0].end(), (bad ? c.bad_diff_len : one).begin(),
                             (bad ? c.bad_diff_len : one).end());
            inputs[1].insert(inputs[1].end(), (bad ? c.bad_extra_len : one).begin(),
                             (bad ? c.bad_extra_len : one).end());
            inputs[2].push_back(0);
        }
        inputs[5] = Bytes(n, 0);
        inputs[6] = Bytes(n, 'x');
        for (const std::size_t piece : {std::size_t{3}, std::size_t{1} << 20}) {
            const Result result = stream(old, 2 * n, n, n, bc::SeekLayout::varint, bc::DiffLayout::plain,
                                         inputs, piece, 64);
            EXPECT_EQ(result.step, bc::StreamPatch::Step::failed) << c.name;
            EXPECT_NE(result.error.find(c.words), std::string::npos) << c.name << ": " << result.error;
            // The 20 records before the bad one make two bytes each, 40 in all.
            EXPECT_LE(result.output.size(), 40u) << c.name;  // nothing of the bad record is made
        }
    }
}

TEST(StreamPatch, RefusesRecordsAndStreamsThatDoNotFit) {
    const Bytes old = {1, 2, 3};
    struct Case {
        const char* name;
        std::int64_t new_size;
        std::int64_t count;
        std::int64_t diff_size;
        // In the slot order that encode() uses; the sparse slots are empty as these cases run in
        // the plain layout.
        std::array<Bytes, 7> inputs;
        const char* words;
    };
    // The shape carries no extra size: it follows as new_size - diff_size, so with 2 and 0 a
    // record asking for 3 extra bytes goes over it. In the last case both diff bytes are supplied
    // but only one is declared, which shows that the declared size is the limit, whatever the
    // input holds.
    const std::vector<Case> cases = {
        {"pure seek later", 2, 3, 0, {Bytes{0, 0, 0}, Bytes{1, 0, 1}, Bytes{0, 2, 0}, {}, {}, {}, Bytes{'a', 'b'}},
         "other than the first"},
        {"more than the new size", 2, 1, 0, {Bytes{0}, Bytes{3}, Bytes{0}, {}, {}, {}, Bytes{'a', 'b', 'c'}},
         "more extra bytes"},
        {"short of the new size", 3, 1, 0, {Bytes{0}, Bytes{2}, Bytes{0}, {}, {}, {}, Bytes{'a', 'b'}},
         "fewer bytes"},
        {"padded varint", 1, 1, 0, {Bytes{0}, Bytes{0x81, 0x00}, Bytes{0}, {}, {}, {}, Bytes{'a'}},
         "out of range"},
        {"bytes left in a column", 1, 1, 0, {Bytes{0}, Bytes{1}, Bytes{0, 0}, {}, {}, {}, Bytes{'a'}},
         "unexpected bytes after the record seeks"},
        {"extra ends early", 2, 1, 0, {Bytes{0}, Bytes{2}, Bytes{0}, {}, {}, {}, Bytes{'a'}},
         "extra section ends early"},
        {"diff past its block", 2, 1, 1, {Bytes{2}, Bytes{0}, Bytes{0}, {}, {}, Bytes{0, 0}, {}},
         "more diff bytes"},
    };
    for (const Case& c : cases) {
        // Single bytes let a fault come up between feeds; 64 hands each of these short inputs over
        // whole, so both ways must end in the same error.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
            const Result result = stream(old, c.new_size, c.count, c.diff_size, bc::SeekLayout::varint,
                                         bc::DiffLayout::plain, c.inputs, piece, 64);
            EXPECT_EQ(result.step, bc::StreamPatch::Step::failed) << c.name;
            EXPECT_NE(result.error.find(c.words), std::string::npos) << c.name << ": " << result.error;
        }
    }
}

TEST(StreamPatch, SparseRunsMustFitTheirBlock) {
    const Bytes old = {};
    // One record of 4 diff bytes; sparse runs (gap, length) as given.
    const auto run = [&](Bytes gaps, Bytes lengths, Bytes runs) {
        const std::array<Bytes, 7> inputs{Bytes{4}, Bytes{0}, Bytes{0}, gaps, lengths, runs, {}};
        return stream(old, 4, 1, 4, bc::SeekLayout::varint, bc::DiffLayout::sparse, inputs, 1, 64);
    };
    // Gap 1 gives one zero, then the run places 7 and 8; the fourth byte is zero because no run
    // covers it. With no old bytes, the diff bytes come out as they are.
    const Result ok = run({1}, {2}, {7, 8});
    ASSERT_EQ(ok.step, bc::StreamPatch::Step::done) << ok.error;
    EXPECT_EQ(ok.output, (Bytes{0, 7, 8, 0}));
    // In turn: a second run with gap 0, which should have been part of the first; a run of length
    // 0; a run ending at 3 + 2 = 5 in a block of 4; and a run of two bytes with only one supplied.
    for (const Result& bad : {run({1, 0}, {1, 1}, {7, 8}), run({0}, {0}, {}), run({3}, {2}, {7, 8}),
                              run({1}, {2}, {7})}) {
        EXPECT_EQ(bad.step, bc::StreamPatch::Step::failed);
    }
}

// The block the sparse columns stand for, and whether they are in the one
// form the reader accepts (gaps above 0 after the first run, lengths at
// least 1, the runs' bytes non-zero and all of them used).
bool sparse_decode(const bc::SparseColumns& sparse, std::size_t size, Bytes& block) {
    // Starting from zeros means that gaps, and whatever follows the last run, need no writing.
    block.assign(size, 0);
    std::size_t gap_at = 0;
    std::size_t length_at = 0;
    std::size_t run_at = 0;
    std::size_t pos = 0;
    while (gap_at < sparse.gaps.size()) {
        std::uint32_t gap = 0;
        std::uint32_t length = 0;
        // The order of the tests matters: both values are read before they are judged, and the
        // bounds are checked before block or runs is indexed. Only the first run may have gap 0,
        // and pos > 0 tells the later ones apart, since each accepted run moves pos by at least 1.
        if (bc::read_varint(sparse.gaps, gap_at, UINT32_MAX, gap) != bc::VarintStatus::ok ||
            bc::read_varint(sparse.lengths, length_at, UINT32_MAX, length) !=
                bc::VarintStatus::ok ||
            (pos > 0 && gap == 0) || length == 0 || pos + gap + length > size ||
            run_at + length > sparse.runs.size()) {
            return false;
        }
        pos += gap;
        for (std::uint32_t i = 0; i < length; ++i, ++pos, ++run_at) {
            if (sparse.runs[run_at] == 0) {
                return false;
            }
            block[pos] = sparse.runs[run_at];
        }
    }
    // The loop ends with the gaps column, so lengths or run bytes left over would otherwise go
    // unnoticed.
    return length_at == sparse.lengths.size() && run_at == sparse.runs.size();
}

TEST(SparseDiff, ColumnsGiveBackTheBlockWhereverItsZerosStartAndEnd) {
    // Zero runs of every length around a word, at every offset from a word
    // boundary, between non-zero runs of one and of several bytes; then a
    // block with zeros only at its ends, one of zeros only, and none at all.
    Bytes storage;
    for (std::size_t zeros = 0; zeros <= 19; ++zeros) {
        storage.insert(storage.end(), zeros, 0);
        // The value zeros + 1 lies in 1 to 20, so it always ends the run of zeros before it.
        storage.push_back(static_cast<std::uint8_t>(zeros + 1));
        if (zeros % 3 == 0) {
            storage.insert(storage.end(), {0xFF, 0x80, 0x01});
        }
    }
    std::vector<Bytes> blocks;
    // Dropping up to seven leading bytes moves the same runs to other places relative to the
    // block's start; offsets 4, 6 and 7 make the block begin with zeros.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        blocks.emplace_back(storage.begin() + static_cast<std::ptrdiff_t>(offset), storage.end());
    }
    // Non-zero bytes at both ends with 38 zeros between them: the first run has gap 0 and the
    // second has gap 38.
    Bytes ends(40, 0);
    ends[0] = 7;
    ends[39] = 9;
    blocks.push_back(ends);
    // No run can stand for zeros, so the accepted form of this block is three empty columns. The 5
    // added to 4096 leaves a tail shorter than a word.
    blocks.push_back(Bytes(4096 + 5, 0));
    blocks.push_back(Bytes(23, 0x42));
    blocks.push_back({});
    for (const Bytes& block : blocks) {
        // Unaligned starts too: the block is read where it lies.
        for (std::size_t shift = 0; shift < 3; ++shift) {
            // The leading bytes move the block's address and lie outside the view. Being non-zero,
            // they would alter the columns if the encoder read before the start.
            Bytes padded(shift, 0xEE);
            padded.insert(padded.end(), block.begin(), block.end());
            const std::span<const std::uint8_t> view(padded.data() + shift, block.size());
            const bc::SparseColumns sparse = bc::sparse_encode(view);
            Bytes decoded;
            ASSERT_TRUE(sparse_decode(sparse, block.size(), decoded)) << block.size();
            EXPECT_EQ(decoded, block);
        }
    }
}

}  // namespace
