#pragma once
// Whether a source tree (a managed worktree, a sibling clone, an external repository) is in use:
// a live process working inside it, or a running container bind-mounting it or something around
// it. Every question that cannot be answered pins the tree.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dorv::worktrees {

struct ForeignProcessPaths {
  std::vector<std::filesystem::path> paths;  // canonical where possible, sorted, unique
  bool available = false;
};

// This program's own git children (and theirs) among `table` (pid -> (parent, name)): the probes
// must not pin the trees they look at.
std::set<std::uint32_t> own_git_descendant_pids(
    const std::map<std::uint32_t, std::pair<std::uint32_t, std::string>>& table,
    std::uint32_t self);
ForeignProcessPaths collect_foreign_process_paths();
// A pin reason ("pinned: source path unreadable", "pinned: process references unavailable",
// "pinned: live process inside source tree", "pinned: container references unavailable",
// "pinned: container bind references source tree"), or none when the tree is free.
std::optional<std::string> check_source_tree_in_use(const std::filesystem::path& path,
                                                    const ForeignProcessPaths& snapshot);
std::optional<std::string> source_tree_pin_reason(const std::filesystem::path& path);

// `path` equals `base` or lies below it, whole components.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& base);
// The canonical path; none when it cannot be had. The second keeps the path as given then.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p);
std::filesystem::path canonical_or_raw(const std::filesystem::path& p);

}  // namespace dorv::worktrees
