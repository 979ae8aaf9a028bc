/*
 * Checks which age texts turn into seconds and which message each bad one gives.
 */
#include "gc/daemon/gc_service/age_duration.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AgeDuration, UnitsAndErrors) {
  using dorv::daemon::gc_service::parse_age_duration;
  // Outer blanks and upper-case units are accepted.
  EXPECT_EQ(*parse_age_duration(" 30s "), 30u);
  EXPECT_EQ(*parse_age_duration("5M"), 300u);
  EXPECT_EQ(*parse_age_duration("2h"), 7200u);
  EXPECT_EQ(*parse_age_duration("1d"), 86400u);
  // An inner blank counts as part of the unit. Twenty nines overflow 64 bits as a number; eighteen
  // fit, but not once multiplied by 86400.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"  ", "duration cannot be empty"},
      {"12", "duration must include a unit like s, m, h, or d"},
      {"+5m", "duration must start with a positive integer"},
      {"99999999999999999999d", "invalid duration value: 99999999999999999999"},
      {"0h", "duration must be greater than zero"},
      {"5 m", "unsupported duration unit:  m"},
      {"5ms", "unsupported duration unit: ms"},
      {"999999999999999999d", "duration is too large"},
  };
  for (const auto& [text, error] : errors)
    EXPECT_EQ(parse_age_duration(text).error().message(), error) << text;
}

}  // namespace
