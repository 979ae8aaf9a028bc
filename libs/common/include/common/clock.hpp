#pragma once
// Wall-clock times as records store them: unsigned, so a clock set before 1970 (or a negative
// duration) reads 0 instead of wrapping.
#include <chrono>
#include <cstdint>
#include <string>

namespace common {

template <class Rep, class Period>
std::uint64_t whole_ms(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
template <class Rep, class Period>
std::uint64_t whole_seconds(std::chrono::duration<Rep, Period> d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
template <class Rep, class Period>
std::uint64_t whole_ns(std::chrono::duration<Rep, Period> d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Milliseconds since the Unix epoch.
inline std::uint64_t unix_ms_now() {
  return whole_ms(std::chrono::system_clock::now().time_since_epoch());
}

// Nanoseconds since the Unix epoch (unique names and stamps).
inline std::uint64_t unix_ns_now() {
  return whole_ns(std::chrono::system_clock::now().time_since_epoch());
}

// Whole seconds since the Unix epoch.
inline std::int64_t unix_seconds_now() {
  return static_cast<std::int64_t>(
      whole_seconds(std::chrono::system_clock::now().time_since_epoch()));
}

// The UTC time of `unix_seconds` as "YYYY-MM-DDTHH:MM:SSZ", or "YYYYMMDDTHHMMSSZ" when `basic`
// (for file names), the year in at least four digits (every year in full); a time before 1970
// reads as the epoch.
std::string utc_timestamp(std::int64_t unix_seconds, bool basic = false);

}  // namespace common
