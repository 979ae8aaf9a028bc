#pragma once
// gh routing: the agents' PATH puts the program's gh shim ahead of the real GitHub CLI, and the
// shim routes gh through the qvd daemon and checks administrator merges. A command that names the
// real gh directly (by path, or through QVD_REAL_GH / DORV_GH_SHIM_TARGET) bypasses all of that:
// such references are rewritten to plain `gh`, and an administrator merge through them is refused.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_gh_route {

inline constexpr std::string_view kAdminMergeMessage =
    "[admin-attestation] Run `gh pr merge \u2026 --admin` through the dorv PATH shim so it can "
    "verify and pin the PR head.";

bool names_real_gh(std::string_view word);
// Offsets of the non-overlapping occurrences of `word` that stand at command-word boundaries.
std::vector<std::size_t> command_word_matches(std::string_view text, std::string_view word);
// The command with every real-gh reference replaced by `gh` (bash only); none on any doubt.
// `parsed` is the caller's bash analysis of the command, if it has one.
std::optional<std::string> route_real_gh_through_shim(
    std::string_view command, shell_ast::ShellDialect dialect,
    const shell_ast::ParsedShellCommand* parsed = nullptr);
// The refusal for `gh pr merge ... --admin` run through the real gh (or `qvd gh`); none otherwise.
std::optional<std::string> check_admin_merge_route(const std::vector<std::string>& words);

}  // namespace dorv::block_bad_cmd_gh_route
