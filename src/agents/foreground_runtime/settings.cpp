#include "agents/foreground_runtime/settings.hpp"
#include "agents/scanner_hook_migration/trust.hpp"
#include "common/error.hpp"

#include <fmt/core.h>

#include <sys/stat.h>
#include <unistd.h>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agents/foreground_runtime/prompt_file.hpp"
#include "agents/foreground_runtime/version_cache.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "core/path_norm.hpp"
#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "route/openrouter_catalog/catalog.hpp"
#include "route/openrouter_catalog/notes.hpp"

namespace dorv::foreground_runtime {

namespace fs = std::filesystem;
using launch_plan::HarnessKind;

namespace {

BridgeStartError err(std::string text) {
  return BridgeStartError{5, std::move(text)};
}

std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool codex_family(HarnessKind h) {
  return h == HarnessKind::Codex || h == HarnessKind::DeepSeek || h == HarnessKind::OpenCode;
}

// The first dotted version number in a tool's version output.
std::optional<AgentVersion> parse_version_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9'))
      continue;
    unsigned parts[3] = {0, 0, 0};
    std::size_t at = i;
    int n = 0;
    for (; n < 3; ++n) {
      auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), parts[n]);
      if (ec != std::errc()) break;
      at = static_cast<std::size_t>(end - text.data());
      if (n < 2 && (at >= text.size() || text[at] != '.')) {
        ++n;
        break;
      }
      if (n < 2) ++at;
    }
    if (n >= 2) return AgentVersion{parts[0], parts[1], n >= 3 ? parts[2] : 0};
  }
  return std::nullopt;
}

std::mutex g_version_mu;
std::map<std::string, std::optional<AgentVersion>>& version_cache() {
  static std::map<std::string, std::optional<AgentVersion>> cache;
  return cache;
}

Json empty_object() {
  return Json::object();
}

// Reads, edits and writes back the launch's settings file, or makes a new one from the user's
// value (or an empty object).
PrepResult<void> edit_settings(const HookTables& tables,
                               std::optional<LaunchScopedSettingsFile>& settings,
                               const launch_plan::LaunchPlan& plan,
                               const std::function<PrepResult<bool>(Json&)>& edit) {
  if (settings) {
    auto text = common::read_file(settings->path, 8 * common::kMiB);
    if (!text)
      return std::unexpected(
          err(fmt::format("failed to read launch-scoped Claude settings: {}",
                          std::error_code(text.error().code, std::generic_category()).message())));
    Json doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded())
      return std::unexpected(err("failed to parse launch-scoped Claude settings: invalid JSON"));
    auto changed = edit(doc);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return {};
    auto bytes = compact(doc);
    auto& f = settings->file.file();
    if (::ftruncate(f.fd(), 0) != 0 || !f.seek(0) || !f.write_all(bytes))
      return std::unexpected(err(
          fmt::format("failed to write launch-scoped Claude settings: {}", std::strerror(errno))));
    return {};
  }
  auto value = find_claude_settings_arg(plan.command);
  if (!value) return std::unexpected(value.error());
  Json doc = empty_object();
  if (*value) {
    auto loaded = load_claude_settings_arg(**value, plan.cwd);
    if (!loaded) return std::unexpected(loaded.error());
    doc = std::move(*loaded);
  }
  auto changed = edit(doc);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  auto file = write_launch_scoped_settings_file(tables, std::move(doc), value->has_value());
  if (!file) return std::unexpected(file.error());
  settings.emplace(std::move(*file));
  return {};
}

}  // namespace

namespace {

common::Result<fs::path, common::IoError> owner_only_subdir(const fs::path& dir) {
  auto own = state_paths::private_user_subdir(dir);
  if (!own && own.error().code == EPERM)
    return std::unexpected(
        common::IoError::custom(common::IoKind::PermissionDenied, own.error().message()));
  if (!own) return std::unexpected(common::IoError::from_errno(own.error().code));
  return *own;
}

}  // namespace

std::string BridgeStartError::message() const {
  switch (kind) {
    case 0:
      return "failed to bind loopback bridge: " + text;
    case 1:
      return "failed to create bridge credentials: " + text;
    case 2:
      return "failed to start bridge worker: " + text;
    case 3:
      return "bridge worker panicked during shutdown";
    case 6:
      return "provider credentials are unavailable at the child-spawn boundary";
    case 8:
      return "this Claude gateway requires model discovery, but "
             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC is enabled";
    case 9:
      return "--failover: " + text;
    default:
      return text;
  }
}

bool AgentVersion::at_least(unsigned ma, unsigned mi, unsigned pa) const {
  if (major != ma) return major > ma;
  if (minor != mi) return minor > mi;
  return patch >= pa;
}

std::optional<AgentVersion> probe_agent_version_with_cache(
    const std::string& program, const std::optional<std::filesystem::path>& cache_file) {
  auto line = probe_version_line_with_cache(program, cache_file);
  return line ? parse_version_text(*line) : std::nullopt;
}

std::optional<AgentVersion> probe_agent_version(const std::string& program) {
  {
    std::lock_guard lock(g_version_mu);
    if (auto it = version_cache().find(program); it != version_cache().end()) return it->second;
  }
  auto outcome = probe_agent_version_with_cache(program, version_cache_file());
  std::lock_guard lock(g_version_mu);
  version_cache()[program] = outcome;
  return outcome;
}

bool agent_version_at_least_2_1_83(const std::string& program) {
  auto v = probe_agent_version(program);
  return v && v->at_least(2, 1, 83);
}

std::optional<std::string> find_effort_arg(const std::vector<std::string>& command) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] != "--effort") continue;
    const auto& v = command[i + 1];
    if (v == "low" || v == "medium" || v == "high" || v == "xhigh") return v;
  }
  return std::nullopt;
}

std::optional<fs::path> find_enclosing_git_dir(const fs::path& path) {
  auto p = path.lexically_normal();
  std::error_code ec;
  for (fs::path dir = p; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> hook_home_dir() {
  return scanner_hook_migration::hook_home();
}

bool is_checkout_root(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path / ".git", ec)) return false;
  auto enclosing = find_enclosing_git_dir(path);
  if (!enclosing) return false;
  auto canonical = path_norm::canonicalize_owned(*enclosing);
  if (!canonical) return false;
  return *canonical == path || canonical->lexically_normal() == path.lexically_normal();
}

common::Result<fs::path, std::error_code> absolutize_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::unexpected(ec);
  return cwd / path;
}

PrepResult<void> preflight_free_openrouter_model(launch_plan::ModelProvider provider,
                                                 const launch_plan::LaunchPlan& plan,
                                                 const std::string& api_key) {
  if (provider != launch_plan::ModelProvider::OpenRouter || !plan.model_selection ||
      !plan.model_selection->model)
    return {};
  const auto& id = *plan.model_selection->model;
  if (id.size() <= 4 || !id.ends_with(":free")) return {};
  auto catalog = openrouter_catalog::load_catalog();
  const auto* entry = catalog.find(id);
  if (!entry) return {};
  auto priced = [](const std::optional<double>& p) { return p && *p != 0.0; };
  if (priced(entry->input_price_per_token) || priced(entry->output_price_per_token)) return {};
  if (auto diagnosis = openrouter_catalog::check_credits_and_endpoint(id, api_key, catalog))
    return std::unexpected(BridgeStartError{4, *diagnosis});
  return {};
}

std::optional<Json> compile_repo_hooks(const HookTables& tables,
                                       const launch_plan::LaunchPlan& plan) {
  auto root = find_enclosing_git_dir(plan.cwd.value_or("."));
  if (!root) return std::nullopt;
  if (!tables.repo_hooks) return std::nullopt;
  bool cwd_changed = !codex_family(plan.harness_in_effect()) && !plan.command.empty() &&
                     agent_version_at_least_2_1_83(plan.command.front());
  return tables.repo_hooks(*root, cwd_changed);
}

PrepResult<std::optional<std::string>> find_claude_settings_arg(
    const std::vector<std::string>& command) {
  std::optional<std::string> found;
  for (std::size_t i = 1; i < command.size(); ++i) {
    const auto& w = command[i];
    if (w == "--") break;
    if (w == "--settings") {
      if (i + 1 >= command.size())
        return std::unexpected(err("Claude --settings is missing its value"));
      if (found) return std::unexpected(err("Claude --settings may only be supplied once"));
      found = command[++i];
    } else if (w.starts_with("--settings=")) {
      if (found) return std::unexpected(err("Claude --settings may only be supplied once"));
      found = w.substr(11);
    }
  }
  return found;
}

PrepResult<Json> load_claude_settings_arg(const std::string& value,
                                          const std::optional<std::string>& cwd) {
  auto first = value.find_first_not_of(" \t\r\n");
  std::string text;
  if (first != std::string::npos && value[first] == '{') {
    text = value;
  } else {
    fs::path p(value);
    if (p.is_relative()) p = fs::path(cwd.value_or(".")) / p;
    auto read = common::read_file(p, 8 * common::kMiB);
    if (!read)
      return std::unexpected(
          err(fmt::format("failed to read Claude --settings file {}: {}", p.string(),
                          std::error_code(read.error().code, std::generic_category()).message())));
    text = std::move(*read);
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(
        err(fmt::format("failed to parse Claude --settings JSON: {}", e.what())));
  }
}

PrepResult<void> merge_permission_denies(Json& target, const Json& source) {
  std::vector<Json> items;
  if (source.is_object())
    if (auto p = source.find("permissions"); p != source.end() && p->is_object())
      if (auto d = p->find("deny"); d != p->end() && d->is_array())
        items.assign(d->begin(), d->end());
  if (!target.is_object()) return std::unexpected(err("settings must be a JSON object"));
  auto& perms = target["permissions"];
  if (perms.is_null()) perms = Json::object();
  if (!perms.is_object()) return std::unexpected(err("settings permissions must be an object"));
  auto& deny = perms["deny"];
  if (deny.is_null()) deny = Json::array();
  if (!deny.is_array()) return std::unexpected(err("settings permissions.deny must be an array"));
  for (auto& item : items)
    if (std::find(deny.begin(), deny.end(), item) == deny.end()) deny.push_back(item);
  return {};
}

PrepResult<void> merge_hooks_into_settings(Json& settings, const Json& source) {
  if (!settings.is_object()) return std::unexpected(err("settings must be a JSON object"));
  if (!source.is_object()) return {};
  auto src = source.find("hooks");
  if (src == source.end() || !src->is_object()) return {};
  auto& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  if (!hooks.is_object()) return std::unexpected(err("settings `hooks` must be a JSON object"));
  for (const auto& [event, entries] : src->items()) {
    auto& list = hooks[event];
    if (list.is_null()) list = Json::array();
    if (!list.is_array())
      return std::unexpected(
          err(fmt::format("settings hook event {} must be a JSON array", event)));
    if (entries.is_array())
      for (const auto& e : entries) list.push_back(e);
  }
  return {};
}

PrepResult<std::pair<Json, bool>> build_launch_settings(const HookTables& tables,
                                                        const launch_plan::LaunchPlan& plan,
                                                        Json base) {
  if (!tables.hook_settings || !tables.unsafe_hook_settings || !tables.agent_lifecycle_hooks ||
      !tables.cwd_changed_hooks || !tables.upsert_scanner_hook ||
      !tables.drop_installed_scanner_hooks)
    return std::unexpected(err("the launch hook tables are not available in this build"));
  const auto& command = plan.command;
  bool newer = !codex_family(plan.harness_in_effect()) && !command.empty();
  std::optional<AgentVersion> version;
  if (newer) version = probe_agent_version(command.front());
  Json table = plan.unsafe_mode ? tables.unsafe_hook_settings() : tables.hook_settings();
  if (auto r = merge_hooks_into_settings(base, table); !r) return std::unexpected(r.error());
  if (auto r = merge_permission_denies(base, table); !r) return std::unexpected(r.error());
  if (version && version->at_least(2, 1, 50))
    if (auto r = merge_hooks_into_settings(base, tables.agent_lifecycle_hooks()); !r)
      return std::unexpected(r.error());
  auto user = find_claude_settings_arg(command);
  if (!user) return std::unexpected(user.error());
  Json result;
  bool merged = false;
  if (*user) {
    auto loaded = load_claude_settings_arg(**user, plan.cwd);
    if (!loaded) return std::unexpected(loaded.error());
    Json doc = std::move(*loaded);
    if (!doc.is_object())
      return std::unexpected(err("Claude --settings must contain a JSON object"));
    auto& hooks = doc["hooks"];
    if (hooks.is_null()) hooks = Json::object();
    if (!hooks.is_object())
      return std::unexpected(err("Claude --settings hooks must be a JSON object"));
    for (const auto& [event, entries] : base["hooks"].items()) {
      auto& list = hooks[event];
      if (list.is_null()) list = Json::array();
      if (!list.is_array())
        return std::unexpected(
            err(fmt::format("Claude --settings hook event {} must be a JSON array", event)));
      for (const auto& e : entries) list.push_back(e);
    }
    if (auto r = merge_permission_denies(doc, base); !r) return std::unexpected(r.error());
    result = std::move(doc);
    merged = true;
  } else {
    result = std::move(base);
  }
  if (newer && version && version->at_least(2, 1, 83))
    if (auto r = merge_hooks_into_settings(result, tables.cwd_changed_hooks()); !r)
      return std::unexpected(r.error());
  tables.upsert_scanner_hook(result);
  auto cwd = fs::path(plan.cwd.value_or("."));
  auto project_root = find_enclosing_git_dir(cwd).value_or(cwd);
  bool sources = std::any_of(command.begin(), command.end(), [](const std::string& w) {
    return w == "--setting-sources" || w.starts_with("--setting-sources=");
  });
  if (!sources) tables.drop_installed_scanner_hooks(result, project_root, hook_home_dir());
  if (tables.history_hooks)
    if (auto block = tables.history_hooks(plan))
      if (auto r = merge_hooks_into_settings(result, *block); !r)
        common::log::warning("session history hooks not registered: {}", r.error().message());
  return std::pair{std::move(result), merged};
}

namespace {

constexpr std::string_view kSettingsPrefix = "dorv-claude-settings-";

// The holder in a settings file's name: (pid, start second), none for another form.
std::optional<std::pair<std::uint32_t, std::uint64_t>> settings_file_holder(std::string_view n) {
  if (!n.starts_with(kSettingsPrefix) || !n.ends_with(".json")) return std::nullopt;
  n.remove_prefix(kSettingsPrefix.size());
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  auto [p1, e1] = std::from_chars(n.data(), n.data() + n.size(), pid);
  if (e1 != std::errc() || pid == 0 || p1 == n.data() + n.size() || *p1 != '.') return std::nullopt;
  auto [p2, e2] = std::from_chars(p1 + 1, n.data() + n.size(), start);
  if (e2 != std::errc() || p2 == n.data() + n.size() || *p2 != '-') return std::nullopt;
  return std::pair{pid, start};
}

}  // namespace

std::size_t sweep_leftover_launch_settings(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto holder = settings_file_holder(it->path().filename().string());
    if (!holder || process_scan::identity_runs(holder->first, holder->second)) continue;
    std::error_code e2;
    if (it->is_regular_file(e2) && fs::remove(it->path(), e2)) ++removed;
  }
  return removed;
}

std::size_t sweep_leftover_launch_settings() {
  std::size_t removed = 0;
  namespace vfs = vantor_api::platform::fs;
  if (auto own = owner_only_subdir(vfs::system_temp_dir()))
    removed += sweep_leftover_launch_settings(*own);
  if (auto home = common::home_dir())
    removed += sweep_leftover_launch_settings(*home / ".dorv" / "tmp");
  return removed;
}

PrepResult<LaunchScopedSettingsFile> write_launch_scoped_settings_file(const HookTables& tables,
                                                                       Json doc,
                                                                       bool user_settings_merged) {
  if (tables.upsert_scanner_hook) tables.upsert_scanner_hook(doc);
  namespace vfs = vantor_api::platform::fs;
  // The holder's pid and start second in the name: a later launch (or the daemon) can tell the
  // file of a launch killed before it could delete it.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string prefix = std::string(kSettingsPrefix) + std::to_string(self) + "." +
                             std::to_string(process_scan::process_start_secs(self).value_or(0)) +
                             "-";
  auto builder = vfs::TempFileBuilder().prefix(prefix).suffix(".json");
  auto dir = vfs::system_temp_dir();
  std::optional<vfs::TemporaryFile> file;
  // The file holds the hook commands the agent will run: it goes into a folder of this user's
  // own inside the system temporary folder, never straight into a shared one.
  auto own = owner_only_subdir(dir);
  if (own) sweep_leftover_launch_settings(*own);
  auto made =
      own ? builder.create_in(*own)
          : common::Result<vfs::TemporaryFile, common::IoError>(std::unexpected(own.error()));
  if (made) {
    file.emplace(std::move(*made));
  } else {
    std::error_code ec;
    (void)fs::status(dir, ec);
    bool missing = made.error().kind == common::IoKind::NotFound && ec;
    auto first = fmt::format(
        "cannot create launch-scoped Claude settings in system temp directory {}: {}: {}; set "
        "TMPDIR to an existing writable directory",
        dir.string(),
        missing ? "the directory does not exist"
                : "the directory could not be used to create a file",
        made.error().message());
    auto fallback = owned_temp_fallback_dir();
    if (!fallback) return std::unexpected(err(first + "; dorv-owned temp fallback is unavailable"));
    auto second = builder.create_in(*fallback);
    if (!second)
      return std::unexpected(err(fmt::format("{}; dorv-owned temp fallback {} also failed: {}",
                                             first, fallback->string(), second.error().message())));
    std::fprintf(stderr, "%s; using dorv-owned temp fallback %s\n", first.c_str(),
                 fallback->string().c_str());
    file.emplace(std::move(*second));
  }
  if (auto w = file->file().write_all(compact(doc)); !w)
    return std::unexpected(
        err(fmt::format("failed to write launch-scoped Claude settings: {}", w.error().message())));
  auto path = file->path().string();
  return LaunchScopedSettingsFile{std::move(path), std::move(*file), user_settings_merged};
}

PrepResult<std::optional<LaunchScopedSettingsFile>> write_direct_launch_settings(
    const HookTables& tables, const launch_plan::LaunchPlan& plan) {
  if (codex_family(plan.harness_in_effect())) return std::optional<LaunchScopedSettingsFile>{};
  Json base = {{"hooks", Json::object()}};
  if (auto repo = compile_repo_hooks(tables, plan))
    if (auto r = merge_hooks_into_settings(base, *repo); !r) return std::unexpected(r.error());
  auto built = build_launch_settings(tables, plan, std::move(base));
  if (!built) return std::unexpected(built.error());
  auto file = write_launch_scoped_settings_file(tables, std::move(built->first), built->second);
  if (!file) return std::unexpected(file.error());
  return std::optional<LaunchScopedSettingsFile>{std::move(*file)};
}

Json context_http_hook(const std::string& header, const std::string& value,
                       const std::string& variable, const std::string& url) {
  Json h;
  h["type"] = "http";
  h["url"] = url;
  h["headers"] = {{header, value}};
  h["allowedEnvVars"] = Json::array({variable});
  return h;
}

PrepResult<LaunchScopedSettingsFile> write_gateway_launch_settings(
    const HookTables& tables, const launch_plan::LaunchPlan& plan, const std::string& base_url,
    const std::string& header, const std::string& value, const std::string& variable) {
  auto hook = [&](const char* path) {
    return context_http_hook(header, value, variable, base_url + path);
  };
  Json base;
  base["hooks"]["PreCompact"] = Json::array(
      {Json{{"matcher", "manual|auto"}, {"hooks", Json::array({hook("/_dorv/context/compact")})}}});
  base["hooks"]["SessionStart"] = Json::array(
      {Json{{"matcher", "clear"}, {"hooks", Json::array({hook("/_dorv/context/clear")})}},
       Json{{"matcher", "compact"},
            {"hooks", Json::array({hook("/_dorv/context/compact-finished")})}}});
  if (auto repo = compile_repo_hooks(tables, plan))
    if (auto r = merge_hooks_into_settings(base, *repo); !r) return std::unexpected(r.error());
  auto built = build_launch_settings(tables, plan, std::move(base));
  if (!built) return std::unexpected(built.error());
  return write_launch_scoped_settings_file(tables, std::move(built->first), built->second);
}

PrepResult<void> merge_launch_settings_with_effort(
    const HookTables& tables, std::optional<LaunchScopedSettingsFile>& settings,
    const launch_plan::LaunchPlan& plan) {
  if (plan.harness_in_effect() != HarnessKind::Claude) return {};
  auto level = find_effort_arg(plan.command);
  if (!level) return {};
  return edit_settings(tables, settings, plan, [&](Json& doc) -> PrepResult<bool> {
    if (doc.is_null()) doc = Json::object();
    if (!doc.is_object())
      return std::unexpected(err("Claude --settings must contain a JSON object"));
    doc["effortLevel"] = *level;
    return true;
  });
}

bool apply_coauthor_attribution(const launch_plan::Coauthor& mode, Json& doc) {
  if (std::holds_alternative<launch_plan::CoauthorHarness>(mode)) return false;
  std::string text;
  if (const auto* tag = std::get_if<launch_plan::CoauthorTag>(&mode)) text = tag->tag;
  if (!doc.is_object()) return false;
  auto& attribution = doc["attribution"];
  if (attribution.is_null()) attribution = Json::object();
  if (!attribution.is_object()) return false;
  bool changed = false;
  for (const char* key : {"commit", "pr"}) {
    if (attribution.contains(key)) continue;
    attribution[key] = text;
    changed = true;
  }
  return changed;
}

PrepResult<void> merge_launch_settings(const HookTables& tables,
                                       std::optional<LaunchScopedSettingsFile>& settings,
                                       const launch_plan::LaunchPlan& plan) {
  if (plan.harness_in_effect() != HarnessKind::Claude) return {};
  return edit_settings(tables, settings, plan, [&](Json& doc) -> PrepResult<bool> {
    return apply_coauthor_attribution(plan.coauthor, doc);
  });
}

void strip_claude_settings_arg(std::vector<std::string>& command) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    if (command[i] == "--") return;
    if (command[i] == "--settings") {
      command.erase(command.begin() + i, command.begin() + std::min(i + 2, command.size()));
      return;
    }
    if (command[i].starts_with("--settings=")) {
      command.erase(command.begin() + i);
      return;
    }
  }
}

namespace {
void remove_effort_pair(std::vector<std::string>& command) {
  if (!find_effort_arg(command)) return;
  for (std::size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == "--effort") {
      command.erase(command.begin() + i, command.begin() + i + 2);
      return;
    }
}
}  // namespace

void apply_settings_to_command(std::vector<std::string>& command,
                               const LaunchScopedSettingsFile& settings) {
  if (settings.user_settings_merged) strip_claude_settings_arg(command);
  remove_effort_pair(command);
  command.insert(command.begin() + std::min<std::size_t>(1, command.size()),
                 {"--settings", settings.path});
}

common::Result<std::vector<std::string>> render_claude_settings_preview(
    const HookTables& tables, const launch_plan::LaunchPlan& plan) {
  auto built = build_launch_settings(tables, plan, Json::object());
  if (!built) return common::fail(built.error().text);
  Json doc = std::move(built->first);
  if (auto level = find_effort_arg(plan.command)) doc["effortLevel"] = *level;
  auto command = plan.command;
  remove_effort_pair(command);
  strip_claude_settings_arg(command);
  command.insert(command.begin() + std::min<std::size_t>(1, command.size()),
                 {"--settings", compact(doc)});
  return command;
}

}  // namespace dorv::foreground_runtime
