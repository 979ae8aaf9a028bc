#include "agents/antigravity_launch.hpp"

#include <nlohmann/json.hpp>

#include "agents/command/mcp_config.hpp"
#include "agents/computer_use/session_mcp.hpp"
#include "agents/soul/assemble.hpp"
#include "common/home.hpp"
#include "entry/multicall/multicall.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::antigravity_launch {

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

namespace {

// The soul of the plan's working directory, unless it has none or it cannot be resolved.
std::optional<soul::ActiveSoulBundle> launch_soul(const launch_plan::LaunchPlan& plan) {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path cwd =
      plan.cwd ? std::filesystem::path(*plan.cwd) : std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return soul::resolve_launch_soul(*home, cwd, false).bundle;
}

computer_use::SessionMcpConfig session_mcp_config(
    const launch_plan::LaunchPlan& plan, const launch_plan::AntigravityOverlaySpec& spec) {
  computer_use::SessionMcpRequest req;
  req.exe_path = multicall::current_exe();
  if (auto bridge = command::mcp_config::prepare_mcp_bridge()) {
    req.program_dir = bridge->first;
    req.board_entry = std::make_shared<const nlohmann::ordered_json>(std::move(bridge->second));
  } else if (req.exe_path) {
    req.program_dir = req.exe_path->parent_path();
  }
  if (plan.cwd) req.cwd = std::filesystem::path(*plan.cwd);
  req.is_interactive = spec.is_interactive;
  req.safe = spec.safe;
  req.unsafe_mode = spec.unsafe_mode;
  req.computer_use = spec.computer_use;
  req.no_computer_use = spec.no_computer_use;
  req.allow_secrets = spec.allow_secrets;
  if (auto home = common::home_dir()) {
    req.computer_use_offered = settings::computer_use_offered(*home).value_or(false);
    req.bypass_approvals = settings::computer_use_bypass_approvals(*home).value_or(false);
  }
  // The hook table is part of every overlay: the adapter answers agy's hooks either way.
  req.with_hooks = true;
  return computer_use::build_session_mcp_config(req);
}

antigravity_cli::mcp::OverlayInputs overlay_inputs(computer_use::SessionMcpConfig cfg) {
  antigravity_cli::mcp::OverlayInputs in;
  if (cfg.mcp_servers && !cfg.mcp_servers->empty()) in.mcp_servers = cfg.mcp_servers;
  in.instructions = std::move(cfg.instructions);
  in.skills = std::move(cfg.skills);
  in.allowed_tools = std::move(cfg.allowed_tools);
  in.hooks = cfg.hooks;
  return in;
}

}  // namespace

antigravity_cli::mcp::OverlayInputs session_overlay_inputs(
    const launch_plan::LaunchPlan& plan, const launch_plan::AntigravityOverlaySpec& spec) {
  return overlay_inputs(session_mcp_config(plan, spec));
}

common::Result<AntigravityLaunch> prepare_antigravity_launch(const launch_plan::LaunchPlan& plan) {
  if (!plan.antigravity_overlay) return AntigravityLaunch{plan.command, nullptr};
  const auto& spec = *plan.antigravity_overlay;
  auto cfg = session_mcp_config(plan, spec);
  // The session soul reaches the agent through the overlay: its prompt and servers join the
  // configuration, its merged skills are copied in; its variables are returned. Soul resolution
  // never fails the launch: without a soul nothing is added.
  std::optional<soul::ActiveSoulBundle> soul;
  if (!spec.no_soul && !soul::soul_disabled_by_env()) soul = launch_soul(plan);
  if (soul) computer_use::merge_soul_into_mcp_config(cfg, computer_use::soul_mcp_addition(*soul));
  antigravity_cli::mcp::OverlayInputs in = overlay_inputs(std::move(cfg));
  std::vector<launch_plan::EnvPair> soul_env;
  if (soul) {
    if (soul->skills_dir)
      for (const auto& skill : soul->skills)
        in.soul_skills.emplace_back(skill.slug, *soul->skills_dir / skill.slug);
    soul_env = soul::soul_env_vars(*soul);
  }
  std::vector<std::string> args(plan.command.begin() + (plan.command.empty() ? 0 : 1),
                                plan.command.end());
  auto overlay = antigravity_cli::mcp::prepare_antigravity_overlay(in, args);
  if (!overlay) return common::fail(overlay.error().message());
  if (!*overlay) return AntigravityLaunch{plan.command, nullptr, std::move(soul_env)};
  std::vector<std::string> command;
  if (!plan.command.empty()) command.push_back(plan.command.front());
  command.insert(command.end(), args.begin(), args.end());
  auto held = std::make_shared<antigravity_cli::mcp::AntigravityOverlay>(std::move(**overlay));
  return AntigravityLaunch{overlay_command_line(command, held->dir(), held->settings()), held,
                           std::move(soul_env)};
}

}  // namespace dorv::antigravity_launch
