#pragma once
// The scanner entries of agent settings: the hook entries that start dorv's hook command.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dorv::scanner_hook_migration {

inline constexpr std::string_view kExitSuffix = "; exit $LASTEXITCODE";

bool is_scanner_hook_entry(const nlohmann::ordered_json& entry, std::string_view event);
// Removes the groups whose "hooks" is an empty array.
void drop_empty_hook_groups(nlohmann::ordered_json& groups);
// `<home>/.dorv/state/helper-bin`, or a version image's `helper-bin`.
bool is_helper_bin_dir(const std::filesystem::path& folder, const std::filesystem::path& home);
// The warning when the first `dorv-cmd-scan` on PATH is another build than `exe` (hooks would
// enforce that build's rules); nothing for a helper-bin folder, the executable's own folder, the
// same file or a byte-for-byte copy.
std::optional<std::string> foreign_scanner_warning(const std::filesystem::path& exe,
                                                   const std::filesystem::path& home);

// The hook commands name the scanner by its alias, so the agent must find this very build under
// that name: the aliases are linked into the helper-bin folder of this version's image, which the
// launch puts first on the agent's PATH. Nothing when the image cannot be made.
std::optional<std::filesystem::path> expose_scanner_aliases(const std::filesystem::path& home);
// Links the scanner alias beside the `dorv` found on PATH when that is this executable or has no
// scanner yet; the warning text when the link fails.
std::optional<std::string> expose_beside_path_dorv(const std::filesystem::path& exe);

}  // namespace dorv::scanner_hook_migration
