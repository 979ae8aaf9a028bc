#pragma once
// What a `gh pr merge` command line asks for, as the gh shim reads it before an administrator
// merge: the pull request, the repository, the head commit to match and the merge flags.
#include <optional>
#include <span>
#include <string>

namespace dorv::shim_admin_merge {

struct PrMergeTarget {
  std::optional<std::string> pr;  // number, URL or branch as given
  std::optional<std::string> repo;
  std::optional<std::string> match_head_commit;
  bool admin = false;
  bool auto_merge = false;
  bool help = false;
};

// The arguments after `gh`; present when they are `pr merge ...`.
std::optional<PrMergeTarget> parse_pr_merge_target(std::span<const std::string> args);

}  // namespace dorv::shim_admin_merge
