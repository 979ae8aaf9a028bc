#pragma once
// The push guard: a `git push` or `gh pr create` in a repository with pull-request checks
// configured waits until `dorv pr-check` has recorded a passing receipt for the current HEAD tree.
// The stale-upstream check runs first. Also the word-list service: the word lists of the simple
// commands of a command text, for guards that look at words only.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/block_bad_cmd/command_analyses.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_pr_checks {

inline constexpr std::string_view kSkipWord = "DORV_SKIP_PR_CHECKS=1";

// The code is the hook-log tag: "STALE-UPSTREAM-BLOCKED" or "PR-CHECKS-BLOCKED".
struct GuardRefusal {
  std::string code;
  std::string message;
  bool operator==(const GuardRefusal&) const = default;
};

using WordLists = std::vector<std::vector<std::string>>;
// The word lists, or why the text cannot be split ("command substitution", "a subshell", ...).
using WordListResult = std::variant<WordLists, std::string>;

// Run on PreToolUse for shell tool calls (`block_bad_cmd::is_shell_tool_name`), with the call's
// command text, working directory and dialect (and the event's analyses, when it has them).
std::optional<GuardRefusal> check_pr_checks(
    std::string_view command, std::string_view cwd, shell_ast::ShellDialect dialect,
    const block_bad_cmd::CommandAnalyses* analyses = nullptr);

WordListResult command_word_lists(std::string_view command);
// Each command's word texts, then one "{operator}{target}" word per redirection.
WordLists render_command_words(const std::vector<shell_ast::ShellCommand>& commands);

// The directory one `git push` (not a dry run) or `gh pr create` would run in; none for any
// other command.
std::optional<std::string> pr_check_target(const shell_ast::ShellCommand& command,
                                           std::string_view cwd);

std::string pr_checks_message(const std::vector<std::string>& commands);

}  // namespace dorv::block_bad_cmd_pr_checks
