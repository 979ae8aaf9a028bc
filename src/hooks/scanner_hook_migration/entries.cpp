#include "hooks/scanner_hook_migration/entries.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/read_file.hpp"
#include "entry/hot_reload.hpp"
#include "entry/version_dir.hpp"

namespace dorv::scanner_hook_migration {

using Json = nlohmann::ordered_json;

bool is_scanner_hook_entry(const Json& entry, std::string_view event) {
  if (!entry.is_object()) return false;
  for (auto it = entry.begin(); it != entry.end(); ++it)
    if (it.key() != "type" && it.key() != "command") return false;
  const auto type = entry.find("type");
  const auto command = entry.find("command");
  if (type == entry.end() || command == entry.end() || !type->is_string() || *type != "command" ||
      !command->is_string())
    return false;
  std::string_view rest = command->get_ref<const std::string&>();
  if (rest.size() > 19 && rest.ends_with(kExitSuffix)) rest.remove_suffix(kExitSuffix.size());
  if (rest == "dorv-cmd-scan --event " + std::string(event)) return true;
  if (event != "PreToolUse") return false;
  return rest == "dorv-cmd-scan" || rest == "dorv-block-bad-cmd" ||
         rest == "dorv tool run hooks/block-bad-cmd.py" ||
         rest == "& $env:DORV_EXE tool run hooks/block-bad-cmd.py";
}

void drop_empty_hook_groups(Json& groups) {
  if (!groups.is_array()) return;
  Json kept = Json::array();
  for (auto& g : groups) {
    const bool empty =
        g.is_object() && g.contains("hooks") && g["hooks"].is_array() && g["hooks"].empty();
    if (!empty) kept.push_back(std::move(g));
  }
  groups = std::move(kept);
}

std::set<std::string> events_installed_in_user_settings(
    const std::optional<std::filesystem::path>& hook_home) {
  std::set<std::string> out;
  std::filesystem::path file;
  if (auto dir = common::env::get_nonempty("CLAUDE_CONFIG_DIR"))
    file = std::filesystem::path(*dir) / "settings.json";
  else if (hook_home)
    file = *hook_home / ".claude" / "settings.json";
  else
    return out;
  auto text = common::read_file(file, 16u << 20);
  if (!text) return out;
  auto doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("hooks") || !doc["hooks"].is_object())
    return out;
  for (auto it = doc["hooks"].begin(); it != doc["hooks"].end(); ++it) {
    if (!it->is_array()) continue;
    const std::string canonical = "dorv-cmd-scan --event " + it.key();
    for (const auto& g : *it) {
      if (!g.is_object() || g.value("matcher", Json()) != "*" || !g.contains("hooks") ||
          !g["hooks"].is_array())
        continue;
      for (const auto& e : g["hooks"]) {
        if (!is_scanner_hook_entry(e, it.key())) continue;
        std::string_view c = e["command"].get_ref<const std::string&>();
        if (c.size() > 19 && c.ends_with(kExitSuffix)) c.remove_suffix(kExitSuffix.size());
        if (c == canonical) out.insert(it.key());
      }
    }
  }
  return out;
}

void drop_installed_scanner_hooks(Json& settings, const std::filesystem::path& /*project_root*/,
                                  const std::optional<std::filesystem::path>& hook_home) {
  if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object())
    return;
  // Project settings files count only for trusted projects; without the trust lookup they are
  // not counted, so the launch keeps its own entries (a second run beats no run).
  for (const auto& event : events_installed_in_user_settings(hook_home)) {
    auto& hooks = settings["hooks"];
    if (!hooks.contains(event) || !hooks[event].is_array()) continue;
    for (auto& g : hooks[event]) {
      if (!g.is_object() || !g.contains("hooks") || !g["hooks"].is_array()) continue;
      Json kept = Json::array();
      for (auto& e : g["hooks"])
        if (!is_scanner_hook_entry(e, event)) kept.push_back(std::move(e));
      g["hooks"] = std::move(kept);
    }
    drop_empty_hook_groups(hooks[event]);
  }
}

std::optional<std::filesystem::path> expose_scanner_aliases(const std::filesystem::path& home) {
  const auto exe = hot_reload::current_exe_path();
  if (exe.empty()) return std::nullopt;
  auto folder = version_dir::ensure_version_image(home, exe);
  if (!folder) return std::nullopt;
  const auto bin = *folder / "helper-bin";
  if (!version_dir::link_image_aliases(
          // safe-rm beside them: the removal guard sends the agent's deletions to it by name.
          *folder, bin, {"dorv-cmd-scan", "dorv-block-bad-cmd", "safe-rm"},
          {version_dir::LinkMethod::hard_link, version_dir::LinkMethod::copy}))
    return std::nullopt;
  return bin;
}

}  // namespace dorv::scanner_hook_migration
