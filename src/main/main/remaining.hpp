#pragma once
// Subcommands served beside the entry that start no agent: `install-assets`, `session stats`,
// `statusline`, `session-hook` and `do-prompt`.
#include <filesystem>
#include <optional>
#include <string>

#include "cli/args/args.hpp"

namespace dorv::main {

struct RemainingResult {
  bool handled = false;
  int code = 0;
};
RemainingResult run_remaining_subcommands(const args::Args& a);

int run_install_assets(const std::optional<std::filesystem::path>& home);
int run_session_stats(const std::optional<std::string>& session);
std::optional<std::string> session_stats_report(const std::string& session);

}  // namespace dorv::main
