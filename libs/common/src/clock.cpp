#include "common/clock.hpp"

#include <fmt/format.h>

namespace common {

std::string utc_timestamp(std::int64_t unix_seconds, bool basic) {
  const std::int64_t secs = unix_seconds < 0 ? 0 : unix_seconds;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{secs / 86400}}};
  const std::int64_t rem = secs % 86400;
  const int y = int(ymd.year());
  const unsigned mo = unsigned(ymd.month()), d = unsigned(ymd.day());
  const auto h = rem / 3600, mi = (rem / 60) % 60, se = rem % 60;
  if (basic) return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, mo, d, h, mi, se);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, h, mi, se);
}

}  // namespace common
