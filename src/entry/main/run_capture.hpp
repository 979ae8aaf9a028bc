#pragma once
// Runs one short auxiliary command (git, gh, ...) to completion and returns its exit code with
// everything it wrote, standard output and standard error merged in arrival order. The output is
// never shown to the user.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::main {

struct CapturedOutput {
  std::int32_t code = 0;
  std::string output;  // every line followed by "\n", invalid UTF-8 replaced
};

// A start failure is "failed to start `<program>`: <error>"; a failed wait (30 seconds after the
// output ended) is "waiting for <program>: <error>". A non-zero exit is a completed result.
common::Result<CapturedOutput, std::string> run_command_capturing_output(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd);

}  // namespace dorv::main
