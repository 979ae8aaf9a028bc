/*
 * Starts child processes in a job that ends them when it is closed, optionally captures their
 * output, and waits for or kills them. With capture, two detached readers split stdout and stderr
 * into lines and feed one shared queue, which recv_captured_line empties. The exit code is polled
 * separately under the child's own lock and kept once known. run_captured_with_timeout joins the
 * parts: it spawns, reads until both streams have closed, then collects the exit code.
 */
#include "runner/platform/windows/subprocess.hpp"
#include "common/error.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <thread>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/shim_registry.hpp"

namespace dorv::platform::windows::subprocess {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadline_of(Timeout timeout) {
  if (!timeout) return std::nullopt;
  const auto now = Clock::now();
  // Comparing against the room left avoids computing now + *timeout, which could overflow for a
  // very large timeout.
  if (*timeout > Clock::time_point::max() - now) return std::nullopt;  // an endless wait
  return now + *timeout;
}

// One reader per pipe. It is detached: it ends by itself when every process holding the pipe's
// write end has closed it, and the queue it fills is shared, so nothing it touches goes away.
void start_reader(std::shared_ptr<CaptureQueue> queue, ravelproc::Fd fd) {
  std::thread([queue, fd = std::move(fd)]() mutable {
    common::set_thread_name("dorv-capture-read");
    std::string pending;
    char buf[8192];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // A read may end in the middle of a line. After "ab\ncd" the line "ab\n" is queued, newline
      // included, and "cd" waits in pending for the next read.
      std::size_t from = 0;
      std::vector<std::string> lines;
      for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(pending.substr(from, nl + 1 - from));
      pending.erase(0, from);
      if (!lines.empty()) {
        std::lock_guard lk(queue->mu);
        for (auto& l : lines) queue->lines.push_back(std::move(l));
        queue->changed.notify_all();
      }
    }
    // The unfinished last line is queued under the same lock that lowers open_streams, so a
    // consumer cannot see the stream as closed and miss that line.
    std::lock_guard lk(queue->mu);
    if (!pending.empty()) queue->lines.push_back(std::move(pending));
    if (queue->open_streams > 0) --queue->open_streams;
    queue->changed.notify_all();
  }).detach();
}

// Asks once, without waiting; an empty result means no exit code yet. The code is stored because
// the process object is released on exit, so later calls answer from the stored value.
common::Result<std::optional<std::int32_t>> poll_child_locked(CapturedChild& c) {
  std::lock_guard lk(c.child_mu);
  if (c.exit_code) return c.exit_code;
  if (!c.process) return std::nullopt;
  auto r = c.process->try_wait();
  if (!r) return common::fail(r.error().message());
  if (!*r) return std::nullopt;
  c.exit_code = **r;
  c.process.reset();  // closing the job ends whatever the child left running
  return c.exit_code;
}

}  // namespace

bool is_batch_script(std::string_view program) {
  const auto dot = program.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto sep = program.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "C:\my.dir\tool" has no extension.
  if (sep != std::string_view::npos && sep > dot) return false;
  const std::string_view ext = program.substr(dot + 1);
  return common::ascii::iequals(ext, "cmd") || common::ascii::iequals(ext, "bat");
}

// Builds one cmd line that sets the code page first and then runs the command, with each argument
// quoted and its quotes and percent signs doubled. The arguments tool.cmd and 5% become "tool.cmd"
// "5%%" after the chcp part.
std::string batch_command_line(const std::vector<std::string>& argv) {
  std::string out = "chcp 65001 > nul &";
  for (const auto& a : argv) {
    out += " \"";
    for (char c : a) {
      if (c == '"' || c == '%') out.push_back(c);
      out.push_back(c);
    }
    out += "\"";
  }
  return out;
}

Env env_without(const std::vector<std::string>& names) {
  Env out;
  for (auto& [k, v] : common::env::snapshot()) {
    bool drop = false;
    // Windows ignores case in variable names, so "PATH" in the list must also drop "Path".
    for (const auto& n : names) drop = drop || common::ascii::iequals(k, n);
    if (!drop) out.emplace_back(k, v);
  }
  return out;
}

common::Result<std::unique_ptr<CapturedChild>> spawn_captured(std::vector<std::string> argv,
                                                              std::optional<std::string> cwd,
                                                              std::optional<Env> env, bool capture,
                                                              bool inherit_stdin) {
  if (argv.empty()) return common::fail("empty subprocess argv");
  const bool terminal = ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO);
  const bool captured = capture || !terminal;
  // Shims are resolved only when the child writes straight to a terminal, meaning no capture and
  // both stdout and stderr on one.
  if (!captured) argv = shim_registry::resolve_argv_past_shims(std::move(argv));
  ravelproc::CommandSpec cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.cwd = std::move(cwd);
  auto source = ravelproc::EnvironmentSource::Inherit;
  if (env) {
    // A given env replaces the whole environment rather than adding to it, so the caller passes a
    // complete list such as the one from env_without.
    source = ravelproc::EnvironmentSource::Empty;
    for (auto& [k, v] : *env) cmd.set_env(k, v);
  }
  ravelproc::JobSpawnOptions opts;
  opts.stdin_spec = inherit_stdin ? ravelproc::StdioSpec::inherit() : ravelproc::StdioSpec::null();
  opts.stdout_spec = capture ? ravelproc::StdioSpec::pipe() : ravelproc::StdioSpec::inherit();
  opts.stderr_spec = capture ? ravelproc::StdioSpec::pipe() : ravelproc::StdioSpec::inherit();
  opts.pid_hold = std::chrono::seconds(2);
  auto spawned = ravelproc::spawn_in_kill_on_close_job(cmd, opts, source);
  if (!spawned) return common::fail(spawned.error().message());
  auto child = std::make_unique<CapturedChild>();
  child->pid = spawned->pid;
  child->process = std::move(spawned->child);
  if (capture) {
    {
      // The count must be 2 before a reader starts. Set later, it could overwrite the decrement of
      // a reader that had already finished, and Closed would never be reported.
      std::lock_guard lk(child->queue->mu);
      child->queue->open_streams = 2;
    }
    start_reader(child->queue, std::move(spawned->stdout_pipe));
    start_reader(child->queue, std::move(spawned->stderr_pipe));
  }
  return child;
}

common::Result<std::unique_ptr<CapturedChild>> spawn_captured_inherit_env(
    std::vector<std::string> argv, std::optional<std::string> cwd, bool capture) {
  return spawn_captured(std::move(argv), std::move(cwd), std::nullopt, capture, false);
}

// Queued lines are handed out before the closed and timeout checks, so output that arrived before
// the end is still delivered and a zero timeout can still take a ready line.
LineRead recv_captured_line(CapturedChild& child, Timeout timeout) {
  const auto deadline = deadline_of(timeout);
  auto& q = *child.queue;
  std::unique_lock lk(q.mu);
  while (true) {
    if (!q.lines.empty()) {
      LineRead r{LineRead::Kind::Line, std::move(q.lines.front())};
      q.lines.pop_front();
      return r;
    }
    if (q.open_streams == 0) return {LineRead::Kind::Closed, {}};
    if (!deadline) {
      q.changed.wait(lk);
      continue;
    }
    if (Clock::now() >= *deadline) return {LineRead::Kind::TimedOut, {}};
    q.changed.wait_until(lk, *deadline);
  }
}

common::Result<std::optional<std::int32_t>> try_wait_captured(CapturedChild& child) {
  return poll_child_locked(child);
}

// Polls every 10 ms and asks the child before checking the deadline, so one that has already
// exited is reported even with a zero timeout. Running out of time does not kill the child.
common::Result<std::int32_t> wait_captured_timeout(CapturedChild& child, Timeout timeout) {
  const auto deadline = deadline_of(timeout);
  while (true) {
    auto r = poll_child_locked(child);
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
    if (deadline && Clock::now() >= *deadline) return common::fail("timed out waiting for child");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

common::Result<void> kill_captured(CapturedChild& child) {
  std::lock_guard lk(child.child_mu);
  // Once the exit has been collected there is no process left to kill, and that counts as success.
  if (!child.process) return {};
  if (auto r = child.process->kill(); !r) return common::fail(r.error().message());
  return {};
}

common::Result<CapturedOutcome> run_captured_with_timeout(const std::vector<std::string>& command,
                                                          std::chrono::duration<double> limit) {
  auto child = spawn_captured(command, std::nullopt, std::nullopt, true);
  if (!child)
    return common::fail(fmt::format("failed to start command: {}", child.error().message()));
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  std::string output;
  while (true) {
    // Checked before each read, so a child that prints without pause cannot outrun the limit; the
    // 100 ms reads do the same for a silent one.
    if (Clock::now() >= deadline) {
      (void)kill_captured(**child);
      return common::fail(
          fmt::format("timed out after {}s", static_cast<long long>(limit.count())));
    }
    auto line = recv_captured_line(**child, std::chrono::milliseconds(100));
    if (line.kind == LineRead::Kind::Line) {
      output += line.line;
      continue;
    }
    if (line.kind == LineRead::Kind::TimedOut) continue;
    // Closed streams do not mean that the child has exited. It gets up to 30 more seconds, which
    // are not counted against limit.
    auto code = wait_captured_timeout(**child, std::chrono::seconds(30));
    if (!code)
      return common::fail(fmt::format("failed to wait for command: {}", code.error().message()));
    return CapturedOutcome{*code, common::utf8::lossy(output)};
  }
}

}  // namespace dorv::platform::windows::subprocess
