#pragma once
// The `set -u` prelude that non-interactive bash shells of an agent session source through
// BASH_ENV: chains to a previous BASH_ENV, puts the safe-removal shim first on PATH, routes
// `start cmd` to this executable and arms nounset for `bash -c` only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::shell::nounset {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kNounsetScript = "bash-nounset.sh";
inline constexpr std::string_view kRmPathScript = "bash-rm-path.sh";

// The full prelude text (ending with its arm line) and the same without the arm line.
const std::string& prelude_text();
const std::string& rm_path_text();

// DORV_NO_BASH_NOUNSET is 1/on/yes/true (trimmed, any case).
bool opt_out_requested();
// DORV_DAEMON_STATE_DIR when set and not empty, else <home>/.dorv/state; nothing without a home.
std::optional<std::filesystem::path> script_dir();
// BASH_ENV (and DORV_PREV_BASH_ENV) selecting the armed prelude; empty on opt-out or failure.
EnvEntries nounset_env();
// The same for the unarmed prelude, chaining to `previous` (the BASH_ENV the caller is building).
EnvEntries rm_path_env(const std::optional<std::string>& previous);
// Writes the file atomically unless it already holds exactly `text`.
common::Result<std::filesystem::path, std::error_code> write_script_file(
    const std::filesystem::path& folder, std::string_view file_name, std::string_view text);
bool is_generated_script(const std::filesystem::path& path);

}  // namespace dorv::shell::nounset
