#pragma once
// What one simple command does on GitHub, for the rule that refuses chains of GitHub mutations
// and CI watches in one command line.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_github_step {

enum class GithubStepKind : std::uint8_t {
  push = 0,            // git push
  pr_create = 1,       // gh pr create
  other_mutation = 2,  // gh pr merge/close/ready/review, gh release create, gh workflow run
  api_write = 3,       // gh api with a method other than GET
  metadata_write = 4,  // gh pr edit, gh issue edit/close/create/reopen/comment
  watch = 5,           // gh pr checks --watch, or a PR-watch script
  none = 6,
};

GithubStepKind classify_github_step(const shell_ast::ShellCommand& cmd);
// The same for a command's words once unwrap_wrapped_argv removed its wrappers.
GithubStepKind classify_github_step(const std::vector<std::string>& unwrapped);
bool gh_api_has_non_get_method(const std::vector<std::string>& words);

}  // namespace dorv::block_bad_cmd_github_step
