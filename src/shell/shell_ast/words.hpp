#pragma once
// The analysis entry for every dialect and the inner-command scan that looks through carriers
// (find -exec, busybox, uv run) into inline scripts of sh -c, cmd /c, pwsh -Command and eval.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ast/env.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::shell_ast::words {

// Never fails: problems are reported inside the result.
ParsedShellCommand analyze_command(std::string_view text, ShellDialect dialect,
                                   const ShellEnvSeed& seed);
// How many analyses this process has made, so a test can pin how often a command is read.
std::size_t analyses_made();

void analyze_inner_commands(std::span<const ShellWord> words, ShellEnv& env, const WalkContext& ctx,
                            ShellCommandBuilder& out);

// The texts joined with single spaces when every word is Literal.
std::optional<std::string> join_literal_words(std::span<const ShellWord> words);

// Long options of `uv run` that take a separate value.
extern const std::vector<std::string_view> UV_RUN_VALUE_OPTIONS;
bool uv_run_value_option(std::string_view option);

// One hook command of an agent harness's settings, as the hook-health report reads it.
struct HookCommandEntry {
  std::optional<std::string> command;
  std::string source_path;
  bool active_pre_tool_use = false;
};
enum class HookHarness { Claude, Codex };

// Warnings for PreToolUse hooks that start a script with `uv run` without --no-sync/--no-project.
std::vector<std::string> find_uv_run_scripts(const std::vector<HookCommandEntry>& entries,
                                             HookHarness harness);

}  // namespace dorv::shell_ast::words
