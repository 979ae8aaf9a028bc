#pragma once
// The command line of an Antigravity session, run directly or by the daemon's worker: the plan's
// own, or, with an overlay, the agent pointed at the overlay folder (and its settings file) that
// holds the session's MCP servers, instructions, skills, permissions, hooks and soul.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "settings/antigravity_cli/overlay.hpp"

namespace dorv::antigravity_launch {

// "--add-dir" and the folder, then "--settings" and the file when there is one, right after the
// program; the rest of the command follows them.
std::vector<std::string> overlay_command_line(const std::vector<std::string>& command,
                                              const std::filesystem::path& overlay_dir,
                                              const std::optional<std::filesystem::path>& settings);

// The command, and the overlay it names, which must outlive the agent's run; the soul's variables
// when a soul applies, for a caller whose plan carries none of its own (an API turn).
struct AntigravityLaunch {
  std::vector<std::string> command;
  std::shared_ptr<antigravity_cli::mcp::AntigravityOverlay> overlay;
  std::vector<launch_plan::EnvPair> soul_env;
};
// The session's MCP servers (board, computer use when offered, the vault view when allowed),
// their instructions, skills, --safe pre-approvals and dorv's hook table (reduced in unsafe mode).
antigravity_cli::mcp::OverlayInputs session_overlay_inputs(
    const launch_plan::LaunchPlan& plan, const launch_plan::AntigravityOverlaySpec& spec);
// The overlay holds the session inputs and, unless souls are off, the session soul's prompt as a
// rule and its skills.
common::Result<AntigravityLaunch> prepare_antigravity_launch(const launch_plan::LaunchPlan& plan);

}  // namespace dorv::antigravity_launch
