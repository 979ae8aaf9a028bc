#pragma once
// The last step of an ordinary launch: set-up (stale loop markers, GC watch roots), the choice
// between a launch inside the daemon and one in this process, the launch record, the run, and a
// finish of named, timeable stages (launch record, reaper sweep and report, orphan scan, reap
// request, the Ctrl+C record, the loop restart offer). Also the daemon's readiness before it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/command/loop_task.hpp"
#include "agents/foreground_runtime/gateway_service.hpp"
#include "agents/foreground_runtime/settings.hpp"
#include "cli/launch_options/launch_options.hpp"
#include "common/error.hpp"
#include "core/launch_plan/launch_stop.hpp"
#include "core/launch_plan/records.hpp"
#include "entry/cpu_banner.hpp"
#include "runner/runner/daemon_port.hpp"
#include "runner/runner/daemon_road.hpp"
#include "runner/runner/launch_record.hpp"

namespace dorv::runner {

class ReapListenerHandle;

// The daemon a launch needs: running, the foreground lease taken and the repository visit
// recorded. Without a subcommand, or for fix, do and grind, or when the launch goes through the
// daemon. Returns the lease (held until the launch ends); a newer running daemon stops the
// launch with 1 and its message.
struct DaemonReadiness {
  std::shared_ptr<void> lease;
  bool needed = false;
  // DORV_ALLOW_DAEMON_SPAWN=1 for the launch's children when the daemon is needed.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};
common::Result<DaemonReadiness, launch_plan::LaunchStop> ensure_daemon_for_launch(
    const launch_options::LaunchOptions& a, const DaemonPort& daemon);
void record_repo_visit(const std::filesystem::path& state, bool verbose, const DaemonPort& daemon);

// The CPU banner's settings: off under --no-cpu-banner, --dry-run, --detach, --detachable, a
// repeat schedule, or when the user settings turn it off.
cpu_banner::CpuBannerConfig cpu_banner_settings(const launch_options::LaunchOptions& a,
                                                const launch_plan::LaunchPlan& plan);
struct ToastFlags {
  bool toasts = false;
  bool statusline = false;
};
ToastFlags foreground_toast_flags(const cpu_banner::CpuBannerConfig& banner);

// The GC watch roots of the current directory's repository (its main checkout): worktrees,
// extern repositories, the sibling `-extern` folder, and the parent folder for sibling clones.
std::vector<GcWatchRoot> gc_watch_roots();
std::vector<GcWatchRoot> gc_watch_roots_for(const std::filesystem::path& repo_root);

// `.claude/settings.local.json`, else `.claude/settings.json`, of the workspace.
std::optional<std::filesystem::path> find_workspace_settings_file(
    const std::filesystem::path& workspace);
// Claude Code's own record of trusted folders; none when it cannot be told.
std::optional<bool> claude_trusts(const std::filesystem::path& workspace);
// The note printed before a Claude Code loop of 2 or more iterations in a workspace Claude Code
// has not trusted (it would ignore the workspace's settings).
void warn_untrusted_workspace(launch_plan::HarnessKind backend,
                              const std::optional<std::string>& cwd, std::uint32_t iterations);

// What the launch road adds to a direct run: the helper folder first on the agent's PATH and the
// variables the launch sets or removes in the agent's environment.
struct DirectLaunchInputs {
  std::optional<std::filesystem::path> first_on_path;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  std::optional<std::string> metered_warning;
  // The in-memory loop record of a `loop` run.
  const command::loop_task::LoopRecord* loop = nullptr;
};

// The environment changes a launch run by the daemon hands its worker: the launch road's, then
// the helper folder first on PATH, in the order a direct run applies them.
std::vector<EnvChange> centralized_env_changes(const DirectLaunchInputs& inputs);

// The services of the launch road, built by the entry and passed down (a test passes its fakes
// the same way). A new service is one member here.
struct LaunchServices {
  const DaemonPort& daemon;
  // The hook tables every launch's settings are compiled from.
  const foreground_runtime::HookTables& hook_tables;
  const foreground_runtime::GatewayStarter* gateway = nullptr;  // the launch's model gateway
};

std::int32_t run_agent_session(const LaunchServices& services,
                               const launch_options::LaunchOptions& a,
                               const launch_plan::LaunchPlan& plan, std::atomic<bool>& interrupted,
                               std::unique_ptr<ReapListenerHandle> tracker,
                               DirectLaunchInputs inputs = {});

}  // namespace dorv::runner
