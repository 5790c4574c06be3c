// The patch walk on arbitrary records, blocks, old bytes and new sizes,
// checked against a byte-by-byte model of what a delta means.
//
// Input layout (little-endian, missing bytes read as zero):
//   int16 new_size, uint8 record count, count x (int32 diff_len,
//   int32 extra_len, int32 old_seek), uint16 old length, uint16 diff block
//   length, the old bytes, the diff block, and the rest as extra block.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "delta/patch_walk.hpp"
#include "fuzz_support.hpp"

namespace {

using bindelta::Position;
using bindelta::WalkStatus;
using bindelta::fuzz::Exact;
using Bytes = std::vector<std::uint8_t>;

// The delta's meaning, one byte at a time, with every bound checked in the
// widest arithmetic so that no wrap-around can hide a bad record.
struct Model {
    std::span<const std::uint8_t> old;
    std::int64_t new_size;
    std::span<const std::uint8_t> diff_block;
    std::span<const std::uint8_t> extra_block;
    Bytes out;
    std::int64_t new_position = 0;
    std::uint32_t old_position = 0;
    std::int64_t diff_cursor = 0;
    std::int64_t extra_cursor = 0;

    WalkStatus apply(Position diff_len, Position extra_len, Position old_seek) {
        const std::int64_t diff_left = static_cast<std::int64_t>(diff_block.size()) - diff_cursor;
        const std::int64_t extra_left = static_cast<std::int64_t>(extra_block.size()) - extra_cursor;
        if (diff_len < 0 || extra_len < 0 || new_position + diff_len > new_size ||
            diff_len > diff_left || new_position + diff_len + extra_len > new_size ||
            extra_len > extra_left) {
            return WalkStatus::overflow;
        }
        for (std::int64_t k = 0; k < diff_len; ++k) {
            const auto index = static_cast<std::int32_t>(old_position + static_cast<std::uint32_t>(k));
            auto byte = diff_block[static_cast<std::size_t>(diff_cursor + k)];
            if (index >= 0 && static_cast<std::size_t>(index) < old.size()) {
                byte = static_cast<std::uint8_t>(byte + old[static_cast<std::size_t>(index)]);
            }
            out[static_cast<std::size_t>(new_position + k)] = byte;
        }
        diff_cursor += diff_len;
        new_position += diff_len;
        for (std::int64_t k = 0; k < extra_len; ++k) {
            out[static_cast<std::size_t>(new_position + k)] =
                extra_block[static_cast<std::size_t>(extra_cursor + k)];
        }
        extra_cursor += extra_len;
        new_position += extra_len;
        old_position += static_cast<std::uint32_t>(diff_len) + static_cast<std::uint32_t>(old_seek);
        return WalkStatus::ok;
    }

    WalkStatus finish() const {
        const bool exact = new_position == new_size &&
                           diff_cursor == static_cast<std::int64_t>(diff_block.size()) &&
                           extra_cursor == static_cast<std::int64_t>(extra_block.size());
        return exact ? WalkStatus::ok : WalkStatus::underflow;
    }
};

struct Record {
    Position diff_len, extra_len, old_seek;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bindelta::fuzz::Reader in(data, size);
    const std::int64_t new_size = in.take<std::int16_t>();
    const auto record_count = in.take<std::uint8_t>();
    std::vector<Record> records;
    for (unsigned i = 0; i < record_count && in.left() > 0; ++i) {
        const auto diff_len = in.take<std::int32_t>();
        const auto extra_len = in.take<std::int32_t>();
        const auto old_seek = in.take<std::int32_t>();
        records.push_back({diff_len, extra_len, old_seek});
    }
    const auto old_len = in.take<std::uint16_t>();
    const auto diff_block_len = in.take<std::uint16_t>();
    // Each piece in its own exact allocation: a read one past any of them is
    // a sanitizer report, not a quiet read of the neighbouring field.
    const Exact<std::uint8_t> old(in.bytes(old_len));
    const Exact<std::uint8_t> diff_block(in.bytes(diff_block_len));
    const Exact<std::uint8_t> extra_block(in.rest());

    // Exactly as many output bytes as the walk may write.
    const auto out_size = static_cast<std::size_t>(std::max<std::int64_t>(new_size, 0));
    const Exact<std::uint8_t> out(out_size);
    std::fill_n(out.data(), out_size, std::uint8_t{0xEE});

    bindelta::PatchWalk walk(old.cspan(), new_size, diff_block.cspan(), extra_block.cspan(),
                             out.data());
    Model model{old.cspan(), new_size, diff_block.cspan(), extra_block.cspan(), Bytes(out_size, 0xEE)};

    for (const auto& r : records) {
        const WalkStatus got = walk.apply(r.diff_len, r.extra_len, r.old_seek);
        const WalkStatus want = model.apply(r.diff_len, r.extra_len, r.old_seek);
        FUZZ_CHECK(got == want);
        // A failing record writes nothing, a passing one exactly its runs.
        FUZZ_CHECK(std::equal(model.out.begin(), model.out.end(), out.data()));
        if (got != WalkStatus::ok) {
            return 0;
        }
    }
    FUZZ_CHECK(walk.finish() == model.finish());
    return 0;
}
