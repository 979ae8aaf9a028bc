#include "hooks/scanner_hook_migration/entries.hpp"

#include <nlohmann/json.hpp>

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
