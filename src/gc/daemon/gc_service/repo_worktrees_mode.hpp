#pragma once
// Whether the GC looks after the worktrees of repositories, and whether it may act on them.
#include <optional>
#include <string>
#include <string_view>

namespace dorv::daemon::gc_service {

enum class RepoWorktreesMode { off, observe, on };

// DORV_GC_REPO_WORKTREES trimmed and lower-cased: empty, "1", "on", "yes", "true" give on; "0",
// "off", "no", "false" give off; anything else observe. Absent or not UTF-8: on.
RepoWorktreesMode repo_worktrees_mode_from(const std::optional<std::string>& value);
RepoWorktreesMode repo_worktrees_mode();

}  // namespace dorv::daemon::gc_service
