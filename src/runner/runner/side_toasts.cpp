#include "runner/runner/side_toasts.hpp"

#include <charconv>
#include <limits>

#include "common/utf8.hpp"

namespace dorv::runner {

namespace {

// An unsigned decimal with an optional leading "+"; nothing else, no overflow.
template <class T>
std::optional<T> parse_plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<LaunchToast> demo_toast(const EnvRead& env,
                                      std::chrono::steady_clock::time_point now) {
  const auto text = env("DORV_TOAST_DEMO");
  if (!text) return std::nullopt;
  const std::string body(common::utf8::trim_white_space(*text));
  if (body.empty()) return std::nullopt;
  std::uint64_t secs = 20;
  if (auto raw = env("DORV_TOAST_DEMO_SECS"))
    if (auto n = parse_plus_decimal<std::uint64_t>(common::utf8::trim_white_space(*raw)); n && *n)
      secs = *n;
  // A count of seconds past what the clock can hold lasts as long as it can.
  const auto max_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::time_point::max() - now)
                                     .count());
  const auto lasting = std::chrono::seconds(std::min(secs, max_secs));
  return LaunchToast{"demo", body, "info", now, now + lasting};
}

std::optional<StatuslineToastTarget> statusline_toast_target(
    const std::filesystem::path& exe, const std::filesystem::path& toast_file) {
  if (exe.empty()) return std::nullopt;
  const auto toasts = toast_file.parent_path();
  if (toasts.empty() || !toasts.has_parent_path()) return std::nullopt;
  const auto state = toasts.parent_path();
  if (state.empty()) return std::nullopt;
  const std::string stem = toast_file.stem().string();
  if (!common::utf8::valid(stem)) return std::nullopt;
  auto n = parse_plus_decimal<std::uint32_t>(stem);
  if (!n) return std::nullopt;
  return StatuslineToastTarget{exe, state, *n};
}

}  // namespace dorv::runner
