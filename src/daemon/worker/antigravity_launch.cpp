#include "daemon/worker/antigravity_launch.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/soul/assemble.hpp"
#include "common/ascii.hpp"
#include "common/home.hpp"
#include "settings/antigravity_cli/hooks.hpp"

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

namespace {

// The session soul reaches the agent through the overlay: its prompt joins the rules, its merged
// skills are copied in. Soul resolution never fails the launch: without a soul nothing is added.
void add_launch_soul(const launch_plan::LaunchPlan& plan, antigravity_cli::mcp::OverlayInputs& in) {
  auto home = common::home_dir();
  if (!home) return;
  std::error_code ec;
  const std::filesystem::path cwd =
      plan.cwd ? std::filesystem::path(*plan.cwd) : std::filesystem::current_path(ec);
  if (ec) return;
  auto resolved = soul::resolve_launch_soul(*home, cwd, false);
  if (!resolved.bundle) return;
  const auto& bundle = *resolved.bundle;
  const std::string prompt = soul::render_soul_prompt(bundle);
  in.instructions = in.instructions.empty() ? prompt : in.instructions + "\n\n" + prompt;
  if (bundle.skills_dir)
    for (const auto& skill : bundle.skills)
      in.soul_skills.emplace_back(skill.slug, *bundle.skills_dir / skill.slug);
}

}  // namespace

common::Result<AntigravityLaunch, std::string> prepare_antigravity_launch(
    const launch_plan::LaunchPlan& plan) {
  if (!plan.antigravity_overlay) return AntigravityLaunch{plan.command, nullptr};
  const auto& spec = *plan.antigravity_overlay;
  antigravity_cli::mcp::OverlayInputs in;
  in.hooks = std::make_shared<const nlohmann::ordered_json>(
      antigravity_cli::hooks::build_hook_table(spec.unsafe_mode));
  in.skills = {"dorv-secret"};
  if (spec.computer_use && !spec.no_computer_use) in.skills.emplace_back("dorv-computer-use");
  if (!spec.no_soul && !soul::soul_disabled_by_env()) add_launch_soul(plan, in);
  std::vector<std::string> args(plan.command.begin() + (plan.command.empty() ? 0 : 1),
                                plan.command.end());
  auto overlay = antigravity_cli::mcp::prepare_antigravity_overlay(in, args);
  if (!overlay) return std::unexpected(overlay.error());
  if (!*overlay) return AntigravityLaunch{plan.command, nullptr};
  std::vector<std::string> command;
  if (!plan.command.empty()) command.push_back(plan.command.front());
  command.insert(command.end(), args.begin(), args.end());
  auto held = std::make_shared<antigravity_cli::mcp::AntigravityOverlay>(std::move(**overlay));
  return AntigravityLaunch{overlay_command_line(command, held->dir(), held->settings()), held};
}

}  // namespace dorv::daemon::worker
