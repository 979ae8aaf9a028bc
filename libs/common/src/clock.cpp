#include "common/clock.hpp"

#include <fmt/format.h>

namespace common {

std::string utc_timestamp(std::int64_t unix_seconds, bool basic) {
  const std::int64_t secs = unix_seconds < 0 ? 0 : unix_seconds;
  const std::int64_t days = secs / 86400;
  const std::int64_t rem = secs % 86400;
  // The civil date of a day count in 64-bit arithmetic, so every representable time has its
  // year (the standard calendar types stop at year 32767).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t mo = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (mo <= 2 ? 1 : 0);
  const auto h = rem / 3600, mi = (rem / 60) % 60, se = rem % 60;
  if (basic) return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, mo, d, h, mi, se);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, h, mi, se);
}

}  // namespace common
