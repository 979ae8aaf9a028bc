#pragma once
// The command line of an Antigravity session: the plan's own, or, with an overlay, the agent
// pointed at the overlay folder (and its settings file) the overlay writer prepared.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "settings/antigravity_cli/overlay.hpp"

namespace dorv::daemon::worker {

// "--add-dir" and the folder, then "--settings" and the file when there is one, right after the
// program; the rest of the command follows them.
std::vector<std::string> overlay_command_line(const std::vector<std::string>& command,
                                              const std::filesystem::path& overlay_dir,
                                              const std::optional<std::filesystem::path>& settings);

// DORV_NO_SOUL turns the launch soul off with 1, yes or true (trimmed, any case); "on" does not.
bool soul_disabled_by_env(std::optional<std::string_view> value);

// Only checkouts on github.com are probed for an organisation soul, and never one already
// configured.
bool org_soul_host_probed(std::string_view origin_host, std::string_view org,
                          const std::vector<std::string>& configured_orgs);

// The command, and the overlay it names, which must outlive the agent's run.
struct AntigravityLaunch {
  std::vector<std::string> command;
  std::shared_ptr<antigravity_cli::mcp::AntigravityOverlay> overlay;
};
// The overlay holds dorv's hook table (reduced in unsafe mode), the built-in skills and, unless
// souls are off, the session soul's prompt as a rule and its skills; the session MCP servers are
// not in this build.
common::Result<AntigravityLaunch, std::string> prepare_antigravity_launch(
    const launch_plan::LaunchPlan& plan);

}  // namespace dorv::daemon::worker
