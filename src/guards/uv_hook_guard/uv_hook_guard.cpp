/*
 * Starts the hook script as a child process, waits for it, and reports the outcome through one
 * local trace helper. Control leaves early when there is no home folder, no script, a failed start
 * or a finished wait; only a wait that ran out of time goes on to the kill.
 */
#include "guards/uv_hook_guard/uv_hook_guard.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::uv_hook_guard {

namespace fs = std::filesystem;

void run_uv_hook_guard(const fs::path& project_root,
                       const std::function<void(std::string_view)>& trace) {
  // An empty std::function throws when called, so it is tested before each line is passed on.
  auto say = [&](std::string_view line) {
    if (trace) trace(line);
  };
  auto home = main::home_dir();
  if (!home) return;
  const fs::path script = *home / ".dorv/tools" / "hooks/uv_run_hook_guard.py";
  // A path that cannot be examined ends the run as silently as a missing script.
  std::error_code ec;
  (void)fs::status(script, ec);
  if (ec || !fs::exists(script, ec)) return;
  ravelproc::ProcessConfig cfg;
  const std::string root = common::utf8::lossy(project_root.native());
  cfg.command = ravelproc::ProcessCommand::args(
      {"uv", "run", "--script", common::utf8::lossy(script.native()), root});
  cfg.cwd = root;
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  ravelproc::NativeProcess child(cfg);
  if (auto started = child.start(); !started) {
    say(fmt::format("uv-run hook guard: start failed: {}", started.error().message()));
    return;
  }
  say("uv-run hook guard: started");
  auto waited = child.wait(std::chrono::seconds(8));
  if (waited) {
    say(fmt::format("uv-run hook guard: exited {}", *waited));
    return;
  }
  say(fmt::format("uv-run hook guard: wait failed: {}", waited.error().message()));
  // Only a timeout leads to the kill below.
  if (waited.error().kind != ravelproc::ProcessError::Kind::Timeout) return;
  if (auto killed = child.kill(); killed) {
    say("uv-run hook guard: timed-out child killed");
  } else {
    say(fmt::format("uv-run hook guard: timeout cleanup failed: {}", killed.error().message()));
    (void)child.close();
  }
}

}  // namespace dorv::uv_hook_guard
