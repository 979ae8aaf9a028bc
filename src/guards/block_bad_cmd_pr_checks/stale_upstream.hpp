#pragma once
// The stale-upstream check: after a rebase or a force push, `git diff @{upstream}` holds the
// whole rebase delta. While the upstream is no longer an ancestor of HEAD such a diff is refused
// with the range that shows the branch's own change.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guards/block_bad_cmd_pr_checks/pr_checks_guard.hpp"

namespace dorv::block_bad_cmd_pr_checks {

// None, or ("STALE-UPSTREAM-BLOCKED", message). Git runs in `cwd` only after the cheap tests.
std::optional<GuardRefusal> check_stale_upstream(std::string_view command, std::string_view cwd);

// True for a word list `git [-C x] [-c k=v] [-opt]... diff ... <word with @{u} or @{upstream}>`.
bool is_upstream_diff(const std::vector<std::string>& words);

}  // namespace dorv::block_bad_cmd_pr_checks
