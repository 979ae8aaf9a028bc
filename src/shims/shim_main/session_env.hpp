#pragma once
// What a launch gives its agent so the shims stand first on its PATH: the version directory's
// session shim folder (`rm-shim`: gh, git, rm, safe-rm, safe-mktemp) and interpreter folder
// (`shims`: python, python3, rm, safe-rm, safe-mktemp) installed as links of the version image,
// the real gh, git and Python behind them, the gh shim's switches, the session folder and the
// shim interface version. Git is made non-interactive.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::shim_main::session_env {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct SessionShims {
  std::filesystem::path rm_shim_dir;
  std::filesystem::path shims_dir;
  EnvChanges env;
};

// `path_value` is the agent's PATH before the shims; `exe` the main executable. An installation
// that fails prints one warning, announces no shims and gives its cause.
common::Result<SessionShims> prepare_session_shims(const std::filesystem::path& home,
                                                   const std::filesystem::path& exe,
                                                   const std::string& path_value);

// The interpreter aliases (python, python3, rm, safe-rm, safe-mktemp) of `exe`'s version in
// `<version dir>/shims`, each a link or copy of the version image; the number placed or
// replaced (0 when all were current).
common::Result<std::size_t> install_python_shims(const std::filesystem::path& home,
                                                 const std::filesystem::path& exe);

// The first python3, python3.13 ... python3.8, python in each PATH folder in turn.
std::optional<std::filesystem::path> find_python(const std::string& path_value,
                                                 const std::vector<std::filesystem::path>& skip,
                                                 const std::filesystem::path& exe);

// `folder` first on a PATH value, its other occurrences dropped.
std::string build_shim_path(const std::string& path_value, const std::filesystem::path& folder);

}  // namespace dorv::shim_main::session_env
