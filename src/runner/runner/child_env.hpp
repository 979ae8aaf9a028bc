#pragma once
// The environment every agent child of a direct launch starts from: this process's own, with
// the agent-child markers, plus the shell choice of the user's settings. Names compare byte for
// byte here (`Path` and `PATH` are two names).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::runner {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Removes every pair named `name` (order kept), then appends the new pair.
void set_env_pair(EnvList& list, std::string_view name, std::string_view value);
void remove_env_key(EnvList& list, std::string_view name);

// The markers of an agent child, inherited ones replaced: RAVELPROC_ORIGINATOR "DORV:<our pid>",
// DORV_ORIGIN_START_TIME (our creation second), IN_DORV, DORV_EXE (this executable) and
// DORV_UNSAFE_MODE for an unsafe launch, so its tools and the orphan scans know it came from
// this launch.
void prepare_child_env(EnvList& list, bool unsafe_mode);

// The portable Git Bash the Claude harness is pointed at when PowerShell is disabled; POSIX
// systems have no such download.
common::Result<std::filesystem::path> ensure_git_bash(const std::filesystem::path& home);

EnvList build_child_shell_env(launch_plan::HarnessKind harness,
                              const std::optional<std::filesystem::path>& home, bool unsafe_mode);
// As above over a given starting environment (the process's own, in the system's order).
EnvList build_child_shell_env_from(EnvList base, launch_plan::HarnessKind harness,
                                   const std::optional<std::filesystem::path>& home,
                                   bool unsafe_mode);

}  // namespace dorv::runner
