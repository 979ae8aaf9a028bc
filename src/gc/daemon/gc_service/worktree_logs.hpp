#pragma once
// Stray ".log" files at the top of the managed worktrees root belong to no worktree: each
// maintenance pass that acts moves those older than an hour into `<root's parent>/logs/worktrees`
// and expires archived logs older than 7 days or past 256 MiB in total, oldest first.
#include <cstdint>
#include <filesystem>

namespace dorv::daemon::gc_service {

struct LogArchiveResult {
  std::uint64_t moved = 0;
  std::uint64_t expired = 0;
  std::uint64_t expired_bytes = 0;
};

std::filesystem::path worktree_log_archive_dir(const std::filesystem::path& worktrees_root);
LogArchiveResult archive_stray_worktree_logs(const std::filesystem::path& root,
                                             const std::filesystem::path& archive,
                                             std::int64_t now_unix);
// The pass's step: archive and expire, and the line when anything moved or expired.
void tidy_worktree_logs(const std::filesystem::path& root, std::int64_t now_unix);

}  // namespace dorv::daemon::gc_service
