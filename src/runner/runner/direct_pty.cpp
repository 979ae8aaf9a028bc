/*
 * Runs an agent as a child process and turns the way it ended into an exit code. run_direct_pty
 * prepares the launch once, then loops: each round builds its arguments, runs a rendered step or a
 * pseudo-terminal step, and lets judge_iteration say whether that round decides the run. LoopRun
 * carries the verification feedback and the loop folder's records from round to round. The
 * pseudo-terminal step and run_pty_child both hand their started child to run_started_pty, which
 * pumps it and restores the terminal. The shared `interrupted` flag is checked before each round
 * and during the pauses, and ends the run with 130.
 */
#include "runner/runner/direct_pty.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agents/foreground_runtime/launch.hpp"
#include "agents/foreground_runtime/prepare.hpp"
#include "agents/soul/env_names.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/write_all.hpp"
#include "core/state_paths.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "runner/loop_files/loop_folder.hpp"
#include "runner/runner/child_env.hpp"
#include "runner/runner/launch_record.hpp"
#include "runner/runner/launch_status.hpp"
#include "runner/runner/loop_outcome.hpp"
#include "runner/runner/loop_restart.hpp"
#include "runner/runner/print_run.hpp"
#include "runner/runner/reaper.hpp"
#include "runner/runner/terminal_checks.hpp"
#include "runner/runner/wedge_watchdog.hpp"
#include "runner/session/ctrl_c_recorder.hpp"
#include "runner/session/terminal_state.hpp"
#include "settings/harness_install/temp_home.hpp"
#include "settings/low_space_mode/low_space_mode.hpp"
#include "ui/graphics/header.hpp"

using namespace dorv::hold_lines;
using namespace dorv::loop_files;

namespace dorv::runner {

// Does nothing unless the recorder is armed, and skips the record when there is no state
// directory; the exit code of the run is unaffected either way.
void record_ctrl_c_event(ctrlc_forensics::CtrlCLaunchKind kind, std::int32_t exit_code) {
  if (!session::ctrl_c_recorder_armed()) return;
  if (auto state = state_paths::state_dir()) session::write_ctrl_c_event(*state, kind, exit_code);
}

// The shell's rule is 128 plus the signal number, so -15 gives 128 + 15 = 143. A signal not listed
// here keeps its negative value.
std::int32_t map_pty_exit_code(std::int32_t code) {
  switch (code) {
    case -15:
      return 143;
    case -9:
      return 137;
    case -2:
      return 130;
    default:
      return code;
  }
}

// Creates and starts the child itself, then leaves the session to run_started_pty. An empty
// command, a failed create and a failed start each return 1 before the user's terminal is touched
// and before a Ctrl+C record is written.
std::int32_t run_pty_child(const PtyChildRun& run, std::atomic<bool>& interrupted,
                           session::PtyPumpOptions options) {
  if (run.argv.empty()) {
    common::log::plain("failed to create pty: command cannot be empty");
    return 1;
  }
  // An unknown console size starts the child at 24 rows and 200 columns.
  const auto size = (options.console_size ? options.console_size : session::query_console_size)();
  // The size pair is rows first, then columns, the reverse of the field order in TerminalSize.
  const std::uint16_t rows = size ? size->first : 24;
  const std::uint16_t cols = size ? size->second : 200;
  if (run.verbose)
    session::trace_line(
        fmt::format("pty: terminal size rows={} cols={} pty_rows={}", rows, cols, rows));
  auto created = ravelproc::NativePtyProcess::create(run.argv, run.cwd, run.env, rows, cols);
  if (!created) {
    common::log::plain("failed to create pty: {}", created.error().message());
    if (run.verbose)
      session::trace_line(fmt::format("pty: create failed: {}", created.error().message()));
    return 1;
  }
  auto& pty = **created;
  pty.set_state_flag(false);
  if (auto started = pty.start(); !started) {
    common::log::plain("failed to execute {}: {}", run.argv.front(), started.error().message());
    if (run.verbose)
      session::trace_line(fmt::format("pty: start failed: {}", started.error().message()));
    return 1;
  }
  if (run.verbose) session::trace_line("pty: started");

  // run.antigravity can only switch the option on; a caller that already set it in `options` keeps
  // it.
  const std::int32_t code = run_started_pty(pty, interrupted, run.verbose, [&] {
    options.antigravity = options.antigravity || run.antigravity;
    return std::move(options);
  }());
  record_ctrl_c_event(ctrlc_forensics::CtrlCLaunchKind::Direct, code);
  return code;
}

// Expects a child that is already started. The guard is optional: without one there is no
// restoring to do and voice stays off, but the child is still pumped and its code still mapped.
std::int32_t run_started_pty(ravelproc::NativePtyProcess& pty, std::atomic<bool>& interrupted,
                             bool verbose, session::PtyPumpOptions options) {
  std::optional<session::TerminalRestoreGuard> guard = session::create_child_terminal_tracker();
  // The pump gets the same state object that is restored after it returns, so both sides work on
  // one record of the child's terminal.
  if (guard) options.child_terminal = guard->state;
  // A real terminal on our standard output answers the child's queries itself.
  if (!options.responder && !::isatty(STDOUT_FILENO))
    options.responder = terminal_queries::TerminalQueryResponder{};
  // The hooks hold a plain pointer to the voice controller, so `voice` has to stay alive in this
  // scope until the pump has returned.
  session::InteractiveHooks hooks;
  // Push-to-talk listens only to a keyboard.
  std::unique_ptr<voice::VoiceController> voice;
  if (guard) voice = voice::VoiceController::from_env();
  if (voice && voice->enabled()) hooks.voice = voice.get();
  const std::int32_t raw =
      session::run_pty_pump(pty, interrupted, hooks, nullptr, verbose, std::move(options));
  // Runs before the code is mapped and traced, so the trace line below is issued after the
  // terminal has been given back.
  if (guard) {
    session::restore_child_terminal(*guard->state);
    session::restore_terminal_on_exit(*guard);
  }
  const std::int32_t code = map_pty_exit_code(raw);
  if (verbose) session::trace_line(fmt::format("pty: exited code {}", code));
  return code;
}

// The switch has no default, which lets the compiler warn about a new kind left out here. The
// return after it only serves a value outside the enumeration.
std::string_view harness_program_name(launch_plan::HarnessKind kind) {
  using K = launch_plan::HarnessKind;
  switch (kind) {
    case K::Claude:
      return "claude";
    case K::Codex:
      return "codex";
    case K::DeepSeek:
      return "dsh";
    case K::OpenCode:
      return "opencode";
    case K::Antigravity:
      return "agy";
  }
  return "claude";
}

// Picks the largest unit that divides the interval exactly: 7200 gives "2h", 5400 is not a whole
// number of hours and gives "90m", 90 gives "90s". Zero is divisible by everything, so it is
// tested apart and gives "0s".
std::string loop_interval_text(std::uint64_t secs) {
  if (secs != 0 && secs % 3600 == 0) return fmt::format("{}h", secs / 3600);
  if (secs % 60 != 0 || secs == 0) return fmt::format("{}s", secs);
  return fmt::format("{}m", secs / 60);
}

// `finished` counts the rounds already run. After round 3 of 3 there is nothing to wait for and
// the answer is false at once, as it is when the plan has no interval.
bool pause_between_iterations(const launch_plan::LaunchPlan& plan, std::uint32_t finished,
                              std::atomic<bool>& interrupted) {
  if (finished >= plan.iterations || !plan.loop_interval_secs) return false;
  hold_lines::eprint_or_hold(
      common::log::Level::plain,
      fmt::format("waiting {} before iteration {}/{} (Ctrl+C stops the loop)",
                  loop_interval_text(*plan.loop_interval_secs), finished + 1, plan.iterations));
  // The steady clock keeps the wait at its length when the wall clock is changed meanwhile.
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(*plan.loop_interval_secs);
  while (std::chrono::steady_clock::now() < end) {
    if (interrupted.load()) return true;
    // Sleeps in slices of at most 250 ms so that Ctrl+C is noticed soon even in an interval of
    // hours; the last slice is cut to the time left. With 600 ms to wait the slices are about 250,
    // 250 and 100 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(250), end - std::chrono::steady_clock::now()));
  }
  // Catches an interrupt raised during the last slice, after which the loop condition ends the
  // wait without another check.
  return interrupted.load();
}

namespace {

// The loop state of one launch: the markers cleared before the first iteration, the loop folder
// of a `loop` run, the verification feedback carried into later prompts.
struct LoopRun {
  // Keeps references and pointers to the plan, the loop record and the interrupt flag, so all
  // three must outlive this object.
  LoopRun(const launch_plan::LaunchPlan& plan, const command::loop_task::LoopRecord* loop,
          std::atomic<bool>& interrupted)
      : plan(plan), loop(loop) {
    settle.verifier.loop = loop;
    settle.interrupted = &interrupted;
    settle.feedback = &feedback;
    // Markers left by an earlier run must be gone before the first round, or they could be taken
    // for this run's result.
    if (plan.loop_markers)
      command::loop_task::clear_markers(plan.loop_markers->done_path,
                                        plan.loop_markers->blocked_path);
    // Only a loop record with a folder opens artifacts. In other runs begin, end and close do
    // nothing, so callers need not ask which kind of run it is.
    if (loop && !loop->root.empty()) {
      ensure_loop_gitignore(loop->root);
      if (!loop->task.empty()) (void)write_loop_task_file(loop->root, loop->task);
      artifacts = open_loop_artifacts(loop->root, plan.iterations);
    }
  }
  void begin(std::uint32_t n) {
    if (artifacts) begin_loop_iteration(*artifacts, n);
  }
  // Built anew for each round because the feedback may have changed since the last one.
  std::vector<std::string> args() const {
    return runner_loop_verification::iteration_args(plan, loop, feedback);
  }
  // Every round that was begun is also ended, including one whose child could not be started;
  // those failures pass code 1 and the error text.
  void end(std::uint32_t n, std::int32_t rc, std::optional<std::string> error = std::nullopt) {
    if (artifacts) end_loop_iteration(*artifacts, n, rc, std::move(error));
  }
  // Takes the final code of the whole run, not that of a single round, and derives the label and
  // error text from it.
  void close(std::int32_t code) {
    if (!artifacts) return;
    auto [label, error] = loop_outcome_for_exit_code(code);
    close_loop_artifacts(*artifacts, label, error);
  }

  const launch_plan::LaunchPlan& plan;
  const command::loop_task::LoopRecord* loop;
  // `settle` points at this member, so a copied or moved LoopRun would still refer to the feedback
  // of the old object.
  runner_loop_verification::VerificationFeedback feedback;
  SettleContext settle;
  std::optional<LoopArtifacts> artifacts;
};

}  // namespace

// For display only: words are joined without quoting, so the result cannot be split back into
// arguments. "/usr/bin/claude", "-p", "hi" becomes "claude -p hi".
std::string command_display_line(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (i == 0) {
      const auto sep = w.find_last_of("\\/");
      if (sep != std::string_view::npos) w.remove_prefix(sep + 1);
    }
    if (i) out += ' ';
    out += w;
  }
  return out;
}

// Built in layers where the later one wins: this process's environment with the child settings,
// the launch's changes, the PATH folder, then the soul variables.
std::vector<std::pair<std::string, std::string>> direct_run_env(const DirectRun& run) {
  const auto& plan = run.plan;
  EnvList base;
  for (auto& [k, v] : common::env::snapshot()) base.emplace_back(k, v);
  foreground_runtime::EnvList env;
  for (auto& pair : build_child_shell_env_from(std::move(base), plan.harness_in_effect(),
                                               common::home_dir(), plan.unsafe_mode))
    env.push_back(std::move(pair));
  for (const auto& [name, value] : run.env_changes) {
    if (value)
      foreground_runtime::push_env_var(env, name, *value);
    else
      foreground_runtime::remove_env_var(env, name);
  }
  // PATH is looked up after the changes above, so a PATH set or removed by the launch is what gets
  // extended. "/opt/h" before "/usr/bin" gives "/opt/h:/usr/bin". With no PATH, or an empty one,
  // the colon is left out, since an empty entry would mean the current directory.
  if (run.first_on_path) {
    const auto* path = foreground_runtime::find_env(env, "PATH");
    std::string value = run.first_on_path->string();
    if (path && !path->second.empty()) value += ":" + path->second;
    foreground_runtime::push_env_var(env, "PATH", value);
  }
  // A soul inherited from a launching session is not this launch's: only its own values go on.
  std::erase_if(env, [](const auto& kv) { return soul::is_soul_env_var(kv.first); });
  // Must follow the erase, which also drops soul variables that came in through the launch's
  // changes.
  for (const auto& pair : plan.soul_env)
    foreground_runtime::push_env_var(env, pair.first, pair.second);
  return env;
}

// Packs its arguments into a DirectRun whose other fields stay at their defaults, so there is no
// tracker, banner or gateway. The Ctrl+C record is written here, even when the launch failed
// before a child started.
std::int32_t run_direct_pty(
    const launch_plan::LaunchPlan& plan, const foreground_runtime::HookTables& hook_tables,
    bool verbose, std::atomic<bool>& interrupted,
    const std::optional<std::filesystem::path>& first_on_path,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes,
    const command::loop_task::LoopRecord* loop) {
  DirectRun run{plan, hook_tables, verbose, interrupted, first_on_path, env_changes};
  run.loop = loop;
  const std::int32_t code = run_direct_pty(run);
  record_ctrl_c_event(ctrlc_forensics::CtrlCLaunchKind::Direct, code);
  return code;
}

namespace {

// How one iteration ended: its exit code, and whether that code decides the run.
struct IterationEnd {
  std::int32_t code = 0;
  // False lets the loop go on; if no rounds are left, `code` stands unless the exhausted report
  // replaces it.
  bool decided = false;
};

// An iteration that ran: success (or the one iteration of a plain run) is settled by the loop's
// verdict, a failure ends the run with its note.
template <class Settle>
IterationEnd judge_iteration(const launch_plan::LaunchPlan& plan, std::uint32_t n,
                             std::int32_t code, Settle&& settle) {
  // A plain single run is settled even when it failed: code 3 without markers gives {3, false} if
  // the verdict does not stop, with no failure note. In a loop of several rounds code 3 skips the
  // verdict, prints the note and gives {3, true}.
  if (code == 0 || (!plan.loop_markers && plan.iterations < 2)) {
    auto [stop, settled] = settle();
    // The verdict's own code replaces the child's, so a child that exited 0 can still end the run
    // with another code.
    if (stop) return {settled, true};
    return {code, false};
  }
  hold_lines::eprint_or_hold(common::log::Level::plain,
                             fmt::format("iteration {} failed with exit code {}", n, code));
  return {code, true};
}

// Only 130, the mapped SIGINT code, counts as an interrupt; for other codes the round is recorded
// without an error text.
std::optional<std::string> interrupted_error(std::int32_t code) {
  return code == 130 ? std::optional<std::string>("Interrupted by user") : std::nullopt;
}

// A print run's iteration, whose JSON events are rendered rather than mirrored raw.
IterationEnd run_rendered_step(const DirectRun& direct, LoopRun& run,
                               const foreground_runtime::PreparedBackendLaunch& prepared,
                               const std::vector<std::string>& args,
                               const std::optional<std::filesystem::path>& cwd, std::uint32_t n) {
  const auto& plan = direct.plan;
  auto r = run_rendered_iteration(prepared, args, cwd, plan, n, direct.interrupted);
  if (!r) {
    common::log::plain("failed to execute {}: {}", args.empty() ? std::string() : args.front(),
                       r.error().message());
    // The round was already begun by the caller, so it is closed here with the cause before the
    // run ends.
    run.end(n, 1, r.error().message());
    return {1, true};
  }
  const std::int32_t code = r->exit_code;
  run.end(n, code, interrupted_error(code));
  // An interrupted round is neither settled nor reported as failed; it ends the run directly.
  if (code == 130) return {code, true};
  return judge_iteration(plan, n, code,
                         [&] { return settle_iteration(plan, n, r->output, run.settle); });
}

// The graphics header above an interactive run, drawn when the terminal takes Sixel (or the
// user forced it); failures leave the run without one.
std::optional<graphics::GraphicsHeader> show_graphics_header(const launch_plan::LaunchPlan& plan,
                                                             bool verbose, std::uint16_t rows,
                                                             std::uint16_t cols) {
  // The checks run from cheap to costly: no terminal, graphics off, terminal not suited, then
  // rendering. Each gives up quietly with no header, apart from the warning for a failed render.
  if (!::isatty(STDOUT_FILENO)) return std::nullopt;
  const auto mode = plan.graphics.mode;
  if (mode == launch_plan::GraphicsMode::Off) return std::nullopt;
  const auto decision = decide_graphics(mode, ravelproc::pty::detect_terminal_capabilities());
  if (verbose) session::trace_line("graphics: " + decision.message);
  if (!decision.enabled) return std::nullopt;
  auto rendered = graphics::render_graphics_image(plan.graphics, rows, cols);
  if (!rendered) {
    common::log::warning("failed to render graphics header: {}", rendered.error().message());
    if (verbose) session::trace_line("graphics: render failed: " + rendered.error().message());
    return std::nullopt;
  }
  // Rendering can succeed and still yield no header for this size, which is not an error.
  if (!*rendered) {
    if (verbose)
      session::trace_line(
          fmt::format("graphics: skipped header for terminal rows={} cols={}", rows, cols));
    return std::nullopt;
  }
  (void)common::write_all(STDOUT_FILENO, (*rendered)->setup);
  // The setup sequence is already on the terminal at this point, so the caller has to write the
  // matching restore sequence.
  return std::move(*rendered);
}

// An iteration in a pseudo-terminal: the child started, tracked and watched, its output pumped.
IterationEnd run_pty_step(const DirectRun& direct, LoopRun& run,
                          const foreground_runtime::PreparedBackendLaunch& prepared,
                          const LaunchStatus& status, const std::vector<std::string>& args,
                          const std::optional<std::filesystem::path>& cwd, std::uint32_t n,
                          std::uint16_t rows, std::uint16_t cols) {
  const auto& plan = direct.plan;
  const std::string_view program = harness_program_name(plan.harness_in_effect());
  const auto header = show_graphics_header(plan, direct.verbose, rows, cols);
  // The header takes part of the screen, so it is drawn before the child is created and the child
  // is told only the rows left to it.
  const std::uint16_t pty_rows = header ? header->session_rows : rows;
  // Writes the header's restore sequence on every way out, including a failed create or start. It
  // runs after the return value is computed, so notes printed while judging the round still come
  // before it.
  struct Restore {
    const std::optional<graphics::GraphicsHeader>& header;
    ~Restore() {
      if (header) (void)common::write_all(STDOUT_FILENO, header->restore);
    }
  } restore{header};
  auto created = foreground_runtime::build_pty_command(prepared, args, cwd, pty_rows, cols);
  if (!created) {
    common::log::plain("failed to create pty: {}", created.error().message());
    run.end(n, 1, created.error().message());
    return {1, true};
  }
  auto& pty = **created;
  pty.set_state_flag(false);
  if (auto started = pty.start(); !started) {
    common::log::plain("failed to execute {}: {}", args.empty() ? std::string() : args.front(),
                       started.error().message());
    run.end(n, 1, started.error().message());
    return {1, true};
  }
  if (direct.verbose) session::trace_line("pty: started");
  // Tracking is best effort: without a tracker or a process id it is skipped, and its result is
  // ignored.
  if (direct.tracker)
    if (auto pid = pty.pid()) (void)track_spawned_child(*direct.tracker, *pid, program);
  // Needs the process id, so it can only start after the child has.
  auto watchdog = start_wedge_watchdog(pty.pid(), std::string(program));
  session::PtyPumpOptions options;
  options.antigravity = plan.harness_in_effect() == launch_plan::HarnessKind::Antigravity;
  options.overlay = overlay_config(direct, status, pty_rows, cols, header.has_value());
  if (header) options.graphics_header = plan.graphics;
  const std::int32_t code =
      run_started_pty(pty, direct.interrupted, direct.verbose, std::move(options));
  // Ended before the round is recorded and judged, so the watchdog covers the child's session and
  // not the verification that may follow.
  watchdog.reset();
  run.end(n, code, interrupted_error(code));
  return judge_iteration(plan, n, code, [&] { return settle_pty_iteration(plan, n, run.settle); });
}

}  // namespace

// Settings, status, banner and loop state are set up once and shared by all rounds; only the
// console size, the arguments and the child are new each time.
std::int32_t run_direct_pty(const DirectRun& direct) {
  const auto& plan = direct.plan;
  const bool verbose = direct.verbose;
  auto& interrupted = direct.interrupted;
  // A failure here returns 1 before the loop state exists, so no markers are cleared and no loop
  // folder is opened.
  auto prepared = foreground_runtime::prepare_launch_with_settings(
      direct.hook_tables, plan, direct_run_env(direct),
      foreground_runtime::credential_from_environment(plan), direct.gateway);
  if (!prepared) {
    common::log::plain("failed to start provider bridge: {}", prepared.error().message());
    note_launch_failure("failed to start provider bridge: " + prepared.error().message());
    if (verbose) session::trace_line("provider bridge startup failed (pty)");
    return 1;
  }
  for (const auto& note : prepared->notes) hold_lines::eprint_or_hold_line(note);
  // Claude Code run from a temporary agent home keeps the logs there, trimmed, for the launch.
  std::unique_ptr<low_space_mode::LogPurgeWatcher> low_space;
  if (plan.harness_in_effect() == launch_plan::HarnessKind::Claude)
    if (auto exe = harness_install::find_executable("claude"))
      low_space = low_space_mode::enter_low_space_mode(*exe);
  const std::optional<std::filesystem::path> cwd =
      plan.cwd ? std::optional<std::filesystem::path>(*plan.cwd) : std::nullopt;
  // The publisher lives until the launch ends; its release removes the launch's status files.
  // A print run reports in JSON events: they are rendered, not mirrored raw.
  const bool rendered = plan.launch_mode == launch_plan::LaunchMode::Subprocess &&
                        (plan.prompt_summary || plan.stream_json_progress);
  // Toasts are drawn over the agent's screen only when that screen is a terminal.
  const auto status = start_launch_status(
      direct, *prepared,
      !rendered && ::isatty(STDOUT_FILENO) ? ToastRoad::overlay : ToastRoad::status_file);
  // The callback refers to `status`, which is declared earlier and therefore destroyed later than
  // the banner.
  auto banner = cpu_banner::start(
      direct.banner, [&status](const cpu_banner::Toast& t) { post_banner_toast(status, t); });
  LoopRun run(plan, direct.loop, interrupted);
  // The verifier borrows the prepared launch, which stays in this scope until the last round is
  // settled.
  run.settle.verifier.prepared = &*prepared;
  IterationEnd end;
  // A plan with 0 iterations still runs once.
  for (std::uint32_t n = 1; n <= std::max<std::uint32_t>(plan.iterations, 1); ++n) {
    // Asked again each round, so a window resized since the last round gives the next child its
    // new size.
    const auto size = session::query_console_size();
    const std::uint16_t rows = size ? size->first : 24, cols = size ? size->second : 200;
    if (verbose)
      session::trace_line(
          fmt::format("pty: terminal size rows={} cols={} pty_rows={}", rows, cols, rows));
    // Checked before begin, so an interrupt that arrives between rounds leaves no half-open record
    // for a round that never ran.
    if (interrupted.load()) {
      if (verbose) session::trace_line("interrupted via Ctrl+C (pty)");
      end = {130, true};
      break;
    }
    if (plan.iterations > 1)
      hold_lines::eprint_or_hold(common::log::Level::plain,
                                 fmt::format("iteration {}/{}", n, plan.iterations));
    run.begin(n);
    const auto args = run.args();
    if (verbose) session::trace_line("exec (pty): " + command_display_line(args));
    end = rendered ? run_rendered_step(direct, run, *prepared, args, cwd, n)
                   : run_pty_step(direct, run, *prepared, status, args, cwd, n, rows, cols);
    if (end.decided) break;
    // The pause returns false after the last round, so the loop then ends undecided and the
    // exhausted report below gets its turn.
    if (pause_between_iterations(plan, n, interrupted)) {
      end = {130, true};
      break;
    }
  }
  std::int32_t code = end.code;
  // Reached undecided only when all rounds ran without a verdict that stops. The last round's code
  // stands unless the report supplies its own.
  if (!end.decided)
    if (auto [exhausted, exhausted_code] = report_iterations_exhausted(plan); exhausted)
      code = exhausted_code;
  // Comes after the exhausted report so that the loop folder records the same code this function
  // returns.
  run.close(code);
  if (banner) banner->stop();
  return code;
}

}  // namespace dorv::runner
