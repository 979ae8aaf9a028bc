#pragma once
// `dorv board`: the command-line view of the daemon's agent board (worktree occupancy, agents)
// and the release of one agent's lease. It never starts the daemon.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli/session_args.hpp"
#include "core/board/records.hpp"

namespace dorv::main {

int run_board_command(const std::optional<std::filesystem::path>& state_dir,
                      const cli::BoardCommand& command);

// The request target: parameters with an empty value left out, values percent-encoded.
std::string build_board_query_path(std::string_view path,
                                   const std::vector<std::pair<std::string, std::string>>& params);
std::string normalize_board_cwd_filter(std::string_view cwd);
// Columns as wide as their widest cell in characters, two spaces apart, the last cell unpadded.
std::string render_text_table(const std::vector<std::string>& headers,
                              const std::vector<std::vector<std::string>>& rows);
std::string format_lease_or_idle(const board::AgentCardView& card);
std::string render_repos_view(const board::ReposResponse& r);
std::string render_agents_view(const board::AgentsResponse& r);

}  // namespace dorv::main
