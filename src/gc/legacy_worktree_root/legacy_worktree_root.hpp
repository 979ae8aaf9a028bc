#pragma once
// The move of worktrees from the earlier layout's root ~/.dorv/tmp-wt into the managed root
// ~/.dorv/worktrees: linked worktrees with `git worktree move`, anything else by rename, never an
// entry a live process works in. Every outcome is a note for the caller to print.
#include <filesystem>
#include <string>
#include <vector>

namespace dorv::gc::legacy_worktree_root {

std::vector<std::string> migrate_legacy_worktree_root(
    const std::filesystem::path& home, const std::vector<std::filesystem::path>& in_use);

// The GC service's run: the paths of other processes are the ones in use; nothing when the
// process table cannot be read or there is no home directory. Each note goes to the log as
// "[dorv] gc: {note}".
void migrate_legacy_worktrees(const std::vector<std::filesystem::path>& protected_paths = {});

}  // namespace dorv::gc::legacy_worktree_root
