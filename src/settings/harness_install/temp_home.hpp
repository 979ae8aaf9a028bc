#pragma once
// Around the native Claude Code installer: a temporary install home, the link into the user's
// ~/.local/bin afterwards, recognising such homes, and the processor features a native build needs.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::harness_install {

namespace fs = std::filesystem;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kTempHomePrefix = "dorv-claude-home-";
// The file name of the native Claude Code binary here.
inline constexpr const char* kClaudeBinaryName = "claude";

common::Result<fs::path> create_temporary_install_home();
EnvPairs env_without_home(const EnvPairs& env);
EnvPairs installer_env_with_home(const EnvPairs& env, const fs::path& temp_home);
fs::path temporary_claude_binary_path(const fs::path& home);
common::Result<std::pair<fs::path, fs::path>> link_claude_from_temporary_home(
    const fs::path& temp_home, const fs::path& user_home);
std::optional<fs::path> temporary_install_home_of(const fs::path& binary);
std::vector<std::string> missing_cpu_features();

// The first executable `name` on PATH (a name with a separator is looked up as given).
std::optional<fs::path> find_executable(std::string_view name);
std::optional<fs::path> find_executable_in(std::string_view name, std::string_view path_list);

}  // namespace dorv::harness_install
