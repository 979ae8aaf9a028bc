#pragma once
// The folder a recorded command line pointed at: the first argument (or the value after the "="
// of an option) that names an existing folder, joined to the recorded working folder.
#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace dorv::worktrees {

// `argv` is the recorded array; items that are not strings, empty texts and texts that begin
// with "-" are passed over.
std::optional<std::filesystem::path> first_existing_dir_arg(const nlohmann::json& argv,
                                                            const std::filesystem::path& cwd);

}  // namespace dorv::worktrees
