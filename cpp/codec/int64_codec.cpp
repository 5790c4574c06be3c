/*
 * Converts between int64_t and eight sign-magnitude bytes, so that decoding gives back each value
 * the encoder accepts.
 */
#include "codec/int64_codec.hpp"

#include <limits>

namespace bindelta {

namespace {
constexpr std::uint8_t sign_bit = 0x80;
}

std::optional<Int64Form> encode_int64(std::int64_t value) noexcept {
    // Tested first because negating this value would overflow a signed 64-bit integer.
    if (value == std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    const bool negative = value < 0;
    auto magnitude = static_cast<std::uint64_t>(negative ? -value : value);
    Int64Form form{};
    for (auto& byte : form) {
        byte = static_cast<std::uint8_t>(magnitude & 0xFF);
        magnitude >>= 8;
    }
    if (negative) {
        form[7] = static_cast<std::uint8_t>(form[7] | sign_bit);
    }
    return form;
}

std::int64_t decode_int64(const Int64Form& form) noexcept {
    // For -258 the bytes are 02 01 00 00 00 00 00 80: the sign bit is masked off, then bytes 6
    // down to 0 are shifted in.
    std::uint64_t magnitude = form[7] & static_cast<std::uint8_t>(~sign_bit);
    for (int i = 6; i >= 0; --i) {
        magnitude = (magnitude << 8) | form[static_cast<std::size_t>(i)];
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return (form[7] & sign_bit) != 0 ? -value : value;
}

}  // namespace bindelta
