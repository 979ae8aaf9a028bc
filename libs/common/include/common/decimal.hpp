#pragma once
// The one decimal reader (a whole text as a number of an integer type, or nothing) and writer.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace common {

enum class LeadingPlus { refused, allowed };

// Digits only (a '-' first for signed types, a '+' first where allowed), nothing before or after
// them, within T's range; none otherwise (also for the empty text).
template <class T>
requires std::is_integral_v<T> std::optional<T> parse_decimal(
    std::string_view text, LeadingPlus plus = LeadingPlus::refused) {
  if (plus == LeadingPlus::allowed && text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  T v{};
  auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (e != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// `value` in decimal (as std::to_string writes it) appended to `out`, with no string of its own.
template <class T>
requires std::is_integral_v<T> void append_decimal(std::string& out, T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace common
