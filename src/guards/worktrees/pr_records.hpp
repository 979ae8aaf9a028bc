#pragma once
// Pull requests as `gh` reports them, and what they say about one local branch. Squash merges
// leave a branch git cannot see as merged; its merged pull request can.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guards/worktrees/verdicts.hpp"

namespace dorv::worktrees {

struct PrRecord {
  std::uint64_t number = 0;
  std::string state;  // "OPEN", "MERGED", "CLOSED"; compared ignoring ASCII case
  std::string headRefName;
  std::string headRefOid;
  std::string baseRefName;  // empty when the lookup did not ask for it
};

// A JSON array of records; one unreadable record (a missing or repeated key, a wrong type)
// makes the whole list unreadable.
std::optional<std::vector<PrRecord>> parse_pr_records(std::string_view json, bool with_base);

struct PrEvidence {
  PrState state = PrState::NoInfo;
  std::uint64_t number = 0;
  Tri head_covers = Tri::Unknown;  // merged only
};
// Asked whether the branch tip is the head `oid` or one of its ancestors.
using HeadCheck = std::function<Tri(const std::string& oid)>;
PrEvidence judge_pr_evidence(std::string_view branch,
                             const std::optional<std::vector<PrRecord>>& records,
                             const HeadCheck& head_check);

// Every pull request of the repository through `gh` (`origin` must be on GitHub); none when the
// lookup is unavailable for any reason.
std::optional<std::vector<PrRecord>> list_repo_prs(const std::filesystem::path& dir,
                                                   std::uint32_t limit,
                                                   std::chrono::seconds time_limit);
// The same for the pull requests whose head is `branch` (`gh`'s own default count).
std::optional<std::vector<PrRecord>> list_branch_prs(const std::filesystem::path& dir,
                                                     const std::string& branch,
                                                     std::chrono::seconds time_limit);
// "owner/repo" of a GitHub remote URL.
std::optional<std::string> github_owner_repo(std::string_view url);

}  // namespace dorv::worktrees
