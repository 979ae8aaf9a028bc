#pragma once
// Edits of an agent command line for a headless API turn.
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/error.hpp"

namespace dorv::daemon::api_session_http {

// Removes the command builder's own streaming options: for "claude" the first "--output-format"
// and the three arguments after it, for "codex" the first "--json"; other backends are left alone.
void strip_output_options(std::vector<std::string>& argv, std::string_view backend);

// Right after the first "exec": "resume" (when resuming), "--json", the identity (when resuming).
common::Result<void> insert_codex_exec_args(std::vector<std::string>& argv, bool resume,
                                            std::string_view identity);
// Right before the first "-p": "--output-format", "stream-json", "--verbose", flag, identity.
common::Result<void> insert_claude_print_args(std::vector<std::string>& argv, std::string_view flag,
                                              std::string_view identity);

using EnvList = std::vector<std::pair<std::string, std::string>>;
// Drops DORV_BOARD_ID, DORV_BOARD_OWNER, DORV_BOARD_PARENT (exact names) and every soul variable
// (case ignored), so a turn never inherits another session's board identity or soul; the rest
// keep their order.
void strip_board_and_soul_env(EnvList& env);

}  // namespace dorv::daemon::api_session_http
