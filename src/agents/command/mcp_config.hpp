#pragma once
// The `dorv` MCP server every launch gets: the server entry (an interpreter beside the executable,
// else `uv` running the bundled bridge package), the bridge package written from the copies built
// into the executable, and its configuration for Claude Code and for the Codex CLI.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::command::mcp_config {

namespace fs = std::filesystem;

// The exact MCP SDK the bridge runs with; pinned so an agent start never runs whatever the
// package index serves that day.
inline constexpr const char* kMcpRequirement = "mcp==2.3.0";

struct BridgeContext {
  std::string path;  // PATH of this process ("" when unset)
  fs::path state;    // <home>/.dorv/state
};

std::optional<BridgeContext> bridge_context();
std::optional<BridgeContext> bridge_context_for(const std::optional<fs::path>& home,
                                                std::string path);
std::optional<fs::path> current_exe_dir();
fs::path provisioned_uv_path(const fs::path& state);
std::optional<fs::path> find_uv(const std::string& path, const fs::path& state);
fs::path bridge_root(const fs::path& state);
// The five package files in write order, with their built-in bytes.
std::vector<std::pair<std::string, std::string_view>> bridge_files();

// The server entry; writes the bridge package when the `uv` form needs it.
std::optional<nlohmann::ordered_json> bridge_server_entry(const fs::path& exe_dir,
                                                          const std::string& path,
                                                          const fs::path& state);
std::optional<std::pair<fs::path, nlohmann::ordered_json>> prepare_mcp_bridge();
std::optional<std::string> claude_mcp_config_arg(const fs::path& exe_dir, const std::string& path,
                                                 const fs::path& state);
std::optional<std::string> mcp_config_arg(const std::optional<fs::path>& exe_dir);
// "-c" pairs of `mcp_servers.dorv.*` overrides; empty without a bridge.
std::vector<std::string> codex_mcp_config_args();
std::vector<std::string> codex_mcp_config_args(const std::optional<BridgeContext>& ctx,
                                               const std::optional<fs::path>& exe_dir);
// "-c" pairs of a session's MCP servers (name to entry, as `computer_use::build_session_mcp_config`
// builds them): each server's command, args, env and cwd, its `timeoutSeconds` as the tool
// time-out, and for the board the variables Codex passes through to it. A name that is not a bare
// TOML key cannot be said in an override and is left out.
std::vector<std::string> codex_session_server_args(const nlohmann::ordered_json& servers);
// The note text (printed as a note) when the launch has no dorv MCP server.
std::optional<std::string> note_mcp_not_connected(const std::optional<fs::path>& exe_dir);

}  // namespace dorv::command::mcp_config

namespace dorv::command::builder {
// The secrets server `pask` served by this executable ("secrets-mcp"); none without an executable
// path.
std::optional<std::string> secrets_mcp_config_arg(const std::optional<std::filesystem::path>& exe);
}  // namespace dorv::command::builder
