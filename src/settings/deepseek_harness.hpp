#pragma once
// The DeepSeek harness: its private npm prefix (a pinned dsh with a pinned Node.js under the home
// folder), the check of an installed launcher, `dsh-update`, and the per-model OpenRouter patch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::deepseek_harness {

inline constexpr std::string_view kVersion = "0.2.0-rc.2";
inline constexpr std::string_view kNodeVersion = "24.21.0";
inline constexpr std::string_view kPackage = "@deepseek-ai/dsh";

// <home>/.dorv/harnesses/dsh
std::filesystem::path install_dir(const std::filesystem::path& home);
// <install dir>/<version>/node_modules/.bin/dsh (dsh.cmd with `windows`).
std::filesystem::path launcher_path(const std::filesystem::path& home, bool windows = false);
// The launcher's folder when it lies in the private prefix and ends in node_modules/.bin.
std::optional<std::filesystem::path> managed_bin_dir(const std::filesystem::path& program,
                                                     const std::filesystem::path& home);
// `dir` in front of the old PATH value.
std::string prepend_path(const std::filesystem::path& dir, const std::optional<std::string>& old);
// The last 8 lines, joined by " | ".
std::string output_tail(std::string_view output);
std::vector<std::string> npm_install_argv(const std::filesystem::path& npm,
                                          const std::filesystem::path& staging);

struct CapturedRun {
  std::int32_t code = 0;
  std::string output;
};
// Overrides are added to this process's environment; the exit is awaited up to 900 seconds.
common::Result<CapturedRun> run_captured(
    const std::vector<std::string>& argv,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& overrides);

// Nothing when the launcher reports the pinned version, else why not.
std::optional<std::string> verify_version(const std::filesystem::path& launcher);
// The launcher of the version folder, installing it through npm when missing.
common::Result<std::filesystem::path> ensure_installed(const std::filesystem::path& home);
// The `dsh-update` command: 0 or 1.
int run_dsh_update();

// <home>/.dorv/harnesses/dsh/patches/openrouter-<model>.yml, the model made safe for a file name.
std::filesystem::path patch_file_path(const std::filesystem::path& home, const std::string& model);
// The patch file for an OpenRouter launch with a model text and a known home; none otherwise.
std::optional<std::filesystem::path> openrouter_patch_path(
    launch_plan::ModelProvider provider, const std::optional<std::string>& model,
    const std::optional<std::filesystem::path>& home);

}  // namespace dorv::deepseek_harness
