#pragma once
// Candidate deletion roots of the safe rm.
#include <filesystem>
#include <optional>
#include <vector>

namespace dorv::rm_tool {
std::vector<std::filesystem::path> root_unless_containing(
    const std::optional<std::filesystem::path>& candidate,
    const std::optional<std::filesystem::path>& reference);
}  // namespace dorv::rm_tool
