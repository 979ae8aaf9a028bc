/*
 * Maps a setting's text to off, observe or on, so that a mistyped value such as "of" gives
 * observe, under which the remnant pass labels folders but moves none.
 */
#include "gc/daemon/gc_service/repo_worktrees_mode.hpp"

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::daemon::gc_service {

RepoWorktreesMode repo_worktrees_mode_from(const std::optional<std::string>& value) {
  if (!value || !common::utf8::valid(*value)) return RepoWorktreesMode::on;
  const auto v = common::ascii::lower(common::ascii::trim(*value));
  // Trimming comes first, so a value of blanks also counts as empty.
  if (v.empty() || v == "1" || v == "on" || v == "yes" || v == "true") return RepoWorktreesMode::on;
  if (v == "0" || v == "off" || v == "no" || v == "false") return RepoWorktreesMode::off;
  return RepoWorktreesMode::observe;
}

RepoWorktreesMode repo_worktrees_mode() {
  return repo_worktrees_mode_from(common::env::get("DORV_GC_REPO_WORKTREES"));
}

}  // namespace dorv::daemon::gc_service
