/*
 * Checks the conversion between 64-bit integers and an eight-byte form holding the magnitude, low
 * byte first, with the sign in the top bit of the last byte, so -255 becomes 0xFF, six zeros and
 * 0x80.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "codec/int64_codec.hpp"

namespace {

using bindelta::Int64Form;

struct FormCase {
    std::int64_t value;
    Int64Form form;
};

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

const FormCase form_cases[] = {
    {0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {1, {1, 0, 0, 0, 0, 0, 0, 0}},
    {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
    {255, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
    {-255, {0xFF, 0, 0, 0, 0, 0, 0, 0x80}},
    {256, {0, 1, 0, 0, 0, 0, 0, 0}},
    {0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
    {max64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    {-max64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(Int64Codec, EncodesAndDecodesTheTelltaleValues) {
    for (const auto& c : form_cases) {
        const auto form = bindelta::encode_int64(c.value);
        ASSERT_TRUE(form.has_value()) << c.value;
        EXPECT_EQ(*form, c.form) << c.value;
        EXPECT_EQ(bindelta::decode_int64(c.form), c.value) << c.value;
    }
}

TEST(Int64Codec, NegativeZeroFormReadsAsZero) {
    EXPECT_EQ(bindelta::decode_int64({0, 0, 0, 0, 0, 0, 0, 0x80}), 0);
}

TEST(Int64Codec, RefusesTheValueWithoutAForm) {
    // The magnitude of the minimum is 2^63, which needs the very bit that holds the sign, so
    // -max64 is the lowest value that has a form.
    EXPECT_FALSE(bindelta::encode_int64(std::numeric_limits<std::int64_t>::min()).has_value());
}

}  // namespace
