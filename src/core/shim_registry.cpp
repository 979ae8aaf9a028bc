#include "core/shim_registry.hpp"

#include <unistd.h>

#include <filesystem>

#include "common/env.hpp"
#include "core/state_paths.hpp"

namespace dorv::shim_registry {
namespace fs = std::filesystem;

std::vector<std::string> resolve_argv_past_shims(std::vector<std::string> argv) {
  if (argv.empty() || (argv[0] != "git" && argv[0] != "gh")) return argv;
  if (auto real = find_real_target_on_path(argv[0])) argv[0] = real->string();
  return argv;
}

std::optional<fs::path> find_real_target_on_path(std::string_view name) {
  std::vector<fs::path> shim_dirs;
  if (auto st = state_paths::state_dir()) {
    for (const char* d : {"shims", "rm-shim", "helper-bin"}) {
      std::error_code ec;
      auto c = fs::weakly_canonical(*st / d, ec);
      shim_dirs.push_back(ec ? *st / d : c);
    }
  }
  auto path = common::env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    auto canon = fs::weakly_canonical(dir, ec);
    bool is_shim = false;
    for (const auto& s : shim_dirs) is_shim = is_shim || (!ec && canon == s);
    if (is_shim) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec))
      return candidate;
  }
  return std::nullopt;
}

}  // namespace dorv::shim_registry
