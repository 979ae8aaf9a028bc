/*
 * Turns text such as "5m" into seconds by splitting it after the leading digits, converting the
 * two parts separately and multiplying them.
 */
#include "gc/daemon/gc_service/age_duration.hpp"

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/utf8.hpp"

namespace dorv::daemon::gc_service {

common::Result<std::uint64_t> parse_age_duration(std::string_view text) {
  const std::string_view t = common::utf8::trim_white_space(text);
  if (t.empty()) return common::fail("duration cannot be empty");
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  if (n == t.size()) return common::fail("duration must include a unit like s, m, h, or d");
  if (n == 0) return common::fail("duration must start with a positive integer");
  const std::string_view digits = t.substr(0, n);
  auto value = common::parse_decimal<std::uint64_t>(digits);
  if (!value) return common::fail("invalid duration value: " + std::string(digits));
  if (*value == 0) return common::fail("duration must be greater than zero");
  const std::string_view rest = t.substr(n);
  std::uint64_t unit = 0;
  if (rest.size() == 1) {
    // Units match in either case, so "2H" and "2h" both give 7200; anything but one known letter
    // leaves unit at 0 and is refused below.
    switch (common::ascii::to_lower(rest.front())) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        break;
    }
  }
  if (unit == 0) return common::fail("unsupported duration unit: " + std::string(rest));
  // Dividing the limit instead of multiplying first keeps the test itself from wrapping around.
  if (*value > UINT64_MAX / unit) return common::fail("duration is too large");
  return *value * unit;
}

}  // namespace dorv::daemon::gc_service
