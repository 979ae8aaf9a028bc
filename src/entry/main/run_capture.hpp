#pragma once
// Runs one short auxiliary command (git, gh, ...) to completion and returns its exit code with
// everything it wrote, standard output and standard error merged in arrival order. The output is
// never shown to the user.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::main {

struct CapturedOutput {
  std::int32_t code = 0;
  std::string output;  // every line followed by "\n", invalid UTF-8 replaced
  bool timed_out = false;  // the time limit passed and the child was killed
  std::string error_output;  // standard error, when the options keep it apart
};

// Limits of a run whose child is not trusted to end or to be brief.
struct CaptureOptions {
  // The child's whole environment; absent inherits ours.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  // From the start to the end of the output; past it the child is killed.
  std::optional<std::chrono::nanoseconds> time_limit;
  // How long the exit status may take once the output ended.
  std::chrono::nanoseconds wait_limit = std::chrono::seconds(30);
  // Lines are kept while the output is shorter than this; the line that crosses it is kept whole.
  std::size_t max_output = SIZE_MAX;
  // Standard error goes to `error_output` instead of being merged into `output`.
  bool split_streams = false;
};

// A start failure is "failed to start `<program>`: <error>"; a failed wait (30 seconds after the
// output ended) is "waiting for <program>: <error>". A non-zero exit is a completed result.
common::Result<CapturedOutput> run_command_capturing_output(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd);
common::Result<CapturedOutput> run_command_capturing_output(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
    const CaptureOptions& options);

}  // namespace dorv::main
