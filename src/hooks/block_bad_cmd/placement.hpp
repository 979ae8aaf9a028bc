#pragma once
// Where new checkouts may land: a `git clone` goes into the repository's extern folders, a
// `git worktree add` under the program's worktree root (or the repository's grind worktree
// folder), so they can be found and reclaimed and no linter walks into them. A refusal says where
// the checkout belongs and, for a worktree, gives the corrected command.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guards/block_bad_cmd_claude_worktrees/claude_worktrees.hpp"
#include "hooks/block_bad_cmd/bad_commands.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd {

inline constexpr std::string_view kCloneRule = "git-clone-outside-extern-repos";
inline constexpr std::string_view kWorktreeRule = "git-worktree-add-outside-worktree-root";

// "clone" or "worktree" in any case: only then are the placement roots looked up.
bool mentions_clone_or_worktree(std::string_view command);
// The parent of git's common folder for the checkout holding `dir` (a linked worktree gives its
// main repository); none outside a checkout.
std::optional<std::filesystem::path> repository_root_of(const std::filesystem::path& dir);
std::optional<std::filesystem::path> sibling_extern_dir(const std::filesystem::path& root);

std::string shell_quote_word(std::string_view text);
std::vector<std::size_t> collect_positional_args(const std::vector<std::string>& words,
                                                 const std::vector<std::string_view>& valued);
std::vector<std::string> pick_words(const std::vector<std::string>& words,
                                    const std::vector<std::size_t>& indexes);
std::string render_git_command(const std::vector<std::string>& words,
                               const std::optional<std::string>& dir, std::size_t worktree_index);
// `<root>/<repo>-wt-<name>`, numbered "-2", "-3", ... while that path is taken (the shared
// worktree folder naming).
std::filesystem::path free_worktree_path(const std::filesystem::path& root,
                                         std::string_view repo_name, std::string_view folder_name);
std::optional<block_bad_cmd_claude_worktrees::WorktreeSuggestion> suggest_worktree_add(
    const shell_ast::ShellCommand& statement, std::string_view hook_cwd,
    const std::filesystem::path& worktree_root, std::string_view repo_name);

// The placement step of the per-command rules: a refusal, or none (a passing creation is
// recorded in the verdict).
std::optional<std::string> check_checkout_placement(const shell_ast::ShellCommand& statement,
                                                    const BadCommandContext& ctx,
                                                    BadCommandVerdict& verdict);

}  // namespace dorv::block_bad_cmd
