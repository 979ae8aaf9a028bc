#pragma once
// The launch-scoped Claude settings: one settings document per launch (the program's hooks and
// denies, the gateway's context hooks, the repository's hooks, the effort level and the
// attribution), merged into the user's own `--settings` value when there is one, written
// exclusively (0600) to a temporary file that is deleted when the launch lets go of it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "core/launch_plan/records.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::foreground_runtime {

using Json = nlohmann::ordered_json;

// A failure of the launch preparation: a kind 0 to 9 and its value; `message()` is the text the
// user sees (kinds 4, 5 and 9 carry theirs, 6 and 8 have fixed texts).
struct BridgeStartError {
  int kind = 5;
  std::string text;  // the value of the kinds that carry one
  std::string message() const;
};
template <class T>
using PrepResult = common::Result<T, BridgeStartError>;

// The settings file of one launch. Dropping it deletes the file.
struct LaunchScopedSettingsFile {
  std::string path;
  vantor_api::platform::fs::TemporaryFile file;
  bool user_settings_merged = false;
};

// The hook tables of the hook-installation subsystem, built by the program's entry and handed to
// every launch preparation. Without them a launch cannot get its guards, so compiling the
// settings fails.
struct HookTables {
  std::function<Json()> hook_settings;
  std::function<Json()> unsafe_hook_settings;
  std::function<Json()> agent_lifecycle_hooks;
  std::function<Json()> cwd_changed_hooks;
  std::function<void(Json&)> upsert_scanner_hook;
  // Drops the scanner entries the agent's installed settings already run.
  std::function<void(Json&, const std::filesystem::path& project_root,
                     const std::optional<std::filesystem::path>& hook_home)>
      drop_installed_scanner_hooks;
  // `.dorv/hooks.json` of a repository root compiled for a launch; none when absent or invalid.
  std::function<std::optional<Json>(const std::filesystem::path& root, bool cwd_changed)>
      repo_hooks;
  // The session history's entries for a launch (SessionStart, PostCompact, SessionEnd); absent
  // or none: no history hooks.
  std::function<std::optional<Json>(const launch_plan::LaunchPlan&)> history_hooks;
};

// An agent program's version (major, minor, patch), probed once per program and cached (in the
// process, and across processes while the executable is unchanged).
struct AgentVersion {
  unsigned major = 0, minor = 0, patch = 0;
  bool at_least(unsigned ma, unsigned mi, unsigned pa) const;
};
std::optional<AgentVersion> probe_agent_version(const std::string& program);
// The probe without the in-process table: the answer kept in `cache_file` for the executable as it
// is now, else the program's own answer (then kept there). No file: always asks the program.
std::optional<AgentVersion> probe_agent_version_with_cache(
    const std::string& program, const std::optional<std::filesystem::path>& cache_file);
bool agent_version_at_least_2_1_83(const std::string& program);

std::optional<std::string> find_effort_arg(const std::vector<std::string>& command);
std::optional<std::filesystem::path> find_enclosing_git_dir(const std::filesystem::path& path);
std::optional<std::filesystem::path> hook_home_dir();
// True when "{path}/.git" exists and the canonical enclosing git folder is the path itself.
bool is_checkout_root(const std::filesystem::path& path);
common::Result<std::filesystem::path, std::error_code> absolutize_path(
    const std::filesystem::path& path);
// For an OpenRouter launch of a ":free" model that the catalog lists at no price: the credit and
// endpoint diagnosis, as a kind 4 failure, when the account cannot serve it.
PrepResult<void> preflight_free_openrouter_model(launch_plan::ModelProvider provider,
                                                 const launch_plan::LaunchPlan& plan,
                                                 const std::string& api_key);

std::optional<Json> compile_repo_hooks(const HookTables& tables,
                                       const launch_plan::LaunchPlan& plan);

PrepResult<std::optional<std::string>> find_claude_settings_arg(
    const std::vector<std::string>& command);
PrepResult<Json> load_claude_settings_arg(const std::string& value,
                                          const std::optional<std::string>& cwd);
PrepResult<void> merge_permission_denies(Json& target, const Json& source);
PrepResult<void> merge_hooks_into_settings(Json& settings, const Json& source);
PrepResult<std::pair<Json, bool>> build_launch_settings(const HookTables& tables,
                                                        const launch_plan::LaunchPlan& plan,
                                                        Json base);
// Writes the document to "dorv-claude-settings-<pid>.<start>-<random>.json" (the holding
// process and its start second), after sweeping the leftovers of killed launches from the folder.
PrepResult<LaunchScopedSettingsFile> write_launch_scoped_settings_file(const HookTables& tables,
                                                                       Json doc,
                                                                       bool user_settings_merged);
// Removes the launch-scoped settings files in `dir` whose holding process no longer runs (the
// launch was killed before it could delete its file); returns how many. Files of another name
// form are left alone.
std::size_t sweep_leftover_launch_settings(const std::filesystem::path& dir);
// The same in both folders launches write to (the user's own folder in the system temporary
// folder, and ~/.dorv/tmp).
std::size_t sweep_leftover_launch_settings();
PrepResult<std::optional<LaunchScopedSettingsFile>> write_direct_launch_settings(
    const HookTables& tables, const launch_plan::LaunchPlan& plan);
Json context_http_hook(const std::string& header, const std::string& value,
                       const std::string& variable, const std::string& url);
PrepResult<LaunchScopedSettingsFile> write_gateway_launch_settings(
    const HookTables& tables, const launch_plan::LaunchPlan& plan, const std::string& base_url,
    const std::string& header, const std::string& value, const std::string& variable);
PrepResult<void> merge_launch_settings_with_effort(
    const HookTables& tables, std::optional<LaunchScopedSettingsFile>& settings,
    const launch_plan::LaunchPlan& plan);
PrepResult<void> merge_launch_settings(const HookTables& tables,
                                       std::optional<LaunchScopedSettingsFile>& settings,
                                       const launch_plan::LaunchPlan& plan);
bool apply_coauthor_attribution(const launch_plan::Coauthor& mode, Json& doc);
void strip_claude_settings_arg(std::vector<std::string>& command);
// The agent command line with a launch's settings file: the user's `--settings` dropped when it
// was merged, the effort pair dropped, "--settings <path>" right after the program.
void apply_settings_to_command(std::vector<std::string>& command,
                               const LaunchScopedSettingsFile& settings);
// The command line as it will run, with the compiled document inline; an error text otherwise.
common::Result<std::vector<std::string>> render_claude_settings_preview(
    const HookTables& tables, const launch_plan::LaunchPlan& plan);

}  // namespace dorv::foreground_runtime
