/*
 * Turns epoch seconds into UTC text in two layouts and cuts chrono durations down to unsigned
 * whole units, checking both at the edges of their signed input. Negative input is clamped to the
 * epoch or to zero, not wrapped into a huge value.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace {

TEST(Clock, UtcTimestampIsTheCivilDateOfAnyTime) {
  struct Case {
    std::int64_t secs;
    std::string_view extended, basic;
  };
  // 4107542399 is the last second of February 2100: the next one is 1 March, as there is no 29th.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "19700101T000000Z"},
      {1700000000, "2023-11-14T22:13:20Z", "20231114T221320Z"},
      {951782400, "2000-02-29T00:00:00Z", "20000229T000000Z"},       // a leap day of a 400th year
      {4107542399, "2100-02-28T23:59:59Z", "21000228T235959Z"},      // 2100 is no leap year
      {253402300800, "10000-01-01T00:00:00Z", "100000101T000000Z"},  // five-digit years in full
      {INT64_MAX, "292277026596-12-04T15:30:07Z", "2922770265961204T153007Z"},
      // Before 1970 reads as the epoch.
      {-1, "1970-01-01T00:00:00Z", "19700101T000000Z"},
      {INT64_MIN, "1970-01-01T00:00:00Z", "19700101T000000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::utc_timestamp(c.secs), c.extended) << c.secs;
    EXPECT_EQ(common::utc_timestamp(c.secs, true), c.basic) << c.secs;
  }
}

TEST(Clock, WholeUnitsOfANegativeDurationAreZero) {
  using namespace std::chrono;
  EXPECT_EQ(common::whole_ms(milliseconds(-1)), 0u);
  EXPECT_EQ(common::whole_seconds(seconds(-5)), 0u);
  EXPECT_EQ(common::whole_ns(nanoseconds(-1)), 0u);
  // Fractions are cut, not rounded: 2000.999 ms gives 2000, and 1999 ms gives 1 second.
  EXPECT_EQ(common::whole_ms(seconds(2) + microseconds(999)), 2000u);
  EXPECT_EQ(common::whole_seconds(milliseconds(1999)), 1u);
}

}  // namespace
