/*
 * Builds JSON fragments that attach the `dorv-cmd-scan` command to agent hook events, and folds
 * such fragments into a settings object. The compile functions assemble their tables afresh and
 * share no state. merge_hooks_into_settings appends a table's groups to whatever the settings
 * already hold, so repeated scanner entries can pile up there. upsert_scanner_hook then works on
 * the merged settings and gathers an event's scanner entries into one group at the end of its
 * list. launch_hook_tables passes these functions on as callbacks, which leaves the order of calls
 * to its caller.
 */
#include "hooks/dorv_hooks_compile/tables.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/foreground_runtime/settings.hpp"
#include "hooks/scanner_hook_migration/entries.hpp"
#include "hooks/scanner_hook_migration/settings_files.hpp"

namespace dorv::dorv_hooks_compile {
namespace {

constexpr const char* kToolNames =
    "EnterPlanMode|Bash|Read|PowerShell|ScheduleWakeup|Monitor|Agent|EnterWorktree|Workflow|"
    "StructuredOutput|AskUserQuestion|Write|Edit|MultiEdit|NotebookEdit|exec_command|"
    "shell_command|run_command|apply_patch|spawn_agent";
constexpr const char* kPostToolMatcher =
    "Bash|Workflow|CronCreate|CronDelete|ScheduleWakeup|Write|Edit|MultiEdit|NotebookEdit";
constexpr const char* kSettingsDeny = "Edit(~/.dorv/settings.json)";

// Returns an array with a single group, the shape an event's value takes under `hooks`. A null
// matcher leaves the key out, and upsert_scanner_hook later reads a missing matcher as "*".
Json group(const char* matcher, const std::string& command) {
  Json g = Json::object();
  if (matcher) g["matcher"] = matcher;
  g["hooks"] = Json::array({Json{{"type", "command"}, {"command", command}}});
  return Json::array({g});
}
std::string scan(const std::string& event) {
  return "dorv-cmd-scan --event " + event;
}

}  // namespace

Json compile_hook_settings() {
  Json t = Json::object();
  // The braces make an object with the key "deny"; Json::array is spelled out so that the inner
  // list stays an array whatever strings it holds.
  t["permissions"] = {
      {"deny", Json::array({"Bash(rm *)", "Bash(rmdir *)", "Bash(unlink *)", kSettingsDeny})}};
  Json h = Json::object();
  // The command here has no `--event` argument, unlike the other events, which name themselves
  // through scan().
  h["PreToolUse"] = group(kToolNames, "dorv-cmd-scan");
  h["UserPromptSubmit"] = group(nullptr, scan("UserPromptSubmit"));
  h["PostToolUse"] = group(kPostToolMatcher, scan("PostToolUse"));
  h["PostToolUseFailure"] = group("Bash", scan("PostToolUseFailure"));
  h["Stop"] = group(nullptr, scan("Stop"));
  h["SessionEnd"] = group(nullptr, scan("SessionEnd"));
  t["hooks"] = std::move(h);
  return t;
}

// Keeps the denial for the settings file and the PreToolUse scan, but leaves out the rm, rmdir and
// unlink denials and the hooks for the other events.
Json compile_unsafe_mode_hook_settings() {
  Json t = Json::object();
  t["permissions"] = {{"deny", Json::array({kSettingsDeny})}};
  t["hooks"] = {{"PreToolUse", group(kToolNames, "dorv-cmd-scan")}};
  return t;
}

Json compile_lifecycle_hooks() {
  Json h = Json::object();
  for (const char* e : {"WorktreeCreate", "WorktreeRemove", "SubagentStart", "SubagentStop"})
    h[e] = group(nullptr, scan(e));
  return Json{{"hooks", h}};
}

// A subset of compile_lifecycle_hooks. Merging both into one settings object appends the two
// sub-agent groups twice, because the merge does not look for duplicates.
Json compile_subagent_hooks() {
  Json h = Json::object();
  for (const char* e : {"SubagentStart", "SubagentStop"}) h[e] = group(nullptr, scan(e));
  return Json{{"hooks", h}};
}

Json cwd_changed_hook_groups() {
  return group("*", scan("CwdChanged"));
}

Json compile_cwd_changed_hooks() {
  return Json{{"hooks", {{"CwdChanged", cwd_changed_hook_groups()}}}};
}

// The repository's own entries are not copied: an event with at least one entry gets one group
// that runs the scanner for it. For example, {"PreToolUse": [], "Stop": [a, b]} yields one "Stop"
// group and nothing for "PreToolUse".
std::optional<Json> compile_repo_hook_wrappers(
    const std::map<std::string, std::vector<hook_health::codex_trust::RepoHookEntry>>& events,
    bool add_cwd_changed) {
  Json h = Json::object();
  for (const auto& [event, list] : events)  // a std::map visits names in byte order
    if (!list.empty()) h[event] = group("*", scan(event));
  // This assigns rather than appends, so a CwdChanged group made by the loop above is replaced and
  // not doubled.
  if (add_cwd_changed) h["CwdChanged"] = cwd_changed_hook_groups();
  if (h.empty()) return std::nullopt;
  return Json{{"hooks", h}};
}

// A nullopt means no error, which covers both a finished merge and a table without a `hooks`
// object, where the settings stay untouched.
std::optional<std::string> merge_hooks_into_settings(Json& settings, const Json& table) {
  if (!table.is_object() || !table.contains("hooks") || !table["hooks"].is_object())
    return std::nullopt;
  if (!settings.is_object()) return "settings must be a JSON object";
  if (!settings.contains("hooks")) settings["hooks"] = Json::object();
  if (!settings["hooks"].is_object()) return "settings `hooks` must be a JSON object";
  auto& into = settings["hooks"];
  // The event's list is looked up by key at each use because ordered_json keeps members in a
  // vector: adding a key can move the others and would leave a reference to a list dangling.
  for (auto it = table["hooks"].begin(); it != table["hooks"].end(); ++it) {
    if (!into.contains(it.key())) into[it.key()] = Json::array();
    if (!it->is_array() || !into[it.key()].is_array())
      return "settings hook event " + it.key() + " must be a JSON array";
    for (const auto& g : *it) into[it.key()].push_back(g);
  }
  return std::nullopt;
}

// Handles only events that already have a scanner entry; it adds none elsewhere. Two scanner
// groups with the matchers "Bash" and "Edit" become one group with "Bash|Edit", while other
// commands stay in their groups.
void upsert_scanner_hook(Json& settings) {
  if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object())
    return;
  for (auto it = settings["hooks"].begin(); it != settings["hooks"].end(); ++it) {
    if (!it->is_array()) continue;
    const std::string event = it.key();
    std::vector<std::string> matchers;
    bool found = false, suffix = false;
    for (auto& g : *it) {
      if (!g.is_object()) continue;
      const std::string matcher =
          g.contains("matcher") && g["matcher"].is_string() ? g["matcher"].get<std::string>() : "*";
      if (!g.contains("hooks") || !g["hooks"].is_array()) continue;
      Json kept = Json::array();
      for (auto& e : g["hooks"]) {
        if (!scanner_hook_migration::is_scanner_hook_entry(e, event)) {
          // Moving from the entry is fine because the whole array it sits in is replaced by `kept`
          // after the loop.
          kept.push_back(std::move(e));
          continue;
        }
        found = true;
        // get_ref throws unless the command is a string, so this depends on is_scanner_hook_entry
        // accepting only entries with a string command.
        const auto& c = e["command"].get_ref<const std::string&>();
        // One entry with the exit suffix is enough for the combined command to carry it.
        if (c.size() > 19 && std::string_view(c).ends_with(scanner_hook_migration::kExitSuffix))
          suffix = true;
        if (std::find(matchers.begin(), matchers.end(), matcher) == matchers.end())
          matchers.push_back(matcher);
      }
      g["hooks"] = std::move(kept);
    }
    if (!found) continue;
    scanner_hook_migration::drop_empty_hook_groups(*it);
    std::string joined;
    bool any = false;
    for (const auto& m : matchers) {
      // A wildcard among the matchers wins over the joined list, as the combined group must still
      // cover what that entry covered.
      if (m == "*" || m.empty()) any = true;
      joined += (joined.empty() ? "" : "|") + m;
    }
    std::string command = scan(event);
    if (suffix) command += scanner_hook_migration::kExitSuffix;
    Json g = Json::object();
    g["matcher"] = any ? "*" : joined;
    g["hooks"] = Json::array({Json{{"type", "command"}, {"command", command}}});
    it->push_back(std::move(g));
  }
}

foreground_runtime::HookTables launch_hook_tables() {
  foreground_runtime::HookTables t;
  t.hook_settings = compile_hook_settings;
  t.unsafe_hook_settings = compile_unsafe_mode_hook_settings;
  t.agent_lifecycle_hooks = compile_lifecycle_hooks;
  t.cwd_changed_hooks = compile_cwd_changed_hooks;
  t.upsert_scanner_hook = upsert_scanner_hook;
  t.drop_installed_scanner_hooks = scanner_hook_migration::dedupe_launch_scanner_hooks;
  t.repo_hooks = [](const std::filesystem::path& root, bool cwd_changed) -> std::optional<Json> {
    auto events = hook_health::codex_trust::load_repo_hooks_json(root);
    // With no repository table the directory hook may still be wanted; an empty map with `true`
    // yields a table holding CwdChanged alone.
    if (!events) return cwd_changed ? compile_repo_hook_wrappers({}, true) : std::nullopt;
    return compile_repo_hook_wrappers(events->events, cwd_changed);
  };
  return t;
}

}  // namespace dorv::dorv_hooks_compile
