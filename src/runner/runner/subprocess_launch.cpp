/*
 * Prepares a launch once, then runs its command as a plain child process one or more times and
 * turns the result into one exit code. run_subprocess_launch starts the status publisher and the
 * banner, then calls run_iteration_child per iteration; that spawns the child and leaves it to
 * wait_child, which polls for Ctrl+C, captured output and exit. After a clean exit the loop's
 * marker files can end the run early. Once the banner has started, each way out must stop it:
 * early returns through the teardown lambda, the normal end through let_go_of_launch. The prepared
 * settings are reused by each iteration, so they are released only after the last one.
 */
#include "runner/runner/subprocess_launch.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "agents/foreground_runtime/launch.hpp"
#include "agents/foreground_runtime/prepare.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "runner/platform/windows/subprocess.hpp"
#include "runner/runner/board_presence.hpp"
#include "runner/runner/launch_record.hpp"
#include "runner/runner/launch_status.hpp"
#include "runner/runner/loop_restart.hpp"
#include "runner/runner/reaper.hpp"
#include "runner/runner/wedge_watchdog.hpp"
#include "runner/session/pty_pump.hpp"

using namespace dorv::hold_lines;

namespace dorv::runner {
namespace sp = platform::windows::subprocess;
using namespace std::chrono_literals;

std::pair<std::string, std::optional<std::string>> loop_outcome_words(std::int32_t code) {
  return loop_outcome_for_exit_code(code);
}

namespace {

enum class Outcome { Exited, Interrupted, RunnerError };

// How the wait ended. Callers must look at outcome first: code is the child's mapped exit code
// only for Exited, while Interrupted carries 130 and RunnerError carries 1 with the text in error.
struct ChildEnd {
  Outcome outcome = Outcome::Exited;
  std::int32_t code = 0;
  std::string error;
};

// Waits for the child, passing captured lines on (and touching the board for each) and ending
// the child on Ctrl+C.
ChildEnd wait_child(sp::CapturedChild& child, std::atomic<bool>& interrupted, bool captured) {
  while (true) {
    // Checked at the top of each turn, so a child that prints without pause, and so keeps taking
    // the continue below, can still be stopped by Ctrl+C.
    if (interrupted.load()) {
      (void)sp::kill_captured(child);
      return {Outcome::Interrupted, 130, {}};
    }
    if (captured) {
      // The short timeout bounds how long a silent child delays the interrupt and exit checks, and
      // it also paces the loop when output is captured.
      auto line = sp::recv_captured_line(child, std::chrono::milliseconds(50));
      if (line.kind == sp::LineRead::Kind::Line) {
        touch_board_presence();
        std::fwrite(line.line.data(), 1, line.line.size(), stdout);
        std::fflush(stdout);
        // Goes straight back for the next line, so the exit poll is reached only when no line is
        // waiting.
        continue;
      }
    }
    auto polled = sp::try_wait_captured(child);
    if (!polled) return {Outcome::RunnerError, 1, polled.error().message()};
    if (*polled) {
      // Whatever the child wrote before it ended still reaches the screen.
      while (captured) {
        // The first read that yields no line ends the draining, so output arriving after a gap of
        // more than 200 ms is not waited for.
        auto line = sp::recv_captured_line(child, std::chrono::milliseconds(200));
        if (line.kind != sp::LineRead::Kind::Line) break;
        touch_board_presence();
        std::fwrite(line.line.data(), 1, line.line.size(), stdout);
      }
      std::fflush(stdout);
      return {Outcome::Exited, map_pty_exit_code(**polled), {}};
    }
    // Without capture there is no timed read above, so this sleep keeps the loop from spinning.
    if (!captured) std::this_thread::sleep_for(50ms);
  }
}

// Gives the exit code a marker file asks for, or nothing when the loop should go on. Plans without
// loop markers get nothing.
std::optional<std::int32_t> loop_marker_exit(const launch_plan::LaunchPlan& plan,
                                             std::uint32_t iteration) {
  if (!plan.loop_markers) return std::nullopt;
  std::error_code ec;
  // BLOCKED is tested before DONE, so if both files exist the result is 3, not 0. A file system
  // error goes into ec and reads as an absent marker instead of throwing.
  if (std::filesystem::exists(plan.loop_markers->blocked_path, ec)) {
    hold_lines::eprint_or_hold_line(
        fmt::format("[dorv loop] BLOCKED marker detected at iteration {}", iteration));
    return 3;
  }
  if (std::filesystem::exists(plan.loop_markers->done_path, ec)) {
    hold_lines::eprint_or_hold_line(
        fmt::format("[dorv loop] DONE marker detected at iteration {}", iteration));
    return 0;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// One iteration's child: started with the launch's settings and environment, tracked, watched
// and waited for, each stage timed. A child that cannot start is reported and gives no end.
std::optional<ChildEnd> run_iteration_child(
    const DirectRun& run, const foreground_runtime::PreparedBackendLaunch& prepared, bool captured,
    bool timing) {
  const auto& plan = run.plan;
  const bool verbose = run.verbose;
  const std::string_view program = harness_program_name(plan.harness_in_effect());
  if (verbose) session::trace_line("exec (subprocess): " + command_display_line(plan.command));
  // A copy takes the prepared settings and is then moved into the spawn, so plan.command stays
  // unchanged for the next iteration and for the error text below.
  std::vector<std::string> argv = plan.command;
  foreground_runtime::apply_prepared_launch(argv, prepared.settings);
  auto child = sp::spawn_captured(std::move(argv), plan.cwd,
                                  sp::Env(prepared.env.begin(), prepared.env.end()), captured,
                                  /*inherit_stdin=*/true);
  if (!child) {
    common::log::plain("failed to execute {}: {}",
                       plan.command.empty() ? std::string() : plan.command.front(),
                       child.error().message());
    if (verbose)
      session::trace_line(fmt::format("subprocess: start failed: {}", child.error().message()));
    return std::nullopt;
  }
  if (verbose) session::trace_line("subprocess: started");
  std::unique_ptr<WedgeWatchdogHandle> watchdog;
  // A pid of 0 names no process to follow, so such a child is waited for without tracking or a
  // watchdog.
  if ((*child)->pid != 0) {
    if (run.tracker) (void)track_spawned_child(*run.tracker, (*child)->pid, program);
    watchdog = start_wedge_watchdog((*child)->pid, std::string(program));
  }
  auto begun = stage_begin(timing, false, "child_wait");
  const ChildEnd end = wait_child(**child, run.interrupted, captured);
  stage_end(timing, false, "child_wait", begun);
  // Destroying the handle joins the watchdog thread. This comes before the child is released, so
  // no sample can still be reading that pid when it may be reused.
  watchdog.reset();
  begun = stage_begin(timing, false, "child_teardown");
  // Released here and not at the end of the scope, so that its cost falls inside the timed
  // teardown stage.
  child->reset();
  stage_end(timing, false, "child_teardown", begun);
  return end;
}

// After the last iteration: the launch settings file goes, then the banner's sampler, timed.
void let_go_of_launch(foreground_runtime::PreparedBackendLaunch& prepared,
                      std::unique_ptr<cpu_banner::CpuBanner>& banner, bool timing) {
  auto begun = stage_begin(timing, false, "runtime_drop");
  prepared.settings.reset();
  stage_end(timing, false, "runtime_drop", begun);
  begun = stage_begin(timing, false, "cpu_banner_stop");
  // A missing banner counts as finished; only a stop() that returns false leads to the note below.
  const bool finished = !banner || banner->stop();
  stage_end(timing, false, "cpu_banner_stop", begun);
  if (!finished)
    emit_timing_line(timing,
                     "launch-stage note cpu_banner_stop detached the sampler thread mid-refresh");
  banner.reset();
}

}  // namespace

std::int32_t run_subprocess_launch(const DirectRun& run) {
  const auto& plan = run.plan;
  const bool verbose = run.verbose;
  auto& interrupted = run.interrupted;
  auto prepared = foreground_runtime::prepare_launch_with_settings(
      run.hook_tables, plan, direct_run_env(run),
      foreground_runtime::credential_from_environment(plan), run.gateway);
  // Nothing has been started yet at this point, so this return needs no teardown.
  if (!prepared) {
    note_launch_failure("failed to start provider bridge: " + prepared.error().message());
    common::log::plain("failed to start provider bridge: {}", prepared.error().message());
    return 1;
  }
  // Without a pseudo-terminal the banner's toasts go to the status file; the publisher lives
  // until the launch ends, and its release removes the launch's status files.
  const auto status = start_launch_status(run, *prepared);
  auto banner =
      cpu_banner::start(run.banner, [publisher = status.publisher](const cpu_banner::Toast& t) {
        if (publisher) publisher->publish_toast(status_toast_update(t));
      });
  // For the early returns below. It stops the banner without stage timing, which only the normal
  // end reports.
  auto teardown = [&] {
    if (banner) banner->stop();
  };
  for (const auto& note : prepared->notes) hold_lines::eprint_or_hold_line(note);
  const bool timing = exit_timing_enabled(verbose);
  const bool captured = plan.prompt_summary || plan.stream_json_progress;
  const std::uint32_t total = plan.iterations;
  std::int32_t last = 0;
  for (std::uint32_t index = 0; index < total; ++index) {
    // Catches a Ctrl+C that came before this iteration's child exists, so no new child is started
    // for it.
    if (interrupted.load()) {
      if (verbose) session::trace_line("interrupted via Ctrl+C");
      teardown();
      return 130;
    }
    const std::uint32_t m = index + 1;
    if (total > 1)
      hold_lines::eprint_or_hold(common::log::Level::plain,
                                 fmt::format("iteration {}/{}", m, total));
    auto child_end = run_iteration_child(run, *prepared, captured, timing);
    // The failed start has already been reported, and the remaining iterations are not tried.
    if (!child_end) {
      teardown();
      return 1;
    }
    const ChildEnd end = *child_end;
    if (end.outcome == Outcome::Interrupted) {
      if (verbose) session::trace_line("interrupted via Ctrl+C");
      teardown();
      return 130;
    }
    if (end.outcome == Outcome::RunnerError) {
      if (verbose) session::trace_line("subprocess: runner error");
      teardown();
      return 1;
    }
    last = end.code;
    if (verbose) session::trace_line(fmt::format("subprocess: exited code {}", last));
    // A non-zero code ends the run at once when there are markers or several iterations. A single
    // run without markers takes this branch even on failure: with total 1 and code 7, the loop
    // runs out and 7 is returned at the end, after the timed release.
    if (last == 0 || (!plan.loop_markers && total < 2)) {
      // Markers count only after a clean exit; a failing child is reported as a failure even if it
      // left a DONE file.
      if (last == 0)
        if (auto stop = loop_marker_exit(plan, m)) {
          teardown();
          return *stop;
        }
      // A true result is treated like Ctrl+C, hence 130.
      if (pause_between_iterations(plan, m, interrupted)) {
        teardown();
        return 130;
      }
      continue;
    }
    hold_lines::eprint_or_hold(common::log::Level::plain,
                               fmt::format("iteration {} failed with exit code {}", m, last));
    teardown();
    return last;
  }
  // Reached only when no iteration failed and none left a marker: with 5 iterations, five clean
  // exits without DONE or BLOCKED give 2, so callers can tell this from success.
  if (plan.loop_markers) {
    hold_lines::eprint_or_hold_line(
        fmt::format("[dorv loop] iteration count ({}) exhausted without a DONE marker; task did "
                    "not converge.",
                    total));
    teardown();
    return 2;
  }
  let_go_of_launch(*prepared, banner, timing);
  return last;
}

}  // namespace dorv::runner
