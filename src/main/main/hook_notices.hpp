#pragma once
// The launch's hook-health steps: the warnings of the hook health check, the `uv run` hook
// warnings, and the automatic repair of the Codex hook configuration. None can stop a launch.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::main {

// "[dorv] warning: <item>\n" per item; nothing for no items.
std::optional<std::string> format_warning_block(const std::vector<std::string>& items);
void print_hook_health_warnings();
void print_uv_run_hook_warnings();
// The file repairs of the check, except the repository's Codex trust: start-up never grants a
// repository trust on its own (only an explicit `--fix-hooks` does).
common::Result<void> repair_codex_hooks();
// dorv's own source tree: the folder holds its build manifest (the top CMakeLists.txt with the
// `project(dorv ...)` line) and the running executable was built inside it. A manifest line alone
// would let any clone switch a guard off, so the path of the executable decides.
bool is_own_source_repo(const std::filesystem::path& folder, const std::filesystem::path& exe);
// DORV_SKIP_RM_IDENTITY=1 for the agent, with its yellow note on standard error, when the folder
// is dorv's own source tree and the variable is not set yet; none otherwise.
std::optional<std::pair<std::string, std::string>> relax_rm_identity_in_own_repo(
    const std::filesystem::path& folder, const std::filesystem::path& exe);

// The launch's sequence: a Codex launch repairs (when automatic repairs are on) and prints the
// health warnings; another harness prints the `uv run` warnings.
void run_launch_hook_checks(bool codex_launch, bool repairs_enabled, bool verbose);

}  // namespace dorv::main
