#pragma once
// Subcommands served beside the entry that start no agent: `install-assets`, `session stats`,
// `statusline`, `session-hook` and `do-prompt`.
#include <filesystem>
#include <optional>
#include <string>

#include "cli/args/args.hpp"
#include "cli/cli/tool_args.hpp"

namespace dorv::main {

struct RemainingResult {
  bool handled = false;
  int code = 0;
};
RemainingResult run_remaining_subcommands(const args::Args& a);

// `tool list|log|ledger|info`: their values checked, then the view.
int run_tool_view(const cli::ToolCommand& t);
// `__start-cmd`: a Command Prompt window started through the detached launcher.
int open_command_prompt();
int run_install_assets(const std::optional<std::filesystem::path>& home);
int run_session_stats(const std::optional<std::string>& session);
std::optional<std::string> session_stats_report(const std::string& session);

}  // namespace dorv::main
