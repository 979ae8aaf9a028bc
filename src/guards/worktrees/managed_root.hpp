#pragma once
// Where the program keeps the worktrees it manages.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::worktrees {

// `~/.dorv/worktrees`; none when the home directory is unknown.
std::optional<std::filesystem::path> managed_worktrees_root();

// The NUL-terminated relative paths git prints with -z (`git ls-files --others --ignored
// --directory -z`); refused whole when a piece is empty, undecodable or not plain components.
common::Result<std::vector<std::filesystem::path>, std::string> parse_nul_path_list(
    std::string_view text);

}  // namespace dorv::worktrees
