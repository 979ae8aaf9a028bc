#pragma once
// Owner-only state files written whole: the bytes go to a temporary sibling
// `.<name>.<pid>.<unix-nanos>.tmp` (mode 0600, created exclusively), are flushed, and one rename
// puts them in place, so a reader sees the old file or the new one, never a torn one. Parent
// folders are created 0700.
//
// Private to the launch records until the shared atomic writer of the state paths lands; then
// these calls move to it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::launch_plan {

common::Result<void> write_private_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes);

// Creates `dir` and its missing parents with mode 0700.
common::Result<void> create_private_dirs(const std::filesystem::path& dir);

// Files of `folder` whose extension is exactly "json", in listing order; empty when the folder
// cannot be listed.
std::vector<std::filesystem::path> list_json_files(const std::filesystem::path& folder);

// Nanoseconds since the Unix epoch of the last modification, or none when it cannot be read.
std::optional<std::int64_t> modified_unix_nanos(const std::filesystem::path& path);

}  // namespace dorv::launch_plan
