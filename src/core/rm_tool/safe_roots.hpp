#pragma once
// Which configured root folders may serve as removal roots.
#include <filesystem>
#include <optional>
#include <vector>

namespace dorv::rm_tool {

// Keeps, in order and unchanged, the candidates that are absolute existing folders and, when the
// home folder is known, do not lie at or above it (a root may never be home or an ancestor).
std::vector<std::filesystem::path> retain_safe_roots(
    const std::vector<std::filesystem::path>& candidates,
    const std::optional<std::filesystem::path>& canonical_home);

}  // namespace dorv::rm_tool
