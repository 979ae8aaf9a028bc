#pragma once
// Short-lived helper processes (git, gh, npm, agent version probes...) whose output the caller
// reads line by line, or which at least run hidden and are waited for with a deadline. The child
// runs in a kill-on-close job: dropping the handle ends it and everything it started.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include "ravelproc/spawn.hpp"

namespace dorv::platform::windows::subprocess {

struct CaptureQueue {
  std::mutex mu;  // the capture mutex
  std::condition_variable changed;
  std::deque<std::string> lines;  // each with its line feed, when it had one
  unsigned open_streams = 0;
};

struct CapturedChild {
  std::shared_ptr<CaptureQueue> queue = std::make_shared<CaptureQueue>();
  std::mutex child_mu;  // the child mutex; never held with the capture mutex
  std::unique_ptr<ravelproc::KillOnCloseChild> process;  // empty once the exit was observed
  std::optional<std::int32_t> exit_code;
  std::uint32_t pid = 0;
};

struct LineRead {
  enum class Kind { Line, TimedOut, Closed } kind;
  std::string line;
};

using Env = std::vector<std::pair<std::string, std::string>>;
using Timeout = std::optional<std::chrono::steady_clock::duration>;

// Errors come back as their display text. With `capture` off and both standard output and error
// on a terminal the child writes straight to the terminal (git and gh resolved past the shims).
common::Result<std::unique_ptr<CapturedChild>> spawn_captured(std::vector<std::string> argv,
                                                              std::optional<std::string> cwd,
                                                              std::optional<Env> env, bool capture,
                                                              bool inherit_stdin = false);
common::Result<std::unique_ptr<CapturedChild>> spawn_captured_inherit_env(
    std::vector<std::string> argv, std::optional<std::string> cwd, bool capture);

LineRead recv_captured_line(CapturedChild& child, Timeout timeout);
common::Result<std::optional<std::int32_t>> try_wait_captured(CapturedChild& child);
common::Result<std::int32_t> wait_captured_timeout(CapturedChild& child, Timeout timeout);
common::Result<void> kill_captured(CapturedChild& child);

// This process's environment without the given names (compared ignoring ASCII case).
Env env_without(const std::vector<std::string>& names);

// Windows command lines, kept as pure logic for the records and peers that speak them.
bool is_batch_script(std::string_view program);
std::string batch_command_line(const std::vector<std::string>& argv);

struct CapturedOutcome {
  std::int32_t exit_code = 0;
  std::string output;  // both streams, in arrival order, as text
};
// Runs a short command to its end within `limit`; every problem becomes a one-line message.
common::Result<CapturedOutcome> run_captured_with_timeout(const std::vector<std::string>& command,
                                                          std::chrono::duration<double> limit);

}  // namespace dorv::platform::windows::subprocess
