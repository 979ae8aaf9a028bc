#pragma once
// The removal shim's identity in a session: a launch puts its rm shim folder first on the agent's
// PATH and names it in DORV_RM_SHIM_DIR, so every `rm` a shell or a script runs passes the rm
// guard. A deletion is refused when the `rm` that PATH finds is no longer that shim, or the shim
// is no longer this version's executable, and every deletion is refused in a session whose launch
// could not install the shim (DORV_RM_SHIM_FAILED holds the cause). DORV_SKIP_RM_IDENTITY (any
// value) switches it off.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell_ast/model.hpp"

namespace dorv::rm_identity {

// Why the `rm` found on `path_list` is not the session shim in `shim_dir`, or none when it is.
std::optional<std::string> shim_identity_problem(std::string_view path_list,
                                                 const std::filesystem::path& shim_dir);

// The refusal for one shell command: none when it deletes nothing, when no session shim was
// announced, when the check is switched off, or when the identity holds.
std::optional<std::string> check_rm_shim_environment(std::string_view command,
                                                     const shell_ast::ParsedShellCommand& parsed,
                                                     std::optional<std::string_view> path_list);

}  // namespace dorv::rm_identity
