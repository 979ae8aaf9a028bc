/*
 * Writes bytes as lower-case hex and checks whether a text is all hex digits. The tests tie the
 * two together: encoded text must read back to the same bytes through ascii::hex_value and must
 * pass the strict digit check.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace {

TEST(Hex, EncodesEachByteAsTwoLowerCaseDigitsHighHalfFirst) {
  struct Case {
    std::string bytes;
    std::string_view hex;
  };
  // Inputs with a zero byte carry an explicit length, since a plain C string would end at that
  // byte.
  const Case cases[] = {
      {"", ""},
      {"a", "61"},
      {std::string("\0", 1), "00"},
      {"\xff", "ff"},
      {std::string("\x00\xab\xff", 3), "00abff"},
      {"\x0f\xf0\x10\x01", "0ff01001"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::hex::encode(c.bytes), c.hex) << c.hex;

  // Byte arrays (digests) give the same text as the same bytes in a string.
  const std::array<std::uint8_t, 3> digest{0x00, 0xab, 0xff};
  EXPECT_EQ(common::hex::encode(digest), "00abff");

  std::string appended = "x";
  // append adds to the text already there and keeps the leading zero: 0x0a becomes "0a", not "a".
  common::hex::append(appended, 0x0a);
  common::hex::append(appended, 0xa0);
  EXPECT_EQ(appended, "x0aa0");
}

TEST(Hex, EveryByteValueRoundTripsThroughHexValue) {
  std::string all;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // A long input: 512 digits, every one lower-case and read back to its byte.
  const std::string hex = common::hex::encode(all + all);
  ASSERT_EQ(hex.size(), 1024u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  // Byte 255 has its digits at offset 2 * 255 = 510, and the second copy starts right after it
  // with 00.
  EXPECT_EQ(hex.substr(510, 4), "ff00");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const int hi = common::ascii::hex_value(hex[2 * i]);
    const int lo = common::ascii::hex_value(hex[2 * i + 1]);
    ASSERT_GE(hi, 0);
    ASSERT_GE(lo, 0);
    // For i = 171 the digits are 'a' and 'b': 10 * 16 + 11 = 171.
    EXPECT_EQ(hi * 16 + lo, static_cast<int>(i)) << i;
    EXPECT_EQ(hex[2 * i], common::ascii::to_lower(hex[2 * i]));
  }
}

TEST(Hex, AllDigitsTakesTheLettersAsked) {
  using common::hex::Letters;
  struct Case {
    std::string_view text;
    bool lower, any;
  };
  // lower is the answer expected by default, any the one with Letters::any. An empty text passes
  // both, so callers that need digits must check for emptiness themselves.
  const Case cases[] = {
      // clang-format off
      {"", true, true},
      {"0123456789abcdef", true, true},
      {"ABCDEF", false, true},
      {"00aB", false, true},
      {"g", false, false},
      {"12 3", false, false},
      {"ff\n", false, false},
      {std::string_view("ab\0", 3), false, false},
      {"\xC3\xA9", false, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::hex::all_digits(c.text), c.lower) << c.text;
    EXPECT_EQ(common::hex::all_digits(c.text, Letters::any), c.any) << c.text;
  }
  // What encode writes always passes the strict check.
  EXPECT_TRUE(common::hex::all_digits(common::hex::encode(std::string_view("\x00\x9f\xff", 3))));
}

}  // namespace
