#pragma once
// The first handler of the command chain: the hidden `__daemon` and `__worker`, the session
// commands and the `daemon` control group.
#include <atomic>
#include <filesystem>
#include <optional>
#include <utility>

#include "agents/foreground_runtime/settings.hpp"

namespace dorv::cli {
struct Commands;
}

namespace dorv::daemon::server {

// What the command line asks of these commands, as the entry translates it.
struct SubcommandRequest {
  const cli::Commands* command = nullptr;          // none: no subcommand was given
  std::optional<std::filesystem::path> state_dir;  // --daemon-state-dir
  bool dry_run = false;
  bool unsafe_mode = false;
};

// (handled, exit code). A session worker compiles its agent's settings from `worker_hook_tables`.
std::pair<bool, int> dispatch_daemon_subcommand(
    const SubcommandRequest& a, std::atomic<bool>& interrupt,
    const foreground_runtime::HookTables& worker_hook_tables);

// --daemon-state-dir, else the standard state directory, else <tmp>/dorv-daemon.
std::filesystem::path resolve_daemon_state_dir(const std::optional<std::filesystem::path>& typed);

int run_daemon_process(const std::filesystem::path& state, std::atomic<bool>& interrupt);

}  // namespace dorv::daemon::server
