/*
 * Finds dorv's scanner entries in the Claude settings files and reduces them to one canonical
 * entry per event. claude_settings_files narrows and orders the candidate paths, and that order
 * decides which file keeps the entry. consolidate_scanner_hooks_in_files reads the files under the
 * settings lock, collects the events that need the exit-code suffix, and writes back the documents
 * that changed. dedupe_launch_scanner_hooks runs after that, because it trims the launch settings
 * by what the files then hold.
 */
#include "hooks/scanner_hook_migration/settings_files.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/foreground_runtime/settings.hpp"
#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "hooks/scanner_hook_migration/entries.hpp"
#include "settings/settings/file.hpp"

namespace dorv::scanner_hook_migration {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxHookFileBytes = 16u << 20;

// Gives two spellings of one file the same key by following links and dots. A path that cannot be
// resolved, such as a file that does not exist yet, is its own key.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Unreadable and malformed files both come back as nothing, so callers skip them and never rewrite
// a file they could not parse.
std::optional<Json> read_json(const fs::path& path) {
  auto text = common::read_file(path, kMaxHookFileBytes);
  if (!text) return std::nullopt;
  auto doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string_view without_suffix(std::string_view c) {
  if (c.size() > 19 && c.ends_with(kExitSuffix)) c.remove_suffix(kExitSuffix.size());
  return c;
}

bool has_suffix(const Json& entry) {
  const auto c = entry.find("command");
  if (c == entry.end() || !c->is_string()) return false;
  const auto& s = c->get_ref<const std::string&>();
  return s.size() > 19 && std::string_view(s).ends_with(kExitSuffix);
}

// Removes the event's scanner entries from every group with a non-empty "hooks" array (or any
// array when `any_array`); whether one was removed.
bool remove_scanner_entries(Json& groups, const std::string& event, bool any_array) {
  bool removed = false;
  for (auto& g : groups) {
    if (!g.is_object() || !g.contains("hooks") || !g["hooks"].is_array()) continue;
    if (!any_array && g["hooks"].empty()) continue;
    Json kept = Json::array();
    for (auto& e : g["hooks"]) {
      if (is_scanner_hook_entry(e, event))
        removed = true;
      else
        kept.push_back(std::move(e));
    }
    // The kept entries were moved out of the old array, so it has to be replaced even when nothing
    // was removed; otherwise it would be left holding null values.
    g["hooks"] = std::move(kept);
  }
  return removed;
}

fs::path user_settings_file(const fs::path& home) {
  if (auto dir = common::env::get_nonempty("CLAUDE_CONFIG_DIR"))
    return fs::path(*dir) / "settings.json";
  return home / ".claude" / "settings.json";
}

}  // namespace

// Project files come before user files, and claude_settings_files relies on that by walking the
// list backwards. Paths are listed whether or not the files exist: three without a home, five with
// one.
std::vector<HookFile> candidate_hook_files(const fs::path& repository,
                                           const std::optional<fs::path>& home) {
  std::vector<HookFile> out{{repository / ".claude" / "settings.json", Scope::project},
                            {repository / ".claude" / "settings.local.json", Scope::project},
                            {repository / ".codex" / "hooks.json", Scope::project}};
  if (home) {
    out.push_back({*home / ".claude" / "settings.json", Scope::user});
    out.push_back({*home / ".codex" / "hooks.json", Scope::user});
  }
  return out;
}

std::vector<fs::path> claude_settings_files(const std::vector<HookFile>& candidates,
                                            const std::optional<fs::path>& home) {
  std::vector<fs::path> out, taken;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (it->path.parent_path().filename() != ".claude") continue;
    const fs::path p = it->scope == Scope::user && home ? user_settings_file(*home) : it->path;
    // When the repository is the home folder and CLAUDE_CONFIG_DIR is unset, settings.json occurs
    // in both scopes. The user entry is met first and the later one is dropped, so the file is
    // handled once.
    const fs::path key = resolved(p);
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) continue;
    taken.push_back(key);
    out.push_back(p);
  }
  return out;
}

fs::path settings_lock_path(const fs::path& repository, const std::optional<fs::path>& home) {
  return (home ? *home : repository) / ".dorv" / "settings.lock";
}

std::set<std::string> events_with_exit_code_suffix(const Json& document) {
  std::set<std::string> out;
  if (!document.is_object() || !document.contains("hooks") || !document["hooks"].is_object())
    return out;
  for (const auto& [event, groups] : document["hooks"].items()) {
    if (!groups.is_array()) continue;
    for (const auto& g : groups) {
      if (!g.is_object() || !g.contains("hooks") || !g["hooks"].is_array()) continue;
      for (const auto& e : g["hooks"])
        if (is_scanner_hook_entry(e, event) && has_suffix(e)) out.insert(event);
    }
  }
  return out;
}

common::Result<void> write_hook_file(const fs::path& path, const Json& document) {
  std::string text;
  try {
    // Strict handling throws on invalid UTF-8, which ends the write before the file is touched.
    text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return common::fail(path.string() + ": " + e.what());
  }
  unsigned mode = 0600;
  struct stat st {};
  // stat follows a link, so the mode is that of the file at its end. The mask drops the file type
  // and keeps the permission, setuid, setgid and sticky bits; a new file gets 0600.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(path.parent_path().string() + ": " + ec.message());
  if (auto w = common::atomic_file::write(path, text, mode); !w)
    return common::fail(w.error().message());
  return {};
}

common::Result<void> consolidate_scanner_hooks_in_files(const fs::path& repository,
                                                        const std::optional<fs::path>& home,
                                                        std::set<std::string>& suffix_events) {
  auto lock = settings::lock_settings_file(settings_lock_path(repository, home));
  if (!lock) return common::fail(lock.error().message());
  // The files are all read before one is changed, since a suffix found in a later file must also
  // reach the entry placed in an earlier one. The caller's suffix_events are added to, not
  // replaced.
  std::vector<std::pair<fs::path, Json>> kept;
  for (const auto& path : claude_settings_files(candidate_hook_files(repository, home), home)) {
    auto doc = read_json(path);
    if (!doc) continue;
    for (auto& e : events_with_exit_code_suffix(*doc)) suffix_events.insert(e);
    kept.emplace_back(path, std::move(*doc));
  }
  std::set<std::string> placed;
  for (auto& [path, doc] : kept) {
    const Json before = doc;
    if (doc.is_object() && doc.contains("hooks") && doc["hooks"].is_object()) {
      for (auto it = doc["hooks"].begin(); it != doc["hooks"].end(); ++it) {
        if (!it->is_array() || it->empty()) continue;
        const std::string event = it.key();
        if (!remove_scanner_entries(*it, event, false)) continue;
        drop_empty_hook_groups(*it);
        // The first file that held a scanner entry for the event gets the canonical group; later
        // files only lose theirs. With PreToolUse entries in the user and local files, the user
        // file ends with one and the local file with none.
        if (!placed.insert(event).second) continue;
        std::string command = "dorv-cmd-scan --event " + event;
        if (suffix_events.contains(event)) command += kExitSuffix;
        Json g = Json::object();
        g["matcher"] = "*";
        g["hooks"] = Json::array({Json{{"type", "command"}, {"command", command}}});
        it->push_back(std::move(g));
      }
    }
    // Unchanged documents are not written. A failed write stops the pass here, with the files
    // before it already replaced.
    if (doc != before)
      if (auto w = write_hook_file(path, doc); !w) return w;
  }
  return {};
}

std::set<std::string> events_installed_in_claude_settings(const fs::path& repository,
                                                          const std::optional<fs::path>& home) {
  std::set<std::string> out;
  const auto files = claude_settings_files(candidate_hook_files(repository, home), home);
  std::optional<bool> project_trusted;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The project's files count only once the user trusted the project: Claude Code ignores them
    // before that.
    const bool user_file = home && files[i] == user_settings_file(*home);
    if (!user_file) {
      if (!project_trusted) project_trusted = claude_trusts_project(repository);
      if (!*project_trusted) continue;
    }
    auto doc = read_json(files[i]);
    if (!doc || !doc->is_object() || !doc->contains("hooks") || !(*doc)["hooks"].is_object())
      continue;
    for (const auto& [event, groups] : (*doc)["hooks"].items()) {
      if (!groups.is_array() || groups.empty()) continue;
      const std::string canonical = "dorv-cmd-scan --event " + event;
      for (const auto& g : groups) {
        if (!g.is_object() || g.value("matcher", Json()) != "*" || !g.contains("hooks") ||
            !g["hooks"].is_array())
          continue;
        // The command is fetched as a string without a check here, so this rests on the scanner
        // test running first and accepting only entries with a string command.
        for (const auto& e : g["hooks"])
          if (is_scanner_hook_entry(e, event) &&
              without_suffix(e["command"].get_ref<const std::string&>()) == canonical)
            out.insert(event);
      }
    }
  }
  return out;
}

void dedupe_launch_scanner_hooks(Json& settings, const fs::path& repository,
                                 const std::optional<fs::path>& home) {
  auto suffix = events_with_exit_code_suffix(settings);
  // The files must carry the suffix before they can stand in for the launch's own entries. If
  // consolidation fails, the launch settings keep their scanner entries.
  if (!suffix.empty() && !consolidate_scanner_hooks_in_files(repository, home, suffix)) return;
  if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object())
    return;
  auto& hooks = settings["hooks"];
  for (const auto& event : events_installed_in_claude_settings(repository, home)) {
    if (!hooks.contains(event) || !hooks[event].is_array()) continue;
    remove_scanner_entries(hooks[event], event, true);
    drop_empty_hook_groups(hooks[event]);
  }
}

}  // namespace dorv::scanner_hook_migration
