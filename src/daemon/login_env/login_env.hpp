#pragma once
// The environment a fresh login would give the user, rebuilt for every new session so a
// long-lived daemon does not hand out the stale environment of the client that started it.
// Sources here: /etc/environment, then ~/.config/environment.d/*.conf in name order.
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include "common/error.hpp"

namespace dorv::daemon::login_env {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// How one source's values are expanded and merged.
struct MergeRules {
  bool percent_references = true;  // %NAME% (the Windows registry form); else $NAME and ${NAME}
  char path_separator = ';';
  bool ignore_case = true;  // names compared without ASCII case
};
inline constexpr MergeRules kRegistryRules{true, ';', true};
inline constexpr MergeRules kPosixRules{false, ':', false};

// Sets `name` in the list: an existing entry with an equal name keeps its place and spelling.
void set_env(EnvList& list, std::string_view name, std::string value, const MergeRules& rules);
// One reference expansion pass over `raw`: the list first, then the daemon's own environment;
// unknown references stay as written.
std::string expand_value(std::string_view raw, const EnvList& list, const MergeRules& rules);
// Adds one source's values in order: each expanded against the list as it stands, PATH joined
// to an existing PATH with the separator, anything else set by name.
void merge_registry_values(EnvList& list, const EnvList& values, const MergeRules& rules);

// KEY=VALUE lines of /etc/environment or an environment.d file (comments, blank lines and
// surrounding quotes handled).
EnvList parse_env_file(std::string_view text);

// Rebuilt from the sources; an error when no source could be read or all were empty.
common::Result<EnvList> read_login_env(const std::filesystem::path& etc_environment,
                                       const std::optional<std::filesystem::path>& home);
common::Result<EnvList> read_registry_env();

EnvList refresh_login_env();
// The environment for a session being created, with DORV_DAEMON_* and RAVELPROC_* of the daemon
// set on top, then `daemon_vars` (the values the daemon hands its children without putting them
// in its own environment).
EnvList current_login_env(const EnvList& daemon_vars = {});
// Starts "dorv-login-env-refresh", which rebuilds the shared list every five minutes until the
// returned thread is stopped (its owner joins it).
[[nodiscard]] std::jthread start_login_env_refresh();

}  // namespace dorv::daemon::login_env
