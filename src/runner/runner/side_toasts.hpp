#pragma once
// The toasts a direct launch posts at its start (the demo toast from the environment) and the
// status-line target of its publisher: the executable, the state directory and the session number
// in the name of the launch's toast file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::runner {

struct LaunchToast {
  std::string title;
  std::string body;
  std::string severity = "info";
  std::chrono::steady_clock::time_point posted, expires;
};

using EnvRead = std::function<std::optional<std::string>(std::string_view)>;

// DORV_TOAST_DEMO (trimmed, not empty) for DORV_TOAST_DEMO_SECS seconds (an unsigned decimal with
// an optional "+"; 20 when absent, invalid or 0).
std::optional<LaunchToast> demo_toast(const EnvRead& env,
                                      std::chrono::steady_clock::time_point now);

struct StatuslineToastTarget {
  std::filesystem::path exe;
  std::filesystem::path state_dir;
  std::uint32_t session = 0;
  friend bool operator==(const StatuslineToastTarget&, const StatuslineToastTarget&) = default;
};
// From the publisher's toast file `<state dir>/toasts/<number>.json`; none when a part is missing
// or the name is not an unsigned 32-bit decimal (an optional leading "+").
std::optional<StatuslineToastTarget> statusline_toast_target(
    const std::filesystem::path& exe, const std::filesystem::path& toast_file);

}  // namespace dorv::runner
