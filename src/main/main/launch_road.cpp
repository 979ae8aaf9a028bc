#include "main/main/launch_road.hpp"
#include "main/main/checkout_step.hpp"

#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agents/command/builder.hpp"
#include "cli/cli/work_args.hpp"
#include "cli/launch_options/launch_options.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "core/main/home.hpp"
#include "core/path_norm.hpp"
#include "daemon/daemon_client/launch_port.hpp"
#include "daemon/reap_decisions/decisions.hpp"
#include "entry/hot_reload.hpp"
#include "entry/multicall/multicall.hpp"
#include "guards/large_file_guard/large_file_guard.hpp"
#include "guards/uv_hook_guard/uv_hook_guard.hpp"
#include "hooks/dorv_hooks_compile/tables.hpp"
#include "hooks/scanner_hook_migration/entries.hpp"
#include "hooks/scanner_hook_migration/startup.hpp"
#include "install/toolchain_shims/activate.hpp"
#include "main/main/backend.hpp"
#include "main/main/do_command.hpp"
#include "main/main/dry_run.hpp"
#include "main/main/gateway_service.hpp"
#include "main/main/hook_notices.hpp"
#include "main/main/launch_prep.hpp"
#include "main/main/pre_launch.hpp"
#include "main/main/prelaunch.hpp"
#include "main/main/rm_identity_step.hpp"
#include "main/main/soul_step.hpp"
#include "main/main/video_session.hpp"
#include "main/runner/launch_via_daemon.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "runner/platform/windows/trampoline.hpp"
#include "runner/runner/agent_session.hpp"
#include "runner/runner/ctrl_c_press.hpp"
#include "runner/runner/daemon_road.hpp"
#include "runner/runner/direct_pty.hpp"
#include "runner/runner/reaper.hpp"
#include "sessions/session_history/hook.hpp"
#include "sessions/session_registry/registry.hpp"
#include "settings/antigravity_cli/options.hpp"

using namespace dorv::hold_lines;

namespace dorv::main {

void run_pre_launch_guards(const args::Args& a) {
  if (a.command || a.fix_hooks || a.clean_worktrees) return;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  const auto root = path_norm::find_git_root(cwd);
  if (a.verbose) common::log::plain("large-file guard: scanning project");
  large_file_guard::scan_and_warn(root);
  if (a.verbose) common::log::plain("uv-run hook guard: scanning agent hooks");
  uv_hook_guard::run_uv_hook_guard(root, [&](std::string_view line) {
    if (a.verbose) hold_lines::eprint_or_hold(common::log::Level::plain, line);
  });
}

namespace {

std::function<std::optional<foreground_runtime::Json>(const launch_plan::LaunchPlan&)>
history_hook_entries(std::optional<std::filesystem::path> recovery_file) {
  // The recovery file reaches one SessionStart entry only: the first launch settings built.
  auto pending = std::make_shared<std::optional<std::filesystem::path>>(std::move(recovery_file));
  return [pending](const launch_plan::LaunchPlan& plan) {
    return session_history::hook::history_hooks_for_launch(plan, std::exchange(*pending, {}));
  };
}

// This launch's row in the session registry, from registration to the end of the launch.
struct RegistryRow {
  bool registered = false;
  explicit RegistryRow(bool written) : registered(written) {}
  RegistryRow(const RegistryRow&) = delete;
  RegistryRow& operator=(const RegistryRow&) = delete;
  ~RegistryRow() {
    if (registered) (void)session_registry::unregister_with_timeout(std::chrono::seconds(2));
  }
};

}  // namespace

int stop_launch(const launch_plan::LaunchStop& stop) {
  std::fputs(stop.text.c_str(), stderr);
  std::fflush(stderr);
  return stop.code;
}

int run_launch_road(args::Args& a, EnvChanges env) {
  // With DORV_USE_RUNTIME_CACHE the launch runs from this version's private copy instead.
  {
    auto argv = runner::raw_own_arguments();
    if (!argv.empty()) argv.erase(argv.begin());
    auto hop = platform::windows::trampoline::hop_to_runtime_cache(std::nullopt, argv);
    if (!hop)
      common::log::warning("runtime cache hop failed: {}", hop.error().message());
    else if (*hop)
      return **hop;  // the copy ran the launch
  }
  // Every launch's settings get dorv's hooks from these tables.
  foreground_runtime::HookTables hook_tables = dorv_hooks_compile::launch_hook_tables();
  if (auto code = prepare_do_launch(a)) return *code;
  const PrepareIo io = PrepareIo::current();
  auto prepared = prepare_launch(a, io);
  if (!prepared) return prepared.error();
  const LaunchChoice& choice = *prepared;
  hook_tables.history_hooks = history_hook_entries(choice.recovery_file);
  if (choice.harness() == launch_plan::HarnessKind::Antigravity)
    if (auto code = antigravity_launch_gate(a, choice)) return *code;
  if (auto code = prepare_video_session(a, env)) return *code;
  auto repairs = persist_fix_hooks_preference(a, choice);
  if (!repairs) return repairs.error();
  std::optional<std::string> agent_path;
  if (!a.dry_run) {
    // The Rust toolchain routed through wendl's shims when the settings ask for it; a failure
    // leaves PATH as it was.
    agent_path = toolchain_shims::activate_toolchain_shims();
    if (agent_path) env.emplace_back("PATH", *agent_path);
    // Legacy hook commands become the scanner's, one scanner entry per event stays.
    scanner_hook_migration::migrate_hooks_at_startup(true);
    run_launch_hook_checks(choice.harness() == launch_plan::HarnessKind::Codex, *repairs,
                           a.verbose);
  }
  if (auto code = pre_launch_step(a, choice, io)) return *code;
  prepare_computer_use(a, choice);
  run_pre_launch_guards(a);
  if (auto code = start_provider_bridge(a, choice, io)) return *code;
  if (auto code = compact_do_goal(a, choice, env)) return *code;
  auto assembly = resolve_backend(a, choice, io);
  if (!assembly) return assembly.error();
  attach_session_soul(a, assembly->plan);
  const launch_plan::LaunchPlan& plan = assembly->plan;
  if (a.dry_run) return explain_launch(a, plan, choice, hook_tables);
  // The machine-wide session registry: the instance cap before the rest of the launch (a refusal
  // ends the launch with 1), the row removed again on every way out without waiting long.
  auto registration = session_registry::register_current_session();
  if (!registration) return stop_launch(registration.error());
  const RegistryRow registry_row(*registration);
  print_startup_notices(a, choice, io.stderr_tty);

  std::optional<std::filesystem::path> helper_bin;
  const auto home = home_dir();
  if (home) helper_bin = scanner_hook_migration::expose_scanner_aliases(*home);
  // The command shims stand first on the agent's PATH (after the helper aliases), from the
  // installed file, not the moved-aside one the kernel names after the hot-reload unlock.
  EnvChanges rm_identity;
  {
    std::error_code cwd_ec;
    const auto cwd = std::filesystem::current_path(cwd_ec);
    rm_identity =
        ensure_rm_identity(cwd_ec ? std::nullopt : std::optional(path_norm::find_git_root(cwd)),
                           home, hot_reload::current_exe_path(),
                           agent_path ? *agent_path : common::env::get("PATH").value_or(""));
  }
  env.insert(env.end(), rm_identity.begin(), rm_identity.end());

  runner::DaemonPort daemon_port =
      runner::with_unavailable_fallbacks(daemon::daemon_client::launch_daemon_port());
  // Detached, transcribed, centralized and repeated launches run in a worker of the daemon;
  // the launch runner hands them over through this road.
  daemon_port.run_centralized = [](const launch_options::LaunchOptions& options,
                                   const launch_plan::LaunchPlan& p, std::atomic<bool>& flag,
                                   const std::vector<runner::EnvChange>& env_changes) {
    return runner::launch_via_daemon(options, p, flag, env_changes);
  };
  const auto gateway = codex_bridge_starter();
  const runner::LaunchServices services{daemon_port, hook_tables, &gateway};
  // The daemon first (its lease is held until the launch ends), then the reaper, whose
  // subreaper role must be in place before the agent starts.
  // What the user typed, as the launch road below the entry reads it.
  const auto options = launch_options::launch_options(a);
  auto ready = runner::ensure_daemon_for_launch(options, services.daemon);
  if (!ready) return stop_launch(ready.error());
  runner::DaemonReadiness& daemon = *ready;
  std::atomic<bool> interrupted{false};
  // Presence in the checkout (the claim for fix, do and grind) lasts until the launch returns.
  auto checkout = claim_checkout_for_launch(a, daemon.needed, interrupted, services.daemon);
  if (!checkout) return checkout.error();
  auto tracker = runner::start_reap_listener();
  if (tracker)
    tracker->decision_event = [](const reap_log::ReapDecision& d) {
      daemon::reap_decisions::log_decision_event(d);
    };
  const bool centralized = runner::should_launch_via_daemon(options);
  std::optional<runner::ConsoleCtrlHandler> ctrl;
  if (!centralized) ctrl.emplace(interrupted, a.verbose, true);
  runner::DirectLaunchInputs inputs;
  inputs.first_on_path = helper_bin;
  inputs.env_changes = env;
  for (auto& change : daemon.env) inputs.env_changes.push_back(std::move(change));
  for (auto& change : checkout->env) inputs.env_changes.push_back(std::move(change));
  // A `loop` run keeps its folder also without markers (--no-done): the record then carries only
  // the repository root and the task.
  std::optional<command::loop_task::LoopRecord> loop = assembly->loop;
  if (!loop && a.command && a.command->id == cli::CommandId::Loop)
    if (const auto* l = std::any_cast<cli::LoopArgs>(&a.command->record)) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      loop.emplace();
      loop->root = path_norm::find_git_root(ec ? std::filesystem::path(".") : cwd);
      loop->task = l->task.value_or("");
    }
  inputs.loop = loop ? &*loop : nullptr;
  return runner::run_agent_session(services, options, plan, interrupted, std::move(tracker),
                                   std::move(inputs));
}

}  // namespace dorv::main
