#pragma once
// The MCP servers a session gets from dorv (the board `dorv`, computer use `zeto`, the vault view
// `pask`), with the instruction paragraphs that tell the agent how to use them, the skills to
// install, the tools to pre-approve under --safe, and the hook table.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::soul {
struct ActiveSoulBundle;
}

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

// What a soul adds to a session's configuration: its rendered prompt and its own MCP server
// entries (name to entry; none for the souls of this system, which name no servers).
struct SoulMcpAddition {
  std::string prompt;
  std::shared_ptr<const nlohmann::ordered_json> servers;
};
SoulMcpAddition soul_mcp_addition(const soul::ActiveSoulBundle& bundle);
// Appends `prompt` after a blank line (none when `instructions` is empty).
void append_soul_prompt(std::string& instructions, std::string_view prompt);
// The soul's prompt joins the instructions and its servers follow the configuration's own; a
// server named like one of the session's own never replaces it.
void merge_soul_into_mcp_config(SessionMcpConfig& config, const SoulMcpAddition& soul);
// The configuration of a session the daemon starts for its API: the board server when the launch's
// MCP bridge (`command::mcp_config::prepare_mcp_bridge`: program folder and server entry) is
// there, the hook section, no computer-use or vault block, then the soul.
struct McpBridge {
  std::filesystem::path program_dir;
  std::shared_ptr<const nlohmann::ordered_json> board_entry;
};
SessionMcpConfig api_session_mcp_config(const std::optional<McpBridge>& bridge,
                                        const std::filesystem::path& cwd, bool computer_use,
                                        const soul::ActiveSoulBundle* soul);
nlohmann::ordered_json session_zeto_server_entry(const std::filesystem::path& exe, bool safe);
nlohmann::ordered_json session_pask_server_entry(const std::filesystem::path& exe);

}  // namespace dorv::computer_use
