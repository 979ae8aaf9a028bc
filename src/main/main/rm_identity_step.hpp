#pragma once
// The launch's rm identity: every `rm` the agent runs must pass the rm guard, so the session's
// command shims stand first on its PATH. In dorv's own source tree the identity check is relaxed;
// an installation that fails is announced to the hook, which then refuses deletions instead of
// letting them past a shim that is not there.
#include <filesystem>
#include <optional>
#include <string>

#include "main/main/launch_road.hpp"

namespace dorv::main {

// The variable that tells the hook why a session has no rm shim.
inline constexpr const char* kRmShimFailedVar = "DORV_RM_SHIM_FAILED";

// The agent's environment changes: DORV_SKIP_RM_IDENTITY=1 for dorv's own tree, the session
// shims' variables, or, when they cannot be installed (no home, no executable, a failed link), the
// cause in DORV_RM_SHIM_FAILED unless DORV_SKIP_RM_IDENTITY switches the check off. `path_value`
// is the agent's PATH before the shims.
EnvChanges ensure_rm_identity(const std::optional<std::filesystem::path>& repo_root,
                              const std::optional<std::filesystem::path>& home,
                              const std::filesystem::path& exe, const std::string& path_value);

}  // namespace dorv::main
