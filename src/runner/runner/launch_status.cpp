/*
 * Sets up where a direct launch shows its toasts and usage. The prepared-launch overload first
 * tries to give a Claude launch a settings file, then calls the other overload, which picks the
 * sink, creates the publisher, posts the opening toasts and installs the status line; afterwards
 * it hooks the gateway's reports to the publisher. From then on post_banner_toast feeds the
 * result, and overlay_config derives the overlay's settings from it. LaunchStatus holds queue and
 * publisher as shared pointers, so both live at least as long as it does.
 */
#include "runner/runner/launch_status.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "core/settings/names.hpp"
#include "core/state_paths.hpp"
#include "runner/runner/agent_session.hpp"
#include "runner/runner/toast_tier.hpp"
#include "runner/session/pty_pump.hpp"
#include "ui/toast/statusline/install.hpp"

namespace dorv::runner {

namespace fs = std::filesystem;
namespace sl = toast::statusline;

// A provider set in the plan wins; otherwise the harness decides, and a harness other than the two
// named here counts as `claude`.
std::string status_provider_label(const launch_plan::LaunchPlan& plan) {
  if (plan.model_provider) return std::string(settings::provider_name(*plan.model_provider));
  // A provider that follows the harness.
  if (plan.backend == launch_plan::HarnessKind::Codex) return "codex";
  if (plan.backend == launch_plan::HarnessKind::DeepSeek) return "deepseek";
  return "claude";
}

// Severity 2 and above becomes alert, 1 becomes warn, and the rest info. post_banner_toast maps
// the same way for the overlay, so a change here belongs there too.
sl::ToastUpdate status_toast_update(const cpu_banner::Toast& t) {
  if (!t.text) return sl::ToastRemove{t.key};
  const auto severity = t.severity >= 2   ? sl::Severity::alert
                        : t.severity == 1 ? sl::Severity::warn
                                          : sl::Severity::info;
  return sl::ToastUpsert{t.key, {*t.text, severity, t.expires}};
}

void post_start_toasts(const toast::compositor::ToastSink& sink,
                       const launch_plan::LaunchPlan& plan, const EnvRead& env,
                       std::chrono::steady_clock::time_point now) {
  namespace tc = toast::compositor;
  if (auto demo = demo_toast(env, now))
    tc::post_toast(
        sink, tc::Upsert{{demo->title, demo->body, now, demo->expires, tc::ToastSeverity::info}});
  if (plan.soul_notice && !plan.soul_notice->empty())
    tc::post_toast(sink, tc::Upsert{{"soul", *plan.soul_notice, now,
                                     tc::expiry_after(now, std::chrono::seconds(12)),
                                     tc::ToastSeverity::info}});
}

namespace {

// Rewrites the launch-scoped settings file with the status-line entry; true when installed.
bool install_statusline(const DirectRun& run, const fs::path& settings_file,
                        const fs::path& state_dir) {
  auto bytes = common::read_file(settings_file, 64 * common::kMiB);
  if (!bytes) {
    common::log::error("failed to read launch-scoped Claude settings: {}", bytes.error().message());
    return false;
  }
  // Exceptions are off: bad JSON comes back as a discarded value, which is tested next.
  auto doc = sl::OrderedJson::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) {
    common::log::error("failed to parse launch-scoped Claude settings: not JSON");
    return false;
  }
  std::error_code ec;
  // With no directory in the plan the process's own is used; when even that cannot be read, the
  // path is empty and `.` stands in.
  fs::path project = run.plan.cwd ? fs::path(*run.plan.cwd) : fs::current_path(ec);
  if (project.empty()) project = ".";
  // The link resolves to the running binary, which the install request needs; without it nothing
  // is installed.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (exe.empty()) return false;
  const sl::StatuslineInstallRequest req{
      exe,     state_dir,          static_cast<std::uint32_t>(::getpid()),
      project, common::home_dir(), claude_trusts(project).value_or(false)};
  // The document is changed in memory first and the file is written only when the entry went in,
  // so a refusal or an earlier failure leaves the file as it was.
  if (!sl::install_statusline_command(req, doc)) return false;
  if (auto w = common::atomic_file::write(settings_file, doc.dump(2)); !w) {
    common::log::error("failed to write launch-scoped Claude settings: {}", w.error().message());
    return false;
  }
  return true;
}

}  // namespace

LaunchStatus start_launch_status(const DirectRun& run,
                                 foreground_runtime::PreparedBackendLaunch& prepared,
                                 ToastRoad road) {
  // A Claude launch without its own settings file gets one for the status line alone; the
  // command line built later carries it.
  if (!prepared.settings && run.toasts && run.statusline &&
      run.plan.backend == launch_plan::HarnessKind::Claude && state_paths::state_dir()) {
    auto made = foreground_runtime::write_launch_scoped_settings_file(
        run.hook_tables, foreground_runtime::Json::object(), false);
    // Moved into `prepared`, so the settings outlive this call and the later command line can name
    // the file. A failure is only logged: the launch goes on without the status line.
    if (made)
      prepared.settings.emplace(std::move(*made));
    else
      common::log::error("failed to write launch-scoped Claude settings: {}",
                         made.error().message());
  }
  std::optional<fs::path> file;
  if (prepared.settings) file = prepared.settings->path;
  auto out = start_launch_status(run, file, road);
  // The gateway's usage totals reach the status line through the publisher; the gateway holds
  // it weakly, so its release at the end of the launch still removes the files.
  if (out.publisher && prepared.attach_gateway_usage) {
    std::weak_ptr<sl::StatusPublisher> weak = out.publisher;
    prepared.attach_gateway_usage([weak](const foreground_runtime::GatewayUsage& u) {
      // lock() gives null once the launch has let go of the publisher, and a late report is then
      // dropped.
      if (auto p = weak.lock())
        p->update_usage({u.provider, u.model, u.request_count, u.cached_input_tokens,
                         u.uncached_input_tokens, u.output_tokens, u.cache_health, u.generation});
    });
  }
  if (out.publisher && prepared.attach_gateway_effort) {
    std::weak_ptr<sl::StatusPublisher> weak = out.publisher;
    prepared.attach_gateway_effort([weak](std::string_view level, bool agent) {
      if (auto p = weak.lock()) p->push_effort_event(level, agent);
    });
  }
  return out;
}

LaunchStatus start_launch_status(const DirectRun& run,
                                 const std::optional<fs::path>& settings_file, ToastRoad road) {
  LaunchStatus out;
  // With toasts off there is neither queue nor publisher, so overlay_config later returns nothing.
  if (!run.toasts) return out;
  if (road == ToastRoad::overlay) {
    // The sink and `out.queue` share one queue, and overlay_config later hands the same one to the
    // overlay, so toasts posted before the overlay exists can still reach it.
    out.queue = std::make_shared<toast::compositor::ToastQueue>();
    out.sink = toast::compositor::SinkOverlay{out.queue};
  }
  auto state = state_paths::state_dir();
  // Without a state directory there is no publisher: the overlay road still gets the opening
  // toasts, and on the other road the sink keeps its default.
  if (!state) {
    post_start_toasts(
        out.sink, run.plan, [](std::string_view name) { return common::env::get(name); },
        std::chrono::steady_clock::now());
    return out;
  }
  out.publisher = sl::create_status_publisher(
      sl::toast_file_path(*state, static_cast<std::uint32_t>(::getpid())),
      status_provider_label(run.plan));
  if (road == ToastRoad::status_file) out.sink = toast::compositor::SinkStatusFile{out.publisher};
  post_start_toasts(
      out.sink, run.plan, [](std::string_view name) { return common::env::get(name); },
      std::chrono::steady_clock::now());
  // The status line reads the publisher's file; without a launch-scoped settings file to carry
  // it, the agent keeps its own status line.
  if (run.statusline && run.plan.backend == launch_plan::HarnessKind::Claude && settings_file)
    out.statusline_installed = install_statusline(run, *settings_file, *state);
  return out;
}

void post_banner_toast(const LaunchStatus& status, const cpu_banner::Toast& t) {
  namespace tc = toast::compositor;
  // On the overlay road toasts go through the sink, creation time included. Otherwise they go
  // straight to the publisher, and without one they are dropped.
  if (std::holds_alternative<tc::SinkOverlay>(status.sink)) {
    if (!t.text) return tc::post_toast(status.sink, tc::Remove{t.key});
    const auto severity = t.severity >= 2   ? tc::ToastSeverity::alert
                          : t.severity == 1 ? tc::ToastSeverity::warn
                                            : tc::ToastSeverity::info;
    return tc::post_toast(status.sink, tc::Upsert{{t.key, *t.text, t.created, t.expires, severity}});
  }
  if (status.publisher) status.publisher->publish_toast(status_toast_update(t));
}

std::optional<toast::compositor::OverlayConfig> overlay_config(const DirectRun& run,
                                                               const LaunchStatus& status,
                                                               std::uint16_t rows,
                                                               std::uint16_t cols,
                                                               bool graphics_header) {
  namespace tc = toast::compositor;
  if (!status.queue) return std::nullopt;
  const auto harness = run.plan.harness_in_effect();
  const auto decision =
      select_toast_tier(ravelproc::pty::detect_terminal_capabilities(), process_env_lookup(),
                        graphics_header, false);
  // A Claude launch falls back to the status file, or to nothing when there is no publisher; other
  // harnesses fall back to the title.
  tc::ToastFallback fallback = tc::ToastFallback::Title;
  if (harness == launch_plan::HarnessKind::Claude)
    fallback = status.publisher ? tc::ToastFallback::StatusFile : tc::ToastFallback::None;
  // Indexed by the numeric value of ToastFallback, so the names must follow the order of that
  // enum.
  static constexpr const char* kFallbackNames[] = {"status-file", "title", "none"};
  if (run.verbose)
    session::trace_line(fmt::format("toasts: tier={} fallback={} ({})",
                                    toast_tier_name(decision.tier),
                                    kFallbackNames[static_cast<int>(fallback)], decision.reason));
  tc::OverlayConfig cfg;
  cfg.fallback = fallback;
  // The publisher has two uses: it is the fallback target only when the fallback is the status
  // file, but the usage source below in either case, even when null.
  if (fallback == tc::ToastFallback::StatusFile) cfg.publisher = status.publisher;
  if (harness == launch_plan::HarnessKind::Antigravity)
    cfg.base_title = run.plan.soul_notice && !run.plan.soul_notice->empty()
                         ? fmt::format("agy \u00b7 {} \u00b7 dorv ui", *run.plan.soul_notice)
                         : std::string("agy \u00b7 dorv ui");
  cfg.queue = status.queue;
  cfg.usage_source = status.publisher;
  cfg.image_id = tc::overlay_image_id(static_cast<std::uint32_t>(::getpid()));
  cfg.rows = rows;
  cfg.cols = cols;
  cfg.affordances = true;
  cfg.tier = decision.tier;
  return cfg;
}

}  // namespace dorv::runner
