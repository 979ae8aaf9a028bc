#pragma once
// Where the program keeps the worktrees it manages.
#include <filesystem>
#include <optional>

namespace dorv::worktrees {

// `~/.dorv/worktrees`; none when the home directory is unknown.
std::optional<std::filesystem::path> managed_worktrees_root();

}  // namespace dorv::worktrees
