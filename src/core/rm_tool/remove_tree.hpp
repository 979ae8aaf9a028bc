#pragma once
// Tree removal that never stops at the first failure: read-only bits are cleared on the way,
// children go depth first, and every path that could not be removed is reported to a recorder so
// the caller can say what stayed behind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include "common/error.hpp"

namespace dorv::rm_tool {

// Counts failures and permission denials and keeps the first failing path.
struct DeleteFailures {
  std::uint64_t failures = 0;
  std::uint64_t permission_denied = 0;
  std::optional<std::filesystem::path> first_path;
  std::error_code first_error;
};

using FailureVisitor = std::function<void(const std::filesystem::path&, const std::error_code&)>;

// The failure recorder: one call per failing path.
void record_delete_failure(DeleteFailures& record, const std::filesystem::path& path,
                           const std::error_code& error);

// "could not delete {path}: {error}", " (and {n} other path(s))" when more failed, and an
// ownership hint when every failure was a permission denial; nothing when nothing failed.
std::optional<std::string> format_delete_failure_summary(const DeleteFailures& record);

// Adds the owner's write bit to the path and, for a real directory, to everything below it.
// Symbolic links are neither changed nor entered; errors are ignored.
void clear_readonly_tree(const std::filesystem::path& path);

// Removes a file, link or folder tree. A missing path is success. Links are removed, never
// followed. Every failure goes to `visitor`; removal goes on with the rest.
void remove_tree(const std::filesystem::path& path, const FailureVisitor& visitor);

// The same below an open directory: removes the entry `name` of `dir_fd`.
void remove_tree_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                    const FailureVisitor& visitor);

// Removes `path`, which must lie strictly below `root` (both absolute, compared by components
// after lexical normalisation, no ".."). Every folder from `root` down is opened relative to its
// parent with O_NOFOLLOW|O_DIRECTORY, so a folder swapped for a link on the way is refused rather
// than followed. The error says why it refused or what stayed behind; a missing path is success.
// The names from `root` down to `path` when `path` lies strictly below it, else why not.
common::Result<std::vector<std::string>> steps_beneath(const std::filesystem::path& root,
                                                       const std::filesystem::path& path);
// The entry is renamed to `kRemovingPrefix` + its name in the same folder before it is emptied, so
// a removal cut short never leaves a half-emptied folder under the entry's own name.
common::Result<void> remove_tree_beneath(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

inline constexpr std::string_view kRemovingPrefix = ".dorv-removing.";
// Finishes the removals cut short directly inside `root` (their audit lines were written before
// they began); how many were finished.
std::uint64_t resume_interrupted_removals(const std::filesystem::path& root);

}  // namespace dorv::rm_tool
