#pragma once
// `git worktree list --porcelain` as records, and what a worktree's lock says about its holder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::worktrees {

struct WorktreeEntry {
  std::filesystem::path path;  // as git printed it
  std::optional<std::string> head;
  std::optional<std::string> branch;  // without "refs/heads/"
  std::optional<std::string> lock_reason;
  bool bare = false;
  bool detached = false;
  bool locked = false;
  bool prunable = false;
};

// Never fails: lines it does not understand are skipped. The first entry is the main worktree.
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text);

// The process id after the first "pid " of a lock reason: the digits that follow directly, as a
// decimal unsigned 32-bit number; none when there are none or they do not fit.
std::optional<std::uint32_t> parse_lock_pid(std::string_view reason);

// "3d", "5h", "7m", "9s".
std::string format_age_compact(std::uint64_t seconds);

}  // namespace dorv::worktrees
