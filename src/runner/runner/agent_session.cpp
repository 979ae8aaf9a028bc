/*
 * Takes an agent launch from its daemon preparation to its exit code. run_agent_session is the
 * main path: it registers watch folders, clears leftovers of killed launches, opens the launch
 * record, runs the agent through run_backend, closes the record and lets finish_after_run clean
 * up. ensure_daemon_for_launch is a separate step whose lease and environment entries go back to
 * its caller. The reap tracker belongs to run_agent_session, is lent to the run as a pointer and
 * is destroyed as the last cleanup stage. Most daemon, record and settings failures are reported
 * or ignored without stopping the launch.
 */
#include "runner/runner/agent_session.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "agents/antigravity_launch.hpp"
#include "agents/command/builder.hpp"
#include "agents/command/loop_task.hpp"
#include "agents/scanner_hook_migration/trust.hpp"
#include "cli/cli/commands.hpp"
#include "cli/cli/work_args.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/orphan_reaper/exit_scan.hpp"
#include "core/path_norm.hpp"
#include "core/state_paths.hpp"
#include "entry/ctrlc_forensics.hpp"
#include "runner/platform/windows/subprocess.hpp"
#include "runner/runner/board_presence.hpp"
#include "runner/runner/direct_pty.hpp"
#include "runner/runner/launch_record.hpp"
#include "runner/runner/loop_restart.hpp"
#include "runner/runner/reaper.hpp"
#include "runner/runner/subprocess_launch.hpp"
#include "runner/session/pty_pump.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::runner {
namespace fs = std::filesystem;
using cli::CommandId;

namespace {

bool is(const launch_options::LaunchOptions& a, CommandId id) {
  return a.command && a.command->id == id;
}

void verbose_line(bool verbose, std::string_view text) {
  if (verbose) session::trace_line(text);
}

// A state folder given in the options wins over the default one. A failure to resolve the default
// is reduced to no value, and the callers then skip the daemon steps that need the folder.
std::optional<fs::path> resolve_state(const launch_options::LaunchOptions& a) {
  if (a.daemon_state_dir) return *a.daemon_state_dir;
  auto s = state_paths::state_dir();
  if (!s) return std::nullopt;
  return *s;
}

std::string path_text(const fs::path& p) {
  return common::utf8::lossy(p.string());
}

}  // namespace

// Best effort: outside a repository or without a readable current folder nothing is sent, and a
// daemon failure shows up only in the verbose trace.
void record_repo_visit(const fs::path& state, bool verbose, const DaemonPort& daemon) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return;
  const fs::path root = path_norm::find_git_root(cwd);
  // symlink_status looks at the entry itself, so a `.git` folder, the `.git` file of a linked
  // worktree and even a dangling link all count as a repository.
  if (!fs::exists(fs::symlink_status(root / ".git", ec))) return;
  if (auto r = daemon.record_repo_visit(state, path_text(root), path_text(cwd)); !r)
    verbose_line(verbose, fmt::format("repo_visit: {}", r.error().message()));
}

common::Result<DaemonReadiness, launch_plan::LaunchStop> ensure_daemon_for_launch(
    const launch_options::LaunchOptions& a, const DaemonPort& daemon) {
  DaemonReadiness out;
  const bool daemon_command =
      is(a, CommandId::Fix) || is(a, CommandId::Do) || is(a, CommandId::Grind);
  // A launch without a command goes on to the daemon, as do Fix, Do, Grind and whatever
  // should_launch_via_daemon accepts. Other commands skip it, and no_daemon or dry_run skips it
  // for all of them. The skipped result carries no lease and no environment entry.
  if ((a.command && !should_launch_via_daemon(a) && !daemon_command) || a.no_daemon || a.dry_run) {
    verbose_line(a.verbose, "daemon: skipped");
    return out;
  }
  out.needed = true;
  // Every child of the launch inherits the permission through its environment block; this
  // process's own daemon client is told directly (its environment is never changed here).
  out.env.emplace_back("DORV_ALLOW_DAEMON_SPAWN", "1");
  daemon.allow_daemon_spawn();
  verbose_line(a.verbose, "daemon: ensure running");
  fs::path state;
  if (a.daemon_state_dir) {
    state = *a.daemon_state_dir;
  } else if (auto s = state_paths::state_dir()) {
    state = *s;
  } else {
    common::log::note("cannot resolve state dir: {}", s.error().message());
    // From here on an early return still has `needed` set and the spawn permission in `env`; only
    // the lease is missing.
    return out;
  }
  if (auto r = daemon.ensure_running(state); !r) {
    // A newer daemon is the one failure that stops the launch, with exit code 1. Any other failure
    // is noted, and the launch continues without a lease.
    if (r.error().newer_daemon) {
      // The whole line in yellow, reset before its line end, as the entry prints it.
      std::string line = common::log::format_line(common::log::Level::error, r.error().message);
      line.insert(line.size() - 1, "\x1b[0m");
      return std::unexpected(launch_plan::LaunchStop{1, "\x1b[33m" + line});
    }
    common::log::note("daemon unavailable: {}", r.error().message);
    verbose_line(a.verbose, fmt::format("daemon: unavailable: {}", r.error().message));
    return out;
  }
  // The lease moves into the result, so it lasts as long as the caller keeps that. Failing to get
  // one is only a note, and the visit is still recorded.
  if (auto lease = daemon.acquire_foreground_lease(state)) {
    out.lease = std::move(*lease);
  } else {
    common::log::note("foreground lease unavailable: {}", lease.error().message());
  }
  record_repo_visit(state, a.verbose, daemon);
  return out;
}

cpu_banner::CpuBannerConfig cpu_banner_settings(const launch_options::LaunchOptions& a,
                                                const launch_plan::LaunchPlan& plan) {
  cpu_banner::BannerSwitches s;
  s.no_cpu_banner = a.no_cpu_banner;
  s.dry_run = a.dry_run;
  s.detach = a.detach;
  s.detachable = a.detachable;
  s.runner_disabled = plan.repeat_schedule.has_value();
  // The settings are read only if no option has already turned the banner off. A failed read is
  // not reported and leaves the switches at their defaults. A plan with a repeat schedule counts
  // as off too.
  const bool off = s.no_cpu_banner || s.dry_run || s.detach || s.detachable || s.runner_disabled;
  if (!off) {
    if (auto read = settings::foreground_cpu_banner()) {
      s.settings_enabled = read->enabled;
      s.heartbeat_secs = read->heartbeat_secs;
    }
  }
  auto c = cpu_banner::cpu_banner_config(s, static_cast<std::uint32_t>(::getpid()));
  if (!c.enabled) {
    // The "off" record: nothing of this launch leaks into it.
    c.cores = 1;
    c.refresh_interval_secs = 30;
    c.root_pid = 0;
  }
  return c;
}

// Toasts follow the banner: with it disabled the default flags are returned and the settings are
// not read. Unreadable settings turn both flags on. The status line also needs toasts, so toasts
// off with claude_statusline on gives false for both.
ToastFlags foreground_toast_flags(const cpu_banner::CpuBannerConfig& banner) {
  if (!banner.enabled) return {};
  auto read = settings::foreground_toasts_enabled();
  if (!read) return {true, true};
  return {read->toasts_enabled, read->toasts_enabled && read->claude_statusline};
}

// For `/src/app` this lists `/src/app/.claude/worktrees`, `/src/app/.extern-repos`, then
// `/src/app-extern` if that folder exists, and last `/src` for sibling clones. The first two are
// listed without checking that they exist. Each entry carries the repository's own path as its
// third value.
std::vector<GcWatchRoot> gc_watch_roots_for(const fs::path& repo_root) {
  std::vector<GcWatchRoot> out;
  const std::string repo = path_text(repo_root);
  out.push_back({"worktree", path_text(repo_root / ".claude" / "worktrees"), repo});
  out.push_back({"extern-repo", path_text(repo_root / ".extern-repos"), repo});
  if (repo_root.has_parent_path() && repo_root.has_filename()) {
    std::error_code ec;
    const fs::path sibling = repo_root.parent_path() / (repo_root.filename().string() + "-extern");
    if (fs::is_directory(sibling, ec)) out.push_back({"extern-repo", path_text(sibling), repo});
  }
  // The filesystem root has no relative part and is its own parent, so for `/` no sibling entry is
  // added.
  if (repo_root.has_relative_path() && repo_root.parent_path() != repo_root)
    out.push_back({"sibling-clone", path_text(repo_root.parent_path()), repo});
  return out;
}

std::vector<GcWatchRoot> gc_watch_roots() {
  // The main checkout's root, also from inside a linked worktree.
  auto r = platform::windows::subprocess::run_captured_with_timeout(
      {"git", "rev-parse", "--path-format=absolute", "--git-common-dir"}, std::chrono::seconds(5));
  // A missing git, a folder outside any repository or a call that fails within its five-second
  // limit gives an empty list, and the caller then registers nothing.
  if (!r || r->exit_code != 0) return {};
  std::string dir(common::utf8::trim_white_space(r->output));
  // The answer has to be exactly one path, so empty or multi-line output is refused rather than
  // guessed at.
  if (dir.empty() || dir.find('\n') != std::string::npos) return {};
  fs::path common_dir(dir);
  // `/src/app/.git` gives `/src/app`, while a bare repository such as `/src/app.git` is itself
  // taken as the root.
  const fs::path root = common_dir.filename() == ".git" ? common_dir.parent_path() : common_dir;
  return gc_watch_roots_for(root);
}

// The local file is looked for first, so it is the one named when both exist. A lookup error
// counts as the file being absent.
std::optional<fs::path> find_workspace_settings_file(const fs::path& workspace) {
  std::error_code ec;
  for (const char* name : {"settings.local.json", "settings.json"}) {
    const fs::path p = workspace / ".claude" / name;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

// Three answers: true, false, or no value when the config path or the trust state cannot be
// determined. Callers must keep the last apart from false, or they would warn on mere uncertainty.
std::optional<bool> claude_trusts(const fs::path& workspace) {
  auto config = scanner_hook_migration::claude_global_config_path();
  if (!config) return std::nullopt;
  switch (scanner_hook_migration::claude_project_trust(*config, workspace)) {
    case scanner_hook_migration::Trust::trusted:
      return true;
    case scanner_hook_migration::Trust::not_trusted:
      return false;
    case scanner_hook_migration::Trust::unknown:
      break;
  }
  return std::nullopt;
}

void warn_untrusted_workspace(launch_plan::HarnessKind backend,
                              const std::optional<std::string>& cwd, std::uint32_t iterations) {
  // A single iteration or another backend gets no warning, and the folder and config lookups below
  // are then not made.
  if (backend != launch_plan::HarnessKind::Claude || iterations < 2) return;
  fs::path workspace;
  if (cwd) {
    workspace = *cwd;
  } else {
    std::error_code ec;
    workspace = fs::current_path(ec);
    if (ec) return;
  }
  const auto settings = find_workspace_settings_file(workspace);
  // Without a settings file in the workspace there is nothing for the agent to ignore, so trust is
  // not even looked up.
  if (!settings) return;
  // Only a definite false goes on to the warning; trusted and unknown both return silently.
  if (claude_trusts(workspace) != std::optional<bool>(false)) return;
  common::log::note("claude does not have this workspace trusted, so it will ignore");
  common::log::plain("      {} for all {} iterations of this run.", settings->string(), iterations);
  common::log::plain("      Run `claude` here once and accept the trust prompt to fix it.");
}

std::vector<EnvChange> centralized_env_changes(const DirectLaunchInputs& inputs) {
  std::vector<EnvChange> out = inputs.env_changes;
  if (!inputs.first_on_path) return out;
  // The helper folder goes first on the PATH the changes leave, as a direct run puts it.
  std::optional<std::string> path = common::env::get("PATH");
  // The loop runs to the end, so the last PATH among the changes wins over earlier ones and over
  // this process's own. With `/usr/bin` in the environment, a change to `/opt/bin` and the helper
  // folder `/h`, the result is `/h:/opt/bin`.
  for (const auto& [name, value] : out)
    if (name == "PATH") path = value;
  std::string value = inputs.first_on_path->string();
  // An empty PATH is not joined on, because a trailing colon would make the current folder part of
  // the search.
  if (path && !path->empty()) value += ":" + *path;
  // Appended after any earlier PATH entry, which stays in the list, so the changes have to be
  // applied in order for this one to take effect.
  out.emplace_back("PATH", std::move(value));
  return out;
}

namespace {

// The run itself: through the daemon for a centralized launch, else here, with the agent on the
// board while it runs.
std::int32_t run_backend(const LaunchServices& services, const launch_options::LaunchOptions& a,
                         const launch_plan::LaunchPlan& plan, std::atomic<bool>& interrupted,
                         ReapListenerHandle* tracker, DirectLaunchInputs& inputs,
                         bool centralized) {
  const DaemonPort& daemon = services.daemon;
  // A centralized launch returns here, before the banner, the board registration and the overlay,
  // which are set up only for a run in this process.
  if (centralized)
    return daemon.run_centralized(a, plan, interrupted, centralized_env_changes(inputs));
  const auto banner = cpu_banner_settings(a, plan);
  const auto toasts = foreground_toast_flags(banner);
  BoardRegistration board;
  if (!a.no_daemon && !a.dry_run) {
    // The board's environment entries have to join inputs.env_changes before the DirectRun below
    // is built from them. `board` itself stays in this scope so that its presence lasts until the
    // run returns.
    board = child_env_and_board(a.daemon_state_dir, plan, daemon);
    for (auto& change : board.env) inputs.env_changes.push_back(std::move(change));
  }
  // An Antigravity session gets its overlay folder (MCP servers, rules, skills, hooks, soul),
  // which lives as long as the run.
  std::optional<launch_plan::LaunchPlan> overlaid;
  std::shared_ptr<antigravity_cli::mcp::AntigravityOverlay> overlay;
  if (plan.antigravity_overlay && !a.dry_run) {
    auto launch = antigravity_launch::prepare_antigravity_launch(plan);
    if (!launch) {
      common::log::plain("failed to prepare Antigravity overlay: {}", launch.error().message());
      // Without its overlay the agent is not started at all; the launch ends with code 1, which
      // the caller records like any other exit code.
      return 1;
    }
    if (launch->overlay) {
      // The plan is const, so a copy takes the new command and everything else stays as planned.
      // The overlay moves to the variable outside this block, which keeps it alive until the run
      // is over.
      overlaid = plan;
      overlaid->command = std::move(launch->command);
      overlay = std::move(launch->overlay);
    }
  }
  DirectRun run{overlaid ? *overlaid : plan,
                services.hook_tables,
                a.verbose,
                interrupted,
                inputs.first_on_path,
                inputs.env_changes,
                tracker,
                banner,
                toasts.toasts,
                toasts.statusline,
                inputs.loop};
  run.gateway = services.gateway;
  // A print run whose events are rendered goes through the direct run's renderer; any other
  // subprocess plan runs as a plain child.
  const bool rendered = plan.prompt_summary || plan.stream_json_progress;
  const std::int32_t code = plan.launch_mode == launch_plan::LaunchMode::Pty || rendered
                                ? run_direct_pty(run)
                                : run_subprocess_launch(run);
  board.presence.reset();  // released right after the run
  return code;
}

// The workspace note and the soul notice before the agent starts.
void print_run_notices(const launch_options::LaunchOptions& a,
                       const launch_plan::LaunchPlan& plan) {
  if (a.dry_run) return;
  warn_untrusted_workspace(plan.backend, plan.cwd, plan.iterations);
  // Colour needs both a terminal on standard error and no NO_COLOR in the environment. If the plan
  // has no coloured notice, the plain one is used even then.
  const bool colour = !common::env::get("NO_COLOR") && ::isatty(STDERR_FILENO);
  const auto& notice =
      colour && plan.soul_notice_colored ? plan.soul_notice_colored : plan.soul_notice;
  if (notice) std::fprintf(stderr, "%s\n", notice->c_str());
}

// The launch record's start; a record that cannot be written is a warning.
std::optional<LaunchRecordHandle> start_launch_record(const launch_plan::LaunchPlan& plan,
                                                      bool centralized,
                                                      const DirectLaunchInputs& inputs) {
  auto sd = state_paths::state_dir();
  // Without a state folder there is no record and no message about it. The launch goes on either
  // way, and the caller must cope with an empty handle.
  if (!sd) return std::nullopt;
  auto r = begin_launch_record(*sd, plan, centralized ? "centralized" : "direct",
                               inputs.metered_warning);
  if (r) return std::move(*r);
  common::log::warning("failed to record launch start: {}", r.error().message());
  return std::nullopt;
}

// The finish after the run, each stage timed: what the agent left running is swept and reported,
// the daemon is asked to reap, the tracker goes; then the timing summary line.
void finish_after_run(const DaemonPort& daemon, const launch_options::LaunchOptions& a,
                      const std::optional<fs::path>& state,
                      std::unique_ptr<ReapListenerHandle>& tracker) {
  const bool verbose = a.verbose;
  const bool timing = exit_timing_enabled(verbose);
  std::vector<std::pair<std::string, std::uint64_t>> stages;
  // Runs the stage at once and keeps its name and duration for the summary, so the order of the
  // calls below is both the order of work and the order of the report.
  auto exit_stage = [&](std::string_view name, auto&& body) {
    const auto t0 = stage_begin(timing, true, name);
    body();
    stages.emplace_back(std::string(name), stage_end(timing, true, name, t0));
  };
  // A detached or detachable launch may have processes meant to outlive this one, so it skips
  // every sweep and report and only drops the tracker.
  if (!a.detach && !a.detachable) {
    if (tracker && !a.keep_orphans)
      exit_stage("sweep_abandoned_at_exit", [&] {
        if (auto n = sweep_abandoned_at_exit(*tracker); n != 0)
          verbose_line(verbose,
                       fmt::format("reaper: re-planned {} abandoned tool-shell exit(s)", n));
      });
    // Collects the candidates the exit scan has looked at, so that the job pass below can leave
    // them out instead of judging them a second time.
    std::set<std::uint32_t> decided;
    exit_stage("scan_and_report", [&] {
      const auto out =
          orphan_reaper::scan_orphans_on_exit(static_cast<std::uint32_t>(::getpid()),
                                              {a.keep_orphans, a.quiet_orphans, a.explain_orphans});
      decided.insert(out.candidate_pids.begin(), out.candidate_pids.end());
      if (out.found != 0)
        verbose_line(verbose,
                     fmt::format("orphan reaper: found={} reaped={}", out.found, out.reaped));
    });
    if (tracker) {
      // What the originator scan did not judge (a process that dropped the launch's marker) is
      // still below this process; the job pass decides it once.
      if (!a.keep_orphans)
        exit_stage("reap_job_members_at_exit", [&] {
          if (auto n = reap_job_members_at_exit(*tracker, decided); n != 0)
            verbose_line(verbose, fmt::format("reaper: {} job member(s) killed at exit", n));
        });
      // The report is taken after the sweeps and the job pass, so it can include what they did.
      // With quiet_orphans its lines go to the trace instead of the console.
      exit_stage("finish_and_report", [&] {
        for (const auto& line : take_reaper_report(*tracker, verbose)) {
          if (a.quiet_orphans)
            session::trace_line(line);
          else
            common::log::plain("{}", line);
        }
      });
    }
    // keep_orphans also holds back this request, since the daemon would otherwise be asked to reap
    // what the user wants kept. Its result is ignored because nothing here depends on it.
    if (!a.keep_orphans && state)
      exit_stage("request_orphan_reap", [&] { (void)daemon.request_orphan_reap(*state); });
  }
  // Runs for detached launches as well, and comes last because the stages above still use the
  // tracker.
  exit_stage("tracker_drop", [&] { tracker.reset(); });
  if (timing && !stages.empty()) {
    std::uint64_t total = 0;
    std::string parts;
    for (const auto& [name, ms] : stages) {
      // The total is the sum of the stages, not the time elapsed: 10 ms for scan_and_report and 2
      // ms for tracker_drop print as `total=12ms scan_and_report=10ms tracker_drop=2ms`.
      total += ms;
      parts += (parts.empty() ? "" : " ") + fmt::format("{}={}ms", name, ms);
    }
    session::trace_line(fmt::format("exit timing: total={}ms {}", total, parts));
  }
}

}  // namespace

std::int32_t run_agent_session(const LaunchServices& services,
                               const launch_options::LaunchOptions& a,
                               const launch_plan::LaunchPlan& plan, std::atomic<bool>& interrupted,
                               std::unique_ptr<ReapListenerHandle> tracker,
                               DirectLaunchInputs inputs) {
  const DaemonPort& daemon = services.daemon;
  const bool verbose = a.verbose;
  // A subprocess run would register the console drop target here: it is Windows-only.
  verbose_line(verbose, "dnd: subprocess drop target skipped");
  verbose_line(verbose, "gc watch roots: registering with daemon");
  const std::optional<fs::path> state = resolve_state(a);
  if (state) {
    const auto roots = gc_watch_roots();
    // Registration is an extra, so its result is dropped and a refusal does not hold up the
    // launch.
    if (!roots.empty()) (void)daemon.register_gc_watch_roots(*state, roots);
  }
  // The loop's markers and folder are the run's (its loop state clears and opens them).
  const bool loop = is(a, CommandId::Loop);
  const bool centralized = should_launch_via_daemon(a);
  verbose_line(verbose, centralized ? "launch: centralized daemon" : "launch: direct runner");
  // A launch killed before its finish left its agent's children running: they end here, before
  // this launch's own record joins the folder.
  if (!a.dry_run)
    if (auto sd = state_paths::state_dir())
      if (auto n = reap_killed_launch_leftovers(*sd, a.quiet_orphans); n != 0)
        verbose_line(verbose, fmt::format("orphan reaper: reaped={} left by killed launches", n));
  // Opened before the agent starts and closed only after it returns, so a launch killed in between
  // leaves a record without a finish.
  std::optional<LaunchRecordHandle> record = start_launch_record(plan, centralized, inputs);
  print_run_notices(a, plan);
  const bool timing = exit_timing_enabled(verbose);
  auto begun = stage_begin(timing, false, "backend_run");
  // The tracker is only lent here, as finish_after_run still needs it. `inputs` goes by reference,
  // and a direct run may add the board's environment entries to it.
  std::int32_t code =
      run_backend(services, a, plan, interrupted, tracker.get(), inputs, centralized);
  stage_end(timing, false, "backend_run", begun);
  if (record) {
    begun = stage_begin(timing, false, "launch_log_finish");
    // Written before the cleanup, so the record holds the agent's own exit code and does not wait
    // for the sweeps.
    finish_launch_record(*record, code);
    stage_end(timing, false, "launch_log_finish", begun);
  }
  // No drop target is held on this platform.
  begun = stage_begin(timing, false, "dnd_guard_drop");
  stage_end(timing, false, "dnd_guard_drop", begun);
  finish_after_run(daemon, a, state, tracker);
  verbose_line(verbose, fmt::format("exit: code {}", code));
  // Uses the run's own code too, since the restart offer that may replace it comes afterwards.
  record_ctrl_c_event(centralized ? ctrlc_forensics::CtrlCLaunchKind::Centralized
                                  : ctrlc_forensics::CtrlCLaunchKind::Direct,
                      code);
  // The loop restart offer.
  if (loop && !interrupted.load() && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO) &&
      !a.dry_run)
    code = offer_loop_restart(code, plan.loop_markers, raw_own_arguments());
  // For a loop that was offered a restart this is the code the offer returned; the record, the
  // trace and the Ctrl-C event keep the earlier one.
  return code;
}

}  // namespace dorv::runner
