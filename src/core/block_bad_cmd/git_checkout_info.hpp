#pragma once
// Which checkout a folder belongs to, its branch and its GitHub repository, read from the files
// of its `.git` folder alone (no git process), for the guards and the board.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dorv::block_bad_cmd {

struct GitCheckoutInfo {
  std::string path;         // the folder, made absolute
  std::string root;         // the folder holding `.git`, else `path`
  std::string key;          // path_norm::path_match_key of the root
  std::string github_repo;  // "owner/repo" of a GitHub origin, else empty
  std::string branch;       // empty for a detached or unreadable HEAD
  bool is_git = false;
};

GitCheckoutInfo read_git_head_and_origin(std::string_view dir);
// (checkout root, git folder) of the nearest `.git` folder or `gitdir:` file at or above start.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> find_git_dir_upwards(
    const std::filesystem::path& start);
std::string path_to_clean_string(const std::filesystem::path& p);

}  // namespace dorv::block_bad_cmd
