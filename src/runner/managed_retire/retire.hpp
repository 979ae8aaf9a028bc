#pragma once
// Files dorv writes for the agents carry "managed-by: dorv"; one it no longer writes is removed,
// but only while it still carries the marker: without it the file is the user's.
#include <filesystem>
#include <string_view>

namespace dorv::managed_retire {

inline constexpr std::string_view kManagedMarker = "managed-by: dorv";

// True when this call removed the file.
bool retire_managed_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace dorv::managed_retire
