/*
 * Parses a text as a decimal number when all of it is digits with an allowed sign and the value
 * fits the requested type.
 */
#include "common/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using common::LeadingPlus;
using common::parse_decimal;

TEST(Decimal, WholeTextsOnly) {
  EXPECT_EQ(parse_decimal<std::uint64_t>("0"), 0u);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::int64_t>("-5"), -5);
  EXPECT_EQ(parse_decimal<std::uint32_t>("+7", LeadingPlus::allowed), 7u);
  // 4294967296 is 2^32, one past UINT32_MAX, so it is refused and not wrapped to 0.
  for (const char* bad : {"", "+", "+7", "-1", " 1", "1 ", "1x", "0x10", "4294967296", "++1"})
    EXPECT_FALSE(parse_decimal<std::uint32_t>(bad)) << bad;
  EXPECT_FALSE(parse_decimal<std::uint32_t>("++1", LeadingPlus::allowed));
  EXPECT_FALSE(parse_decimal<std::int64_t>("+-1", LeadingPlus::allowed));
}
