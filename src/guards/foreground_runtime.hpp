#pragma once
// Checkout roots as the foreground runtime sees them.
#include <filesystem>

namespace dorv::foreground_runtime {
// The folder holds a `.git` entry (a folder, or the file of a linked worktree).
bool is_git_checkout_root(const std::filesystem::path& dir);
}  // namespace dorv::foreground_runtime
