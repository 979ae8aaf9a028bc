#pragma once
// The computer-use MCP server "zeto" (this executable's `computer-use mcp`) as a Claude Code
// `--mcp-config=` word and as Codex `-c` overrides.
#include <filesystem>
#include <string>
#include <vector>

namespace dorv::computer_use {

std::string claude_mcp_config_arg(const std::filesystem::path& exe, bool safe);
std::vector<std::string> codex_mcp_config_args(const std::filesystem::path& exe, bool safe);

}  // namespace dorv::computer_use
