#include "runner/runner/captured_run.hpp"
#include "common/error.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/shim_registry.hpp"
#include "ravelproc/spawn.hpp"

namespace dorv::runner {
namespace {

using Clock = std::chrono::steady_clock;

// Reads whatever both pipes hold until both end or `until` passes; a closed pipe is set to -1.
void drain(int (&fds)[2], std::string* (&outs)[2], std::optional<Clock::time_point> until) {
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    int wait_ms = -1;
    if (until) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
      if (left.count() <= 0) return;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const int r = ::poll(p, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i] = -1;
        continue;
      }
      outs[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

common::Result<CapturedRun> run_captured_with_timeout(std::vector<std::string> command,
                                                      std::chrono::nanoseconds timeout) {
  if (command.empty()) return common::fail(std::string("empty command"));
  command = shim_registry::resolve_argv_past_shims(std::move(command));
  ravelproc::CommandSpec cmd;
  cmd.program = command[0];
  cmd.args.assign(command.begin() + 1, command.end());
  ravelproc::JobSpawnOptions opts;
  opts.stdout_spec = ravelproc::StdioSpec::pipe();
  opts.stderr_spec = ravelproc::StdioSpec::pipe();
  auto spawned =
      ravelproc::spawn_in_kill_on_close_job(cmd, opts, ravelproc::EnvironmentSource::Inherit);
  if (!spawned) return common::fail(spawned.error().message());
  const auto start = Clock::now();
  CapturedRun run;
  int fds[2] = {spawned->stdout_pipe.get(), spawned->stderr_pipe.get()};
  std::string* outs[2] = {&run.stdout_bytes, &run.stderr_bytes};
  drain(fds, outs, start + timeout);
  auto& child = *spawned->child;
  // Output can end before the child does (it closed its streams): wait out the rest.
  std::optional<std::int32_t> code;
  while (true) {
    auto r = child.try_wait();
    if (r && *r) {
      code = **r;
      break;
    }
    if (!r || Clock::now() >= start + timeout) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (code) {
    run.exit_code = *code;
  } else {
    (void)child.kill();
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < give_up) {
      auto r = child.try_wait();
      if (!r || *r) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.exit_code = -1;
    run.error = "timed out waiting for child";
  }
  run.elapsed = Clock::now() - start;
  // What the streams still hold after the end (a killed child's last writes).
  drain(fds, outs, Clock::now() + std::chrono::milliseconds(100));
  return run;
}

}  // namespace dorv::runner
