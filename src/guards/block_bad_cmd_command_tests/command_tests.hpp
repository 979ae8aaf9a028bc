#pragma once
// The exact word tests the grind caps judge shell commands with, one simple command at a time:
// program keys, gh repository options, read-only inspection, gh and git, allowed code search,
// lint and test script runs, pull-request and issue arguments, and the read-only command test of
// the orchestrator role. Pure functions of their words; none touches the file system.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dorv::block_bad_cmd_command_tests {

using Words = std::vector<std::string>;

// Quotes trimmed, the part after the last slash or backslash, a trailing ".exe" dropped; case kept.
std::string program_key(std::string_view word);
bool has_path_separator(std::string_view word);
bool is_self_invocation(std::string_view word);
Words strip_gh_repo_option(const Words& words);
bool is_read_only_inspection(std::string_view program, const Words& words);
bool is_read_only_gh_view(const Words& words);
bool is_read_only_gh(const Words& words);
// The words from the git subcommand on; none when a global option other than -C comes first.
std::optional<Words> git_subcommand_args(const Words& words);
bool is_read_only_git(const Words& args);
bool git_grep_opens_pager(const Words& args_after_grep);
bool is_allowed_search(const Words& words);
bool ast_grep_applies_rewrite(const Words& words_after_script);
bool runs_lint_or_test_script(const Words& words);
bool is_plain_push(const Words& git_args);
std::optional<std::string> worktree_path_argument(const Words& words_after_subcommand);

// "#45", "45" and a pull-request address ending in /pull/45 all give "45".
std::optional<std::string> number_from_reference(std::string_view text);
std::optional<std::string> pr_number_argument(const Words& words_after_subcommand);

struct FeatureRef {
  std::string branch;
  std::optional<std::string> pr;
};
enum class MergeTarget { feature_pr, other_pr, none_named };
MergeTarget merge_target(const Words& words_after_merge, const FeatureRef& feature);

struct BadWord {
  std::string word;
};
struct IssueRef {
  std::optional<std::string> number;
};
std::variant<BadWord, IssueRef> parse_issue_comment_args(const Words& words_after_comment);
bool closes_issue(const Words& words);
bool creates_issue(const Words& words);

// The read-only command test (messages name grind-orchestrator): the refusal, or none.
std::optional<std::string> check_read_only_command(std::string_view command);

}  // namespace dorv::block_bad_cmd_command_tests
