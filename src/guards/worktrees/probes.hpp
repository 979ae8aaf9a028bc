#pragma once
// Facts about a managed worktree that git and the file system give without changing anything:
// its git admin directory (only when it really belongs to this folder), its last activity, whether
// its ignored content is only disposable caches and its index hides nothing, and whether private
// refs hold commits no remote has. The last-session marker is the only thing written here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guards/worktrees/verdicts.hpp"

namespace dorv::worktrees {

// A NUL-separated git listing (`-z`); none when it does not end in NUL.
std::optional<std::vector<std::string>> split_nul_listing(std::string_view output);
// A non-empty relative path of plain names (a trailing "/" allowed), no U+FFFD.
bool is_plain_relative_entry(std::string_view entry);

// A pointer file (`.git`, `commondir`, `gitdir`): a regular file, not a link, at most 64 KiB of
// UTF-8, trailing line ends removed.
std::optional<std::string> read_pointer_file(const std::filesystem::path& path);

// The canonical admin directory of worktree `w`, a direct child of `root`; none unless `w`'s
// `.git` points at it and it points back.
std::optional<std::filesystem::path> resolve_worktree_admin_dir(const std::filesystem::path& w,
                                                                const std::filesystem::path& root);
std::optional<std::vector<std::string>> list_ignored_entries(const std::filesystem::path& w);
// A folder (not a link) holding a `CACHEDIR.TAG` with the standard signature.
bool is_cache_directory(const std::filesystem::path& dir);
// Yes when no tracked file is hidden (skip-worktree, assume-unchanged) and every ignored entry is
// a cache directory; no when something would be lost; unknown when git could not tell.
Tri ignored_content_is_only_caches(const std::filesystem::path& w);
// True only when git counts zero commits in the worktree-private refs that no remote holds.
bool count_unpublished_private_refs(const std::filesystem::path& dir,
                                    const std::vector<std::string>& leading_args);
std::optional<std::int64_t> file_modified_time(const std::filesystem::path& path);
// The latest modification over the folder, its HEAD, index, reflog, marker and tracked files.
std::optional<std::int64_t> worktree_activity_unix_secs(const std::filesystem::path& w,
                                                        const std::filesystem::path& admin);
void touch_last_session_marker(const std::filesystem::path& admin);
// Marks the managed worktree that contains `path` (anything deep inside it) as just used.
void mark_worktree_last_session(const std::filesystem::path& path);
void mark_worktree_last_session(const std::filesystem::path& path,
                                const std::filesystem::path& managed_root);

}  // namespace dorv::worktrees
