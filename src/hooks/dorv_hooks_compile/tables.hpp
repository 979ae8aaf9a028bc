#pragma once
// The hook tables: the fragments of agent settings that register dorv's hook command for each
// event, their merge into a settings object, and the consolidation that leaves one scanner entry
// per event.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/foreground_runtime/settings.hpp"
#include "hooks/hook_health/codex_trust.hpp"

namespace dorv::dorv_hooks_compile {

using Json = nlohmann::ordered_json;

Json compile_hook_settings();
Json compile_unsafe_mode_hook_settings();
Json compile_lifecycle_hooks();
Json compile_subagent_hooks();
Json cwd_changed_hook_groups();
Json compile_cwd_changed_hooks();
std::optional<Json> compile_repo_hook_wrappers(
    const std::map<std::string, std::vector<hook_health::codex_trust::RepoHookEntry>>& events,
    bool add_cwd_changed);
// An error text when the settings cannot take the table; events merged before stay merged.
std::optional<std::string> merge_hooks_into_settings(Json& settings, const Json& table);
void upsert_scanner_hook(Json& settings);

// The tables the launch preparation builds every launch's settings from.
foreground_runtime::HookTables launch_hook_tables();

}  // namespace dorv::dorv_hooks_compile
