#pragma once
// Path predicates shared by guards and maintenance walks: which folder names mark dependency
// trees and when a walk must not descend into a folder.
#include <filesystem>
#include <string_view>

namespace dorv::file_filter {

// deps, dist, vendor, external, third_party, third-party, subprojects, node_modules, after one
// leading "." is removed; byte for byte.
bool is_dependency_dir_name(std::string_view name);

// A walk skips a folder below its root that is a nested checkout (holds a .git entry) or a
// dependency tree; files, links and the root itself are never pruned.
bool should_prune_walk_dir(const std::filesystem::path& root,
                           const std::filesystem::directory_entry& entry);

}  // namespace dorv::file_filter
