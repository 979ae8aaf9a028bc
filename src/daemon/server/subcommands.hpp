#pragma once
// The first handler of the command chain: the hidden `__daemon` and `__worker`, the session
// commands and the `daemon` control group.
#include <atomic>
#include <filesystem>
#include <utility>

namespace dorv::args {
struct Args;
}

namespace dorv::daemon::server {

// (handled, exit code).
std::pair<bool, int> dispatch_daemon_subcommand(const args::Args& a, std::atomic<bool>& interrupt);

// --daemon-state-dir, else the standard state directory, else <tmp>/dorv-daemon.
std::filesystem::path resolve_daemon_state_dir(const args::Args& a);

int run_daemon_process(const std::filesystem::path& state, std::atomic<bool>& interrupt);

}  // namespace dorv::daemon::server
