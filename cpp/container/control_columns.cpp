/*
 * Writes control records as three separate byte columns and reads varints back. ControlEncoder
 * holds one record back, because later pure seeks may still change its seek; the next real record
 * or finish() sends it through emit(), which appends to all three columns.
 */
#include "container/control_columns.hpp"

namespace bindelta::container {

// 300 becomes AC 02: the low seven bits, 2C, with the continuation bit set, then 300 >> 7 = 2.
void put_varint(std::vector<std::uint8_t>& out, std::uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

VarintStatus read_varint(std::span<const std::uint8_t> data, std::size_t& pos, std::uint32_t limit,
                         std::uint32_t& value) noexcept {
    // Five groups can carry 35 bits, so the sum is kept in 64 bits and an oversized value is
    // caught by the limit. `pos` and `value` change only on ok.
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < max_varint_bytes; ++i) {
        if (pos + i >= data.size()) {
            return VarintStatus::short_input;
        }
        const std::uint8_t byte = data[pos + i];
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80) {
            // A final zero byte after others adds nothing, as in 80 00 for 0, so the value had a
            // shorter form.
            if ((byte == 0 && i > 0) || result > limit) {
                return VarintStatus::bad;
            }
            value = static_cast<std::uint32_t>(result);
            pos += i + 1;
            return VarintStatus::ok;
        }
    }
    return VarintStatus::bad;
}

bool ControlEncoder::add(Position diff_len, Position extra_len, Position old_seek) {
    if (diff_len < 0 || extra_len < 0) {
        return false;
    }
    if (diff_len == 0 && extra_len == 0 && pending_) {
        // Unsigned addition wraps: a pending seek of 10 followed by a pure seek of -4 leaves 6.
        seek_ += static_cast<std::uint32_t>(old_seek);
        return true;
    }
    if (pending_) {
        emit();
    }
    pending_ = true;
    diff_len_ = diff_len;
    extra_len_ = extra_len;
    seek_ = static_cast<std::uint32_t>(old_seek);
    return true;
}

void ControlEncoder::finish() {
    if (pending_) {
        seek_ = 0;
        emit();
        pending_ = false;
    }
}

void ControlEncoder::emit() {
    put_varint(diff_lens, static_cast<std::uint32_t>(diff_len_));
    put_varint(extra_lens, static_cast<std::uint32_t>(extra_len_));
    const std::uint32_t z = zigzag(static_cast<Position>(seek_));
    if (layout_ == SeekLayout::varint) {
        put_varint(seeks, z);
    } else {
        // Most significant byte first: a seek of -2 has zigzag 3 and is stored as 00 00 00 03.
        for (int shift = 24; shift >= 0; shift -= 8) {
            seeks.push_back(static_cast<std::uint8_t>(z >> shift));
        }
    }
    ++count;
}

bool skip_varints(std::span<const std::uint8_t> data, std::size_t start, std::int64_t count,
                  std::size_t& end, std::int64_t& sum) noexcept {
    std::size_t pos = start;
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        std::uint32_t value = 0;
        if (read_varint(data, pos, 0xFFFFFFFFu, value) != VarintStatus::ok) {
            // Too long or cut short: either way the column does not hold `count`.
            return false;
        }
        total += value;
    }
    // The outputs are set only once all `count` varints were read.
    end = pos;
    sum = total;
    return true;
}

}  // namespace bindelta::container
