#pragma once
// Listing helpers of the launch-record folders (the records are written through
// state_paths::write_file_atomic).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace dorv::launch_plan {

// Files of `folder` whose extension is exactly "json", in listing order; empty when the folder
// cannot be listed.
std::vector<std::filesystem::path> list_json_files(const std::filesystem::path& folder);

// Nanoseconds since the Unix epoch of the last modification, or none when it cannot be read.
std::optional<std::int64_t> modified_unix_nanos(const std::filesystem::path& path);

}  // namespace dorv::launch_plan
