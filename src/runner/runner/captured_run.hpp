#pragma once
// One helper command run to its end within a deadline, with everything it printed on each
// stream, its exit code and how long it took (the conversation picker, version probes).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include "common/error.hpp"

namespace dorv::runner {

struct CapturedRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<std::string> error;  // set when the deadline passed
  std::chrono::steady_clock::duration elapsed{};
  std::int32_t exit_code = 0;  // -1 when killed at the deadline
};

// git and gh are resolved past the session's shims. A start failure gives its text.
common::Result<CapturedRun> run_captured_with_timeout(std::vector<std::string> command,
                                                      std::chrono::nanoseconds timeout);

}  // namespace dorv::runner
