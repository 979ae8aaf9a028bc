/*
 * Pulls a process id out of free text without throwing, and gives no value when the text has no
 * usable number.
 */
#include "gc/gc/reconcile.hpp"

#include <charconv>

namespace dorv::gc::reconcile {

std::optional<std::uint32_t> parse_lock_pid(std::string_view reason) {
  auto at = reason.find("pid ");
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = reason.substr(at + 4);
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint32_t pid = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + n, pid);
  // Enough digits can still overflow: 4294967295 passes, 4294967296 is refused.
  if (ec != std::errc() || p != digits.data() + n) return std::nullopt;
  return pid;
}

}  // namespace dorv::gc::reconcile
