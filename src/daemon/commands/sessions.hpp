#pragma once
// The live sessions of a state directory, read from the snapshots the workers keep, with their
// recorded process identities tested against the system.
#include <filesystem>
#include <optional>
#include <vector>

#include "daemon/wire/records.hpp"

namespace dorv::daemon::commands {

// No exit code, the worker (and, outside repeat jobs, the root process) running as recorded.
bool is_live_session(const wire::SessionSnapshot& s);
// Live sessions with `background` set, sorted by id.
std::vector<wire::SessionSnapshot> list_live_sessions(const std::filesystem::path& state);
// Canonical working directories of every live session, sorted, duplicates removed.
std::vector<std::filesystem::path> collect_live_session_cwds(const std::filesystem::path& state);
std::optional<wire::SessionSnapshot> most_recent_session(const std::filesystem::path& state);
std::optional<wire::SessionSnapshot> most_recent_live_session(const std::filesystem::path& state);

}  // namespace dorv::daemon::commands
