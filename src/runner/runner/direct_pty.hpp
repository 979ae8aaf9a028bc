#pragma once
// One agent run in a pseudo-terminal mirrored to the user's terminal: the child gets the
// console's size, the user's terminal goes raw for the run and is always given back, and the
// child's exit code comes back with signals mapped the shell's way.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/command/loop_task.hpp"
#include "agents/foreground_runtime/settings.hpp"
#include "agents/foreground_runtime/gateway_service.hpp"
#include "core/launch_plan/records.hpp"
#include "entry/cpu_banner.hpp"
#include "entry/ctrlc_forensics.hpp"
#include "runner/session/pty_pump.hpp"

namespace dorv::runner {

class ReapListenerHandle;

// One direct run of a plan, in a pseudo-terminal or as a plain child process.
struct DirectRun {
  const launch_plan::LaunchPlan& plan;
  // The hook tables the launch-scoped settings are compiled from.
  const foreground_runtime::HookTables& hook_tables;
  bool verbose = false;
  std::atomic<bool>& interrupted;
  // A folder the agent finds first on its PATH (dorv's own helper aliases).
  std::optional<std::filesystem::path> first_on_path;
  // Variables the launch sets (a value) or removes (none) in the agent's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  ReapListenerHandle* tracker = nullptr;
  cpu_banner::CpuBannerConfig banner{.enabled = false};
  bool toasts = false;
  bool statusline = false;
  // The in-memory loop record of a `loop` run (its folder, task and verifier).
  const command::loop_task::LoopRecord* loop = nullptr;
  const foreground_runtime::GatewayStarter* gateway = nullptr;  // the launch's model gateway
};

// The agent's environment block of a direct run: this process's environment with the child
// markers and shell settings, the launch's changes, the helper folder first on PATH and the
// soul's variables.
std::vector<std::pair<std::string, std::string>> direct_run_env(const DirectRun& run);

// The program name of the first word and the remaining words, joined by spaces (the exec trace).
std::string command_display_line(const std::vector<std::string>& words);

struct PtyChildRun {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  // The child's whole environment; absent inherits this process's.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  bool verbose = false;
  bool antigravity = false;
};

// A child ended by a signal reports minus the signal: SIGTERM, SIGKILL and SIGINT become 143,
// 137 and 130; every other code passes unchanged.
std::int32_t map_pty_exit_code(std::int32_t code);

// After a launch or attach that saw a Ctrl+C press, one record of it in the state directory.
void record_ctrl_c_event(ctrlc_forensics::CtrlCLaunchKind kind, std::int32_t exit_code);

std::int32_t run_pty_child(const PtyChildRun& run, std::atomic<bool>& interrupted,
                           session::PtyPumpOptions options = {});

// One started child's session: the user's terminal goes raw and is given back, the pump runs,
// the exit code comes back mapped.
std::int32_t run_started_pty(ravelproc::NativePtyProcess& pty, std::atomic<bool>& interrupted,
                             bool verbose, session::PtyPumpOptions options);

// The agent run of a plan in a pseudo-terminal, once or per loop iteration: the launch is
// prepared (environment, launch-scoped settings), each iteration gets the console's size, and
// the run's exit code is the process exit code. The Ctrl+C record is the caller's.
std::int32_t run_direct_pty(const DirectRun& run);
// The same, recording the Ctrl+C event of the run itself.
// `first_on_path`: a folder the agent finds first on its PATH (dorv's own helper aliases).
// `env_changes`: variables the launch sets (a value) or removes (none) in the agent's
// environment, after this process's own is copied.
std::int32_t run_direct_pty(
    const launch_plan::LaunchPlan& plan, const foreground_runtime::HookTables& hook_tables,
    bool verbose, std::atomic<bool>& interrupted,
    const std::optional<std::filesystem::path>& first_on_path = {},
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes = {},
    const command::loop_task::LoopRecord* loop = nullptr);

// "claude", "codex", "dsh", "opencode", "agy".
std::string_view harness_program_name(launch_plan::HarnessKind kind);
// The announcement and wait between loop iterations; true when Ctrl+C cut it short.
bool pause_between_iterations(const launch_plan::LaunchPlan& plan, std::uint32_t finished,
                              std::atomic<bool>& interrupted);
std::string loop_interval_text(std::uint64_t secs);

}  // namespace dorv::runner
