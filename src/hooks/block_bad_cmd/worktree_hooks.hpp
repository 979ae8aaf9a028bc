#pragma once
// The agent CLI's WorktreeCreate and WorktreeRemove hook events, answered here so that every
// agent worktree lives under `~/.dorv/worktrees` with a predictable folder and branch, starts
// from the repository's default remote branch, and is created only with the session's consent.
// Also the folder naming and reservation shared by everything that places checkouts side by side,
// and the repository root behind any checkout.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "guards/worktrees/consent.hpp"

namespace dorv::block_bad_cmd {

int handle_worktree_create(std::string_view payload, const worktrees::FlagGet& flags);
int handle_worktree_remove(std::string_view payload);

// At most 64 characters of letters, digits, "-", "." and "_" (others become "-"), "-" and "."
// trimmed from both ends; "worktree" when nothing is left.
std::string worktree_name_part(std::string_view text);
std::string slugify(std::string_view text);
std::optional<std::string> check_plain_component(std::string_view label, std::string_view text);
std::filesystem::path worktree_dir_name(const std::filesystem::path& parent, std::string_view slug,
                                        std::string_view suffix, unsigned ordinal);
common::Result<std::filesystem::path> reserve_worktree_dir(const std::filesystem::path& parent,
                                                           std::string_view slug,
                                                           std::string_view suffix);
std::filesystem::path free_worktree_dir(const std::filesystem::path& parent, std::string_view slug,
                                        std::string_view suffix);
// The folder holding git's common directory (a linked worktree gives its main checkout).
common::Result<std::filesystem::path> git_common_repo_root(const std::filesystem::path& dir);
bool branch_is_free(const std::filesystem::path& repo, std::string_view branch);

}  // namespace dorv::block_bad_cmd
