#include "daemon/worker/antigravity_launch.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace dorv::daemon::worker {

std::vector<std::string> overlay_command_line(
    const std::vector<std::string>& command, const std::filesystem::path& overlay_dir,
    const std::optional<std::filesystem::path>& settings) {
  std::vector<std::string> out;
  if (command.empty()) return out;
  out.push_back(command.front());
  out.push_back("--add-dir");
  out.push_back(overlay_dir.string());
  if (settings) {
    out.push_back("--settings");
    out.push_back(settings->string());
  }
  out.insert(out.end(), command.begin() + 1, command.end());
  return out;
}

bool soul_disabled_by_env(std::optional<std::string_view> value) {
  if (!value) return false;
  const auto v = common::ascii::lower(common::ascii::trim(*value));
  return v == "1" || v == "yes" || v == "true";
}

bool org_soul_host_probed(std::string_view origin_host, std::string_view org,
                          const std::vector<std::string>& configured_orgs) {
  if (origin_host != "github.com") return false;
  return std::find(configured_orgs.begin(), configured_orgs.end(), org) == configured_orgs.end();
}

common::Result<std::vector<std::string>, std::string> prepare_antigravity_launch(
    const launch_plan::LaunchPlan& plan) {
  if (!plan.antigravity_overlay) return plan.command;
  // The overlay writer (its MCP configuration, rules, skills and hooks) is not built yet.
  return std::unexpected(std::string("the Antigravity overlay is not available in this build"));
}

}  // namespace dorv::daemon::worker
