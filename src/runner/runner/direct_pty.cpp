#include "runner/runner/direct_pty.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include "common/log.hpp"
#include "core/state_paths.hpp"
#include "runner/session/ctrl_c_recorder.hpp"
#include "runner/session/terminal_state.hpp"

namespace dorv::runner {

void record_ctrl_c_event(ctrlc_forensics::CtrlCLaunchKind kind, std::int32_t exit_code) {
  if (!session::ctrl_c_recorder_armed()) return;
  if (auto state = state_paths::state_dir()) session::write_ctrl_c_event(*state, kind, exit_code);
}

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

std::int32_t run_pty_child(const PtyChildRun& run, std::atomic<bool>& interrupted,
                           session::PtyPumpOptions options) {
  if (run.argv.empty()) {
    common::log::plain("failed to create pty: command cannot be empty");
    return 1;
  }
  // An unknown console size starts the child at 24 rows and 200 columns.
  const auto size = (options.console_size ? options.console_size : session::query_console_size)();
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

  std::optional<session::TerminalRestoreGuard> guard = session::create_child_terminal_tracker();
  if (guard) options.child_terminal = guard->state;
  // A real terminal on our standard output answers the child's queries itself.
  if (!options.responder && !::isatty(STDOUT_FILENO))
    options.responder = terminal_queries::TerminalQueryResponder{};
  options.antigravity = options.antigravity || run.antigravity;

  session::InteractiveHooks hooks;
  const std::int32_t raw =
      session::run_pty_pump(pty, interrupted, hooks, nullptr, run.verbose, std::move(options));
  if (guard) {
    session::restore_child_terminal(*guard->state);
    session::restore_terminal_on_exit(*guard);
  }
  const std::int32_t code = map_pty_exit_code(raw);
  if (run.verbose) session::trace_line(fmt::format("pty: exited code {}", code));
  record_ctrl_c_event(ctrlc_forensics::CtrlCLaunchKind::Direct, code);
  return code;
}

}  // namespace dorv::runner
