#pragma once
// The scanner entries of agent settings: the hook entries that start dorv's hook command.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dorv::scanner_hook_migration {

inline constexpr std::string_view kExitSuffix = "; exit $LASTEXITCODE";

bool is_scanner_hook_entry(const nlohmann::ordered_json& entry, std::string_view event);
// Removes the groups whose "hooks" is an empty array.
void drop_empty_hook_groups(nlohmann::ordered_json& groups);
// Events that the user's Claude settings file already registers in the canonical form (one "*"
// group running "dorv-cmd-scan --event <event>").
std::set<std::string> events_installed_in_user_settings(
    const std::optional<std::filesystem::path>& hook_home);
// Takes out of the launch settings the scanner entries the user's own settings already run, so
// the guards never run twice for one call.
void drop_installed_scanner_hooks(nlohmann::ordered_json& settings,
                                  const std::filesystem::path& project_root,
                                  const std::optional<std::filesystem::path>& hook_home);

// The hook commands name the scanner by its alias, so the agent must find this very build under
// that name: the aliases are linked into the helper-bin folder of this version's image, which the
// launch puts first on the agent's PATH. Nothing when the image cannot be made.
std::optional<std::filesystem::path> expose_scanner_aliases(const std::filesystem::path& home);

}  // namespace dorv::scanner_hook_migration
