#pragma once
// The complete environment of an agent the daemon starts: the user's login environment with the
// launching client's variables over it, then normalised (the program's own markers set afresh,
// the session id, Python in UTF-8 mode, the scratch folder, the bash prelude, the command gate,
// the safe-removal roots).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::daemon::worker {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Trimmed, ASCII lower-cased, one of 1, on, yes, true.
bool is_truthy_env_value(std::string_view value);

// Steps in order: base and overrides, unsafe mode, finishing. An empty `base` stands for this
// process's environment.
EnvList build_session_child_env(EnvList base, const EnvList& overrides, bool unsafe_mode);
EnvList apply_unsafe_mode_env(EnvList env, bool unsafe_mode);
EnvList finish_child_env(EnvList env, bool python_utf8);

// (DORV_CMD_GATE, "enforce") when DORV_CMD_GATE_AUTO is truthy, no explicit gate is set and the
// gate's prefix program is on the list's PATH.
std::optional<std::pair<std::string, std::string>> cmd_gate_auto_env(const EnvList& env);

bool git_bash_completions_enabled();
std::optional<std::pair<std::string, std::string>> git_bash_completion_env(bool apply,
                                                                           bool completions);
std::optional<std::filesystem::path> ensure_worktrees_dir();

// One (name, value) pair per name, in order.
EnvList name_value_pairs(const std::vector<std::string>& names, const std::string& value);

// The soul control variables a plan's own soul environment replaces.
void remove_soul_control_env(EnvList& env);

// List editing: `set` replaces every pair of exactly that name with one at the end.
void set_env(EnvList& env, std::string_view name, std::string value);
void remove_env_exact(EnvList& env, std::string_view name);
void remove_env_ci(EnvList& env, std::string_view name);
const std::string* first_env(const EnvList& env, std::string_view name);
const std::string* last_env(const EnvList& env, std::string_view name);

}  // namespace dorv::daemon::worker
