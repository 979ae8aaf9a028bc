/*
 * Finds the real git or gh behind the wrapper folders that a session puts on PATH. The search
 * first collects the canonical paths of those folders, then tries the target recorded in the
 * environment, then walks PATH and skips each collected folder. Both routes compare canonical
 * paths, so a folder reached through a link is still recognised.
 */
#include "core/shim_registry.hpp"

#include <unistd.h>

#include <filesystem>

#include "common/env.hpp"
#include "core/state_paths.hpp"

namespace dorv::shim_registry {
namespace fs = std::filesystem;

std::vector<std::string> resolve_argv_past_shims(std::vector<std::string> argv) {
  // Only the bare names match; a program given with a path, such as "/usr/bin/git", is left as it
  // is.
  if (argv.empty() || (argv[0] != "git" && argv[0] != "gh")) return argv;
  if (auto real = find_real_target_on_path(argv[0])) argv[0] = real->string();
  return argv;
}

std::optional<fs::path> find_real_target_on_path(std::string_view name) {
  std::vector<fs::path> shim_dirs;
  auto add = [&](const fs::path& d) {
    std::error_code ec;
    auto c = fs::weakly_canonical(d, ec);
    shim_dirs.push_back(ec ? d : c);
  };
  // Without a state directory the list stays empty and no PATH folder is skipped.
  if (auto st = state_paths::state_dir()) {
    for (const char* d : {"shims", "rm-shim", "helper-bin"}) add(*st / d);
    // Every version directory's shim folders too: a session puts one of them first on PATH.
    std::error_code ec;
    // A missing versions folder sets ec, which ends the loop without an exception.
    for (fs::directory_iterator it(*st / "versions", ec), end; !ec && it != end; it.increment(ec))
      for (const char* d : {"shims", "rm-shim", "helper-bin"}) add(it->path() / d);
  }
  auto in_shim_dir = [&](const fs::path& file) {
    std::error_code ec;
    // The file itself is resolved before its parent is taken, so a link elsewhere that points into
    // a shim folder is refused too.
    auto parent = fs::weakly_canonical(file, ec).parent_path();
    for (const auto& s : shim_dirs)
      if (!ec && parent == s) return true;
    return false;
  };
  // The real program the session recorded behind its shims, when it is one.
  if (name == "git" || name == "gh")
    if (auto target =
            common::env::get(name == "git" ? "DORV_GIT_SHIM_TARGET" : "DORV_GH_SHIM_TARGET")) {
      const fs::path t(*target);
      std::error_code ec;
      if (t.is_absolute() && fs::is_regular_file(t, ec) && !in_shim_dir(t)) return t;
    }
  auto path = common::env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6 and stops past size 5.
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
    // X_OK also succeeds on a searchable directory, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec))
      return candidate;
  }
  return std::nullopt;
}

}  // namespace dorv::shim_registry
