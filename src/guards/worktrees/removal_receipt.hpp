#pragma once
// The removal receipt of a managed worktree: written just before `git worktree remove`, rewritten
// when a removal is seen to leave the folder behind while its Git state still matches, and deleted
// once the folder is gone, so that an interrupted removal can be recognised and finished later.
// Receipts live in `worktree-removal-receipts` beside the managed root, one file per worktree
// named by the SHA-256 of the worktree path's match key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::worktrees {

struct FileTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct RemovalReceipt {
  std::filesystem::path path;
  std::filesystem::path repo;
  std::filesystem::path admin;
  std::string tip;
  FileTime created;
  FileTime prepared;
  bool observed_partial = false;
  std::vector<std::pair<std::string, FileTime>> caches;
};

std::filesystem::path removal_receipts_dir(const std::filesystem::path& root);
std::filesystem::path removal_receipt_path(const std::filesystem::path& root,
                                           const std::filesystem::path& worktree);
std::string removal_receipt_json(const RemovalReceipt& receipt);
common::Result<RemovalReceipt> parse_removal_receipt(std::string_view text);
common::Result<void> write_removal_receipt(const RemovalReceipt& receipt,
                                           const std::filesystem::path& root);
std::optional<RemovalReceipt> read_removal_receipt(const std::filesystem::path& root,
                                                   const std::filesystem::path& worktree);
// The creation time of a path itself (links not followed); its change time where the file system
// keeps no birth time.
std::optional<FileTime> creation_time(const std::filesystem::path& path);
// (relative path, creation time) when `worktree`/`rel` is a tagged cache directory.
std::optional<std::pair<std::string, FileTime>> tagged_cache_entry(
    const std::filesystem::path& worktree, std::string_view rel);

// The receipt of `worktree` (a direct child of `root`) at `tip`; none when its admin directory,
// metadata or ignored entries cannot be read.
std::optional<RemovalReceipt> prepare_removal_receipt(const std::filesystem::path& root,
                                                      const std::filesystem::path& worktree,
                                                      const std::filesystem::path& repo,
                                                      const std::string& tip);
// Every line of `git status --porcelain` is " D <path>" (and there is at least one).
bool status_shows_only_deletions(std::string_view status);
// The worktree is still registered, at the receipt's admin directory and tip, hides nothing that
// would be lost, and git sees only deleted working files: an interrupted removal.
bool probe_worktree_state(const std::filesystem::path& root, const std::filesystem::path& worktree,
                          const RemovalReceipt& receipt);
// When the probe holds, marks the receipt observed_partial and rewrites it (one warning on error).
void record_partial_removal(RemovalReceipt& receipt, const std::filesystem::path& root);
void delete_removal_receipt(const std::filesystem::path& root,
                            const std::filesystem::path& worktree);
// After a remnant was moved out of `registration`, the worktree's stale Git registration is
// removed from `repo`: "remnant quarantined", with ", original path is occupied", ", registration
// path is non-UTF-8" or ", registration retained: {error}" when it had to stay.
std::string remove_quarantined_remnant(const std::string& repo,
                                       const std::filesystem::path& registration);

}  // namespace dorv::worktrees
