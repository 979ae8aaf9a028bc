#pragma once
// Hooks a repository declares (`.dorv/hooks.json` and the agents' own project files), and the
// hook health check: the PreToolUse hooks of Claude Code and the Codex CLI for the repository and
// the hook home, which Codex hooks Codex will run, and the warnings about them. The check only
// reads files and never fails.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::hook_health::codex_trust {

namespace fs = std::filesystem;

struct RepoHookEntry {
  std::string command;  // trimmed, never empty
  std::optional<std::string> matcher;
  std::uint64_t timeout_secs = 60;  // at least 1

  // No matcher, a blank one or "*" accepts every tool; otherwise a whole-name regular expression
  // (or, when it does not compile, the identical name). No tool name accepts only those.
  bool matches_tool(const std::optional<std::string>& tool_name) const;
  friend bool operator==(const RepoHookEntry&, const RepoHookEntry&) = default;
};

using RepoHookEvents = std::map<std::string, std::vector<RepoHookEntry>>;

struct RepoHooks {
  fs::path origin;  // the hook file, or for frontend hooks the repository root
  RepoHookEvents events;
};

common::Result<RepoHookEntry> parse_repo_hook_entry(const nlohmann::ordered_json& v);
common::Result<RepoHookEvents> parse_repo_hooks_json(std::string_view text);
// `<root>/.dorv/hooks.json`; nothing when missing, unreadable, malformed or without an entry
// (problems are reported on standard error).
std::optional<RepoHooks> load_repo_hooks_json(const fs::path& root);
void parse_frontend_hook_event(const std::string& event, const nlohmann::ordered_json& value,
                               RepoHookEvents& events);
std::optional<RepoHooks> load_frontend_hooks(const fs::path& root);

// The health report.
enum class HookAgent : std::uint8_t { claude = 0, codex = 1 };
std::string_view agent_name(HookAgent a);  // "Claude" / "Codex"

struct PreToolUseHook {
  std::string matcher;  // trimmed; "*" when missing or blank
  fs::path source;
  std::optional<std::string> command;
  std::size_t group_index = 0;
  std::size_t handler_index = 0;
  HookAgent agent = HookAgent::claude;
  bool active = true;
};

struct HookParseFailure {
  fs::path source;
  std::string error;
  HookAgent agent = HookAgent::claude;
};

struct HookSourceSummary {
  std::vector<PreToolUseHook> hooks;
  std::vector<std::string> warnings;
  std::vector<HookParseFailure> parse_failures;
  HookAgent agent = HookAgent::claude;
};

struct CodexTrustStatus {
  fs::path config_path;
  std::string project_key;
  std::optional<std::string> config_error;
  bool key_present = false;
  bool key_trusted = false;
  bool extended_key_trusted = false;
};

struct HookHealthReport {
  fs::path repo_root;
  HookSourceSummary claude;
  HookSourceSummary codex;
  std::vector<fs::path> deprecated_feature_configs;
  std::vector<std::string> warnings;
  std::optional<fs::path> hook_home;
  std::optional<CodexTrustStatus> codex_trust;
};

HookHealthReport check_hook_health_for_cwd();
HookHealthReport check_hook_health(const fs::path& repo_root, const std::optional<fs::path>& home);
HookSourceSummary read_pre_tool_use_hooks(const fs::path& path, HookAgent agent, bool legacy_check);

// Path and key rules (pure).
bool paths_equal_ignore_case(const fs::path& a, const fs::path& b);
std::string codex_project_key(std::string_view path);
bool is_extended_project_key(std::string_view key, std::string_view project_key);
std::string hook_state_key(const fs::path& source, std::size_t group, std::size_t handler);
std::string normalize_hook_state_key(std::string_view key);
bool hook_state_is_trusted(const std::set<std::string>& trusted, std::string_view key);
// The keys of `hooks.state` in a Codex config text whose value holds a string `trusted_hash`.
std::set<std::string> collect_trusted_hook_states(std::string_view config_text);
bool command_needs_batch_exit_code(const std::optional<std::string>& command);
std::string path_compare_key(std::string_view path);

// The first word of the first simple command of a hook command, quotes removed.
std::optional<std::string> hook_program_word(std::string_view command);

// The lint families (uv run, superproject rooting, `$PWD` walks, declared twice, missing
// programs), in the report's order.
std::vector<std::string> uv_run_warnings(const HookSourceSummary& summary);
std::vector<std::string> lint_warnings(const fs::path& repo_root,
                                       const std::optional<fs::path>& home);

}  // namespace dorv::hook_health::codex_trust
