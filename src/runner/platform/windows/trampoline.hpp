#pragma once
// The runtime-cache hop: when DORV_USE_RUNTIME_CACHE is set, a launch runs from a private copy
// of this very version under `~/.dorv/runtime/dorv-<version>/` instead of the file the user
// started (which can then be replaced while agents run), and this process ends with the copy's
// exit code.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::platform::windows::trampoline {

// The cached executable's name on this platform.
inline constexpr std::string_view kCachedName = "dorv";

std::optional<std::filesystem::path> runtime_dir();
std::optional<std::filesystem::path> cached_executable_path();
bool is_running_from_runtime_cache(const std::filesystem::path& exe);
// Copies `exe` into the cache once (under the version folder's lock) and returns the copy.
common::Result<std::filesystem::path> ensure_cached_executable(const std::filesystem::path& exe);
// Runs the program with our standard streams and gives its exit code; an error when it cannot
// be started.
common::Result<int> run_relaying_stdio(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);
// No hop (nothing: the caller goes on), the copy's exit code after a hop (the caller ends with
// it), or the error. The daemon and the session worker never hop.
common::Result<std::optional<int>> hop_to_runtime_cache(
    std::optional<std::string_view> hidden_command, const std::vector<std::string>& args);

}  // namespace dorv::platform::windows::trampoline
