#pragma once
// The agents' hook files on disk: which of them hold dorv's scanner hook, keeping one scanner
// entry per event across the Claude settings files, and Claude Code's per-project trust record.
// Every change is made under the settings lock (bounded wait) with an atomic replacement.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/scanner_hook_migration/trust.hpp"
#include "common/error.hpp"

namespace dorv::scanner_hook_migration {

namespace fs = std::filesystem;

enum class Scope { project, user };

struct HookFile {
  fs::path path;
  Scope scope;
  friend bool operator==(const HookFile&, const HookFile&) = default;
};

std::vector<HookFile> candidate_hook_files(const fs::path& repository,
                                           const std::optional<fs::path>& home);
// The Claude settings files among the candidates: the user settings file first (under
// `CLAUDE_CONFIG_DIR` when it is set), then the project's local and shared files.
std::vector<fs::path> claude_settings_files(const std::vector<HookFile>& candidates,
                                            const std::optional<fs::path>& home);
fs::path settings_lock_path(const fs::path& repository, const std::optional<fs::path>& home);

std::set<std::string> events_with_exit_code_suffix(const nlohmann::ordered_json& document);
std::set<std::string> events_installed_in_claude_settings(const fs::path& repository,
                                                          const std::optional<fs::path>& home);
common::Result<void> consolidate_scanner_hooks_in_files(const fs::path& repository,
                                                        const std::optional<fs::path>& home,
                                                        std::set<std::string>& suffix_events);
// The last step of a launch's settings: the scanner entries the user's own files already run
// (canonical form, matcher "*") are taken out, so the guards never run twice for one call.
void dedupe_launch_scanner_hooks(nlohmann::ordered_json& settings, const fs::path& repository,
                                 const std::optional<fs::path>& home);

// Two-space JSON with a final line feed, replacing the file atomically and keeping its mode (a
// link stays a link: the file at its end is replaced).
common::Result<void> write_hook_file(const fs::path& path, const nlohmann::ordered_json& document);

}  // namespace dorv::scanner_hook_migration
