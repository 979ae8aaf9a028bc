#pragma once
// `dorv optimize`: opts a Rust project, or all of the user's projects, into routing the toolchain
// through `wendl`, and installs `wendl` (pinned, with a time limit) through `uv`.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dorv::optimize {

// The release every install asks for: the first with the `shims` verb. A floating "latest"
// would run whatever the package index serves that day.
inline constexpr const char* kWendlPin = "0.7.55";
inline constexpr std::chrono::seconds kInstallLimit{300};

struct Request {
  bool dry_run = false;
  bool global = false;
  bool repo = false;
  bool install_wendl = true;
  bool use_wendl_shims = true;
  std::string wendl_version = "latest";
  std::chrono::seconds install_limit = kInstallLimit;
};

int run_optimize(const Request& r);

// <git root of the current folder, or the folder itself>/.dorv/settings.json.
common::Result<std::filesystem::path> repo_settings_path();
std::filesystem::path wendl_install_dir(const std::filesystem::path& home);
// The settings text with optimize.rust set; refused when the text is not a JSON object, so a
// file of another shape is never replaced.
common::Result<std::string> with_rust_directive(const std::string& text, bool use_wendl_shims,
                                                bool install_wendl);
// The .gitignore text that keeps .dorv/settings.json tracked.
std::string unignored_gitignore(const std::string& text);
// The pin of --wendl-version that is ignored (trimmed; none for "latest").
std::optional<std::string> ignored_version_pin(std::string_view pin);

}  // namespace dorv::optimize
