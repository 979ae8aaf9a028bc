#pragma once
// What dead daemons and workers left behind in a state directory.
#include <filesystem>

namespace dorv::daemon::daemon_client {

// Marks snapshots of gone workers ended (exit code 137), deletes specs without a snapshot once
// older than 10 s, and deletes a daemon.json whose process is gone. Never fails.
void clean_stale_daemon_state(const std::filesystem::path& state);

}  // namespace dorv::daemon::daemon_client
