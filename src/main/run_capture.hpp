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

namespace dorv::main {

struct CapturedOutput {
  std::int32_t code = 0;
  std::string output;  // every line followed by "\n", invalid UTF-8 replaced
};

// A start failure is "failed to start `<program>`: <error>"; a failed wait (30 seconds after the
// output ended) is "waiting for <program>: <error>". A non-zero exit is a completed result.
std::expected<CapturedOutput, std::string> run_command_capturing_output(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd);

}  // namespace dorv::main

namespace dorv::shim_registry {

// For git and gh: the argument vector with the program replaced by the first executable of that
// name on PATH that is not one of the session's shims (the `shims`, `rm-shim` and `helper-bin`
// folders of the state directory), so a query never runs through the program's own wrappers.
// Other programs, and names that resolve to nothing else, are returned unchanged.
std::vector<std::string> resolve_argv_past_shims(std::vector<std::string> argv);

}  // namespace dorv::shim_registry

namespace dorv::command::loop_task {
// `gh` with the given arguments, through the captured runner, in the current directory.
std::expected<main::CapturedOutput, std::string> run_gh_captured(
    const std::vector<std::string>& args);
}  // namespace dorv::command::loop_task
