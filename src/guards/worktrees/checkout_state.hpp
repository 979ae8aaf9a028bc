#pragma once
// What a checkout on disk would lose if it were removed, from short git runs that take no
// optional locks and ignore the ambient repository. Whatever cannot be established counts
// against removal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dorv::worktrees {

enum class CheckoutState : std::uint8_t {
  CleanAndPushed = 0,
  UncommittedOrUnpushed = 1,
  MergedUpstream = 2,
  NotVerifiedCheckout = 3,
  Unreadable = 4,
};

CheckoutState checkout_state(const std::filesystem::path& path);
// The commits no remote-tracking ref holds, one hash a line; none when git did not complete.
std::optional<std::string> unpublished_commits(const std::filesystem::path& path, bool first_only);
// Every unpublished commit is on HEAD and "cherry" finds each patch in the default branch.
bool merged_upstream_by_patch(const std::filesystem::path& path);
// A linked worktree whose git directories lie outside it.
bool is_linked_worktree(const std::filesystem::path& path);
// The main checkout that owns `path` (a linked worktree gives its main checkout).
std::optional<std::filesystem::path> main_checkout_root(const std::filesystem::path& path);
// The canonical work trees of the submodules registered under `.git/modules` of `path` (nested
// ones too), from at most 512 directory entries.
std::vector<std::filesystem::path> submodule_worktree_paths(const std::filesystem::path& path);
// The repository roots named by the complete lines of an activity log (JSON objects with `cwd`
// and `argv`) after the offset in `cursor`, in order of first mention; at most 4 MiB a call. The
// cursor moves past the lines read.
std::vector<std::string> repo_roots_from_activity_log(const std::filesystem::path& log,
                                                      const std::filesystem::path& cursor);
// DORV_GC_EXTERN_REPO_MAX_AGE_SECS, else 86400.
std::uint64_t extern_repo_max_age_secs();

}  // namespace dorv::worktrees
