#pragma once
// Resolution of git and gh past the session's own shims.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::shim_registry {

// For git and gh: the argument vector with the program replaced by the real program the session
// recorded behind its shims (DORV_GIT_SHIM_TARGET, DORV_GH_SHIM_TARGET), else by the first
// executable of that name on PATH that is not one of the session's shims (the `shims`, `rm-shim`
// and `helper-bin` folders of the state directory and of every version directory), so a query
// never runs through the program's own wrappers.
// Other programs, and names that resolve to nothing else, are returned unchanged.
std::vector<std::string> resolve_argv_past_shims(std::vector<std::string> argv);
// The first executable `name` on PATH outside those shim folders; none when there is none.
std::optional<std::filesystem::path> find_real_target_on_path(std::string_view name);

}  // namespace dorv::shim_registry
