#pragma once
// What the git checkout of the current directory says before a `/do` target starts, and the
// starting-point verdict: a pure function of those answers and of the target.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::main {

struct PullRequestInfo {
  std::string state;
  std::uint64_t number = 0;
  std::string url;
};

struct CheckoutInspection {
  std::string base = "main";
  std::vector<std::string> dirty;
  std::optional<std::string> branch;  // absent: detached HEAD
  std::optional<PullRequestInfo> pr;
  std::optional<std::string> pr_error;
  std::optional<std::string> operation;  // "rebase" or "merge"
  std::uint32_t ahead = 0;
};

enum class StartingPointVerdict {
  Default,
  InProgress,
  StaleMerged,
  StaleEmpty,
  Dirty,
  Unrelated,
  Blocked,
  Unknown
};

// "default", "in_progress", "stale_merged", "stale_empty", "dirty", "unrelated", "blocked",
// "unknown".
std::string_view verdict_name(StartingPointVerdict verdict);

// git in `dir`: the output without trailing white space on exit 0, else
// "`git <args>` exited <code>: <trimmed output>", or the runner's error.
common::Result<std::string> run_git(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args);

common::Result<CheckoutInspection> inspect_checkout(const std::filesystem::path& dir);

// The pull request for the branch from `gh pr list --json number,state,url` output: the highest
// number wins, the later entry on a tie; none when no entry counts or the value is no list.
std::optional<PullRequestInfo> pick_pull_request(std::string_view gh_output,
                                                 std::optional<std::string>& error);

StartingPointVerdict starting_point_verdict(const CheckoutInspection& inspection,
                                            bool target_is_github_issue,
                                            std::uint64_t issue_number);

bool branch_mentions_issue(std::string_view branch, std::uint64_t issue_number);

}  // namespace dorv::main
