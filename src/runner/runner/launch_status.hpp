#pragma once
// The status of a direct launch: its status publisher (when toasts are on and the state
// directory resolves) and, for Claude Code, the status line pointed at `dorv statusline` in the
// launch-scoped settings.
#include <memory>

#include "agents/foreground_runtime/prepare.hpp"
#include "entry/cpu_banner.hpp"
#include "runner/runner/direct_pty.hpp"
#include "runner/runner/side_toasts.hpp"
#include "ui/toast/compositor/sink.hpp"
#include "ui/toast/statusline/publisher.hpp"

namespace dorv::runner {

struct LaunchStatus {
  std::shared_ptr<toast::statusline::StatusPublisher> publisher;
  // The overlay's queue when the launch draws toasts over the agent's screen, else the status
  // file while the launch has a publisher, else off.
  toast::compositor::ToastSink sink;
  std::shared_ptr<toast::compositor::ToastQueue> queue;  // set with the overlay
  bool statusline_installed = false;
};

// Where the launch's toasts go: `overlay` when it will draw them over the agent's screen.
enum class ToastRoad { status_file, overlay };

// The toasts a launch posts at its start: the demo toast of DORV_TOAST_DEMO and the soul notice
// (12 s).
void post_start_toasts(const toast::compositor::ToastSink& sink,
                       const launch_plan::LaunchPlan& plan, const EnvRead& env,
                       std::chrono::steady_clock::time_point now);

// "claude", "codex", "deepseek", "kimi" or "openrouter" after the launch's provider and harness.
std::string status_provider_label(const launch_plan::LaunchPlan& plan);

// A banner toast as an update of the publisher's queue: no text removes the toast of its key.
toast::statusline::ToastUpdate status_toast_update(const cpu_banner::Toast& t);

// `settings_file`: the launch-scoped Claude settings file, when the launch has one.
LaunchStatus start_launch_status(const DirectRun& run,
                                 const std::optional<std::filesystem::path>& settings_file,
                                 ToastRoad road = ToastRoad::status_file);
// The same for a prepared launch: a Claude launch without a settings file gets one for the
// status line, and the launch's gateway publishes its usage totals into the publisher.
LaunchStatus start_launch_status(const DirectRun& run,
                                 foreground_runtime::PreparedBackendLaunch& prepared,
                                 ToastRoad road = ToastRoad::status_file);

// A banner toast posted to the launch's sink: no text removes the toast of its key.
void post_banner_toast(const LaunchStatus& status, const cpu_banner::Toast& t);

// The overlay of one interactive run: tier and fallback decided from the user's terminal, the
// console's size; none without the overlay road.
// A graphics header above the session keeps toasts out of the grid.
std::optional<toast::compositor::OverlayConfig> overlay_config(const DirectRun& run,
                                                               const LaunchStatus& status,
                                                               std::uint16_t rows,
                                                               std::uint16_t cols,
                                                               bool graphics_header = false);

}  // namespace dorv::runner
