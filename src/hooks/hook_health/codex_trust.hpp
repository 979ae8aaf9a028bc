#pragma once
// Reading a repository's declared hooks and the trust Codex gives a project.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::hook_health::codex_trust {

struct ProjectHook {
  std::string command;  // trimmed, never empty
  std::optional<std::string> matcher;
  std::uint64_t timeout = 60;  // seconds, at least 1
};

// `<root>/.dorv/hooks.json` per event name; nothing when missing or without a usable entry.
std::optional<std::map<std::string, std::vector<ProjectHook>>> load_repo_hooks_json(
    const std::filesystem::path& root);
// No matcher, a blank one or "*" accepts every tool; otherwise a whole-name regular expression
// (or, when it does not compile, the identical name). No tool name accepts only those.
bool hook_entry_matches(const ProjectHook& entry, const std::optional<std::string>& tool_name);
// `<home>/.codex/config.toml` lists the project with trust_level "trusted".
bool is_project_trusted(const std::filesystem::path& project, const std::filesystem::path& home);

}  // namespace dorv::hook_health::codex_trust
