#include "main/main/launch_road.hpp"

#include <atomic>

#include "agents/command/builder.hpp"
#include "common/log.hpp"
#include "core/main/home.hpp"
#include "entry/multicall/multicall.hpp"
#include "guards/large_file_guard/large_file_guard.hpp"
#include "guards/uv_hook_guard/uv_hook_guard.hpp"
#include "hooks/dorv_hooks_compile/tables.hpp"
#include "hooks/scanner_hook_migration/entries.hpp"
#include "main/main/dry_run.hpp"
#include "main/runner/launch_via_daemon.hpp"
#include "runner/platform/windows/trampoline.hpp"
#include "runner/runner/agent_session.hpp"
#include "runner/runner/ctrl_c_press.hpp"
#include "runner/runner/daemon_road.hpp"
#include "runner/runner/direct_pty.hpp"
#include "runner/runner/hold_lines.hpp"
#include "runner/runner/reaper.hpp"

namespace dorv::main {

void run_pre_launch_guards(const args::Args& a) {
  if (a.command || a.fix_hooks || a.clean_worktrees) return;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  const auto root = command::builder::find_git_root(cwd);
  if (a.verbose) common::log::plain("large-file guard: scanning project");
  large_file_guard::scan_and_warn(root);
  if (a.verbose) common::log::plain("uv-run hook guard: scanning agent hooks");
  uv_hook_guard::run_uv_hook_guard(root, [&](std::string_view line) {
    if (a.verbose) runner::eprint_or_hold_line(line);
  });
}

int run_launch(args::Args& a, const EnvChanges& env) {
  // With DORV_USE_RUNTIME_CACHE the launch runs from this version's private copy instead.
  {
    auto argv = runner::raw_own_arguments();
    if (!argv.empty()) argv.erase(argv.begin());
    if (auto hop = platform::windows::trampoline::hop_to_runtime_cache(std::nullopt, argv); !hop)
      common::log::warning("runtime cache hop failed: {}", hop.error().message());
  }
  auto planned = plan_launch(a);
  if (!planned) return planned.error();
  const launch_plan::LaunchPlan& route = planned->plan;

  command::builder::LaunchChoice choice;
  choice.unified = planned->unified;
  choice.provider = route.model_provider.value_or(launch_plan::ModelProvider::Claude);
  choice.harness = route.harness_in_effect();
  choice.provider_source = route.provider_source;
  choice.harness_source = route.harness_source;
  choice.requested_harness = route.requested_harness;
  // Every launch's settings get dorv's hooks from these tables.
  dorv_hooks_compile::register_launch_hook_tables();
  // The selection route planning settled (saved preferences included) is the one the agent's
  // command line carries.
  a.preset_selection = route.model_selection;
  auto assembly = command::builder::resolve_launch_plan(
      a, choice, std::string(runner::harness_program_name(choice.harness)));
  launch_plan::LaunchPlan plan = std::move(assembly.plan);
  // What route planning settled and the assembly leaves open.
  if (!plan.model_selection) plan.model_selection = route.model_selection;
  if (!plan.route) plan.route = route.route;
  if (plan.allowed_models.empty()) plan.allowed_models = route.allowed_models;
  plan.provider_only = route.provider_only;
  plan.zdr = route.zdr;

  std::optional<std::filesystem::path> helper_bin;
  if (auto home = home_dir()) helper_bin = scanner_hook_migration::expose_scanner_aliases(*home);

  // The daemon first (its lease is held until the launch ends), then the reaper, whose
  // subreaper role must be in place before the agent starts.
  runner::DaemonReadiness daemon = runner::ensure_daemon_for_launch(a);
  auto tracker = runner::start_reap_listener();
  std::atomic<bool> interrupted{false};
  // Detached, transcribed, centralized and repeated launches run in a worker of the daemon;
  // the launch runner hands them over through this road.
  const bool centralized = runner::should_launch_via_daemon(a);
  runner::DaemonPort road;
  road.run_centralized = [](const args::Args& args, const launch_plan::LaunchPlan& p,
                            std::atomic<bool>& flag) {
    return runner::launch_via_daemon(args, p, flag);
  };
  runner::install_daemon_port(std::move(road));
  std::optional<runner::ConsoleCtrlHandler> ctrl;
  if (!centralized) ctrl.emplace(interrupted, a.verbose, true);
  runner::DirectLaunchInputs inputs;
  inputs.first_on_path = helper_bin;
  inputs.env_changes = env;
  for (auto& change : daemon.env) inputs.env_changes.push_back(std::move(change));
  inputs.loop = assembly.loop ? &*assembly.loop : nullptr;
  return runner::run_agent_session(a, plan, interrupted, std::move(tracker), std::move(inputs));
}

}  // namespace dorv::main
