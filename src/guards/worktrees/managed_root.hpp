#pragma once
// Where the program keeps the worktrees it manages.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "guards/worktrees/branches.hpp"

namespace dorv::worktrees {

// `~/.dorv/worktrees`; none when the home directory is unknown.
std::optional<std::filesystem::path> managed_worktrees_root();

// The NUL-terminated relative paths git prints with -z (`git ls-files --others --ignored
// --directory -z`); refused whole when a piece is empty, undecodable or not plain components.
common::Result<std::vector<std::filesystem::path>> parse_nul_path_list(std::string_view text);

// The pull-request lookup of the branch inventory for the branch checked out in `dir` now (the
// branch is read once, here): its pull requests through `gh` within 4 seconds.
std::function<std::optional<std::vector<PrRecord>>(const std::filesystem::path&)>
current_branch_prs_callback(const std::filesystem::path& dir);

// The session-start note on the checked-out branch of `dir`: landed work to retire, or commits
// after a merged pull request to publish; none otherwise.
std::optional<std::string> branch_hygiene_nudge(const std::filesystem::path& dir);

}  // namespace dorv::worktrees
