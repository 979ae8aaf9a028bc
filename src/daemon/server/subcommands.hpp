#pragma once
// The first handler of the command chain: the hidden `__daemon` and `__worker`, the session
// commands and the `daemon` control group.
#include <atomic>
#include <filesystem>
#include <optional>
#include <utility>

#include "daemon/worker/backend_launch.hpp"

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

// (handled, exit code). A session worker prepares its agent's launch with `worker_services`.
std::pair<bool, int> dispatch_daemon_subcommand(const SubcommandRequest& a,
                                                std::atomic<bool>& interrupt,
                                                const worker::WorkerServices& worker_services);

// --daemon-state-dir, else the standard state directory, else <tmp>/dorv-daemon.
std::filesystem::path resolve_daemon_state_dir(const std::optional<std::filesystem::path>& typed);

int run_daemon_process(const std::filesystem::path& state, std::atomic<bool>& interrupt);

}  // namespace dorv::daemon::server
