#pragma once
// Claude Code's record of the projects whose trust prompt the user accepted (`.claude.json`):
// Claude applies a project's own settings files only then.
#include <filesystem>
#include <optional>

namespace dorv::scanner_hook_migration {

enum class Trust { trusted, not_trusted, unknown };

// `DORV_HOOK_HOME` when set, else the home folder: the folder standing for the user's home in
// every hook file.
std::optional<std::filesystem::path> hook_home();

// `<CLAUDE_CONFIG_DIR>/.claude.json`, then the hook home's; the first that exists, else the first
// candidate.
std::optional<std::filesystem::path> claude_global_config_path();
// Unknown when the file cannot be read or is not JSON; keys match through canonical paths.
Trust claude_project_trust(const std::filesystem::path& config,
                           const std::filesystem::path& project);
// Whether Claude Code has accepted its trust prompt for the project (unknown is not trusted).
bool claude_trusts_project(const std::filesystem::path& project);

}  // namespace dorv::scanner_hook_migration
