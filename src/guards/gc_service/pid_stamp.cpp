/*
 * Splits a name at its first double underscore and reads both sides as bounded decimals.
 */
#include "guards/gc_service/pid_stamp.hpp"

namespace dorv::daemon::gc_service {

namespace {

std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying so v never wraps: with max 4294967295 and v 429496729, digit 5
    // passes and 6 is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint64_t>> parse_pid_stamp_name(std::string_view name) {
  const std::size_t at = name.find("__");
  if (at == std::string_view::npos) return std::nullopt;
  auto pid = decimal(name.substr(0, at), UINT32_MAX);
  // A second "__" lands in this half and fails as a non-digit.
  auto stamp = decimal(name.substr(at + 2), UINT64_MAX);
  if (!pid || !stamp) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(*pid), *stamp);
}

}  // namespace dorv::daemon::gc_service
