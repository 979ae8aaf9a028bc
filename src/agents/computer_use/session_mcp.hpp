#pragma once
// The MCP servers a session gets from dorv (the board `dorv`, computer use `zeto`, the vault view
// `pask`), with the instruction paragraphs that tell the agent how to use them, the skills to
// install, the tools to pre-approve under --safe, and the hook table.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::computer_use {

struct SessionMcpRequest {
  std::filesystem::path program_dir;
  std::shared_ptr<const nlohmann::ordered_json> board_entry;  // none without a bridge
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> exe_path;  // none for API sessions
  std::optional<std::filesystem::path> video_use_dir;
  bool is_interactive = false, safe = false, unsafe_mode = false, computer_use = false,
       no_computer_use = false, allow_secrets = false;
  // Computer use is offered to an interactive session only where the user switched it on, and
  // the driver skips its own approvals only where the user allowed that.
  bool computer_use_offered = false, bypass_approvals = false;
  bool with_hooks = false;
};

struct SessionMcpConfig {
  std::shared_ptr<const nlohmann::ordered_json> mcp_servers;  // name to entry, in build order
  std::string instructions;
  std::vector<std::string> skills;
  std::vector<std::string> allowed_tools;
  std::optional<std::filesystem::path> video_use_dir;
  std::shared_ptr<const nlohmann::ordered_json> hooks;
};

SessionMcpConfig build_session_mcp_config(const SessionMcpRequest& r);
nlohmann::ordered_json session_zeto_server_entry(const std::filesystem::path& exe, bool safe);
nlohmann::ordered_json session_pask_server_entry(const std::filesystem::path& exe);

}  // namespace dorv::computer_use
