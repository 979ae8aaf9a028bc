#pragma once
// The clone and worktree placement guard: nothing placed under a repository's `.claude/worktrees`
// is ever reclaimed, and a checkout inside the repository is walked by every linter and build.
// File edits, shell writes and `git clone` / `git worktree add` aimed there are refused (writing
// inside an existing checkout there stays allowed); a `git worktree add` refusal carries a
// corrected command under the managed worktrees root.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/block_bad_cmd/command_analyses.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_claude_worktrees {

inline constexpr std::string_view kRuleId = "claude-worktrees-dir";

struct NoCreation {};
struct IndeterminateCreation {
  std::string kind;
};
struct ResolvedCreation {
  std::string target;
  std::string base;
  std::string kind;  // "git-clone" or "git-worktree-add"
};
using CheckoutCreation = std::variant<NoCreation, IndeterminateCreation, ResolvedCreation>;

struct WorktreeSuggestion {
  std::string command;
  std::optional<std::string> branch;
  std::string alternative;
};

// The dispatcher's services the guard uses: the DORV_BAD_CMD_OVERRIDE check (the accepted reason)
// and the managed-worktree suggestion for a `git worktree add`. Unset: no override is accepted and
// no suggestion is offered.
struct WorktreeGuardServices {
  std::function<std::optional<std::string>(std::string_view rule_id)> check_override;
  std::function<std::optional<WorktreeSuggestion>(
      const shell_ast::ShellCommand& command, std::string_view cwd,
      const std::filesystem::path& managed_root, std::string_view repo_name)>
      suggest_worktree;
};

// Run on PreToolUse for every tool call: the refusal message or none. `analyses` are the
// event's, when it has them.
std::optional<std::string> check_claude_worktrees(
    std::string_view tool_name, const nlohmann::ordered_json* tool_input, std::string_view command,
    shell_ast::ShellDialect dialect, std::string_view cwd, const WorktreeGuardServices& services,
    const block_bad_cmd::CommandAnalyses* analyses = nullptr);

bool is_inside_claude_worktrees(std::string_view path);
std::optional<std::string> first_target_inside_claude_worktrees(
    const std::vector<std::string>& targets, std::string_view dir);
std::vector<std::string> positional_args(const std::vector<std::string>& words);
std::vector<std::string> dd_output_files(const std::vector<std::string>& words);

CheckoutCreation classify_checkout_creation(const shell_ast::ShellCommand& command,
                                            const std::optional<std::string>& cwd);
std::optional<std::string> clone_target(const std::vector<std::string>& words_after_clone);
std::optional<std::string> worktree_add_target(const std::vector<std::string>& words_after_add);

// " Run this instead: `{command}`." and, with a branch, the existing-branch alternative.
std::string suggestion_hint(const WorktreeSuggestion& suggestion);
// The same text under the name the dispatcher's placement rules use.
inline std::string render_worktree_suggestion(const WorktreeSuggestion& suggestion) {
  return suggestion_hint(suggestion);
}
std::string refusal_message(std::string_view violation_path,
                            const std::optional<WorktreeSuggestion>& suggestion);

}  // namespace dorv::block_bad_cmd_claude_worktrees
