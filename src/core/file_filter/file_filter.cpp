/*
 * Decides by folder name and content which directories a tree walk leaves out.
 */
#include "core/file_filter/file_filter.hpp"

#include <algorithm>
#include <array>

namespace dorv::file_filter {

namespace fs = std::filesystem;

bool is_dependency_dir_name(std::string_view name) {
  // One dot only: ".vendor" matches, "..vendor" does not.
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  static constexpr std::array<std::string_view, 8> kNames = {
      "deps",        "dist",        "vendor",      "external",
      "third_party", "third-party", "subprojects", "node_modules"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool should_prune_walk_dir(const fs::path& root, const fs::directory_entry& entry) {
  std::error_code ec;
  // The link itself is examined, so a link to a folder is not a directory here.
  const auto st = entry.symlink_status(ec);
  if (ec || !fs::is_directory(st)) return false;
  // Must precede the .git test, or a root that is itself a checkout would be pruned.
  if (std::equal(entry.path().begin(), entry.path().end(), root.begin(), root.end())) return false;
  if (fs::exists(fs::symlink_status(entry.path() / ".git", ec))) return true;
  return is_dependency_dir_name(entry.path().filename().string());
}

}  // namespace dorv::file_filter
