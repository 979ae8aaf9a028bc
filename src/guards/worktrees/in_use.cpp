/*
 * Decides whether a source tree may be touched by comparing its canonical path with the working
 * folders of processes and the bind mounts of running containers. The process side comes from a
 * snapshot that can be taken once and used for several trees; the container side is asked of
 * docker anew on each check. Both sides tell an empty answer from a missing one, because a missing
 * one has to pin the tree.
 */
#include "guards/worktrees/in_use.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "core/path_norm.hpp"
#include "core/process_scan/scan.hpp"
#include "core/shim_registry.hpp"
#include "guards/rm_tool/roots.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> process_cwd(std::uint32_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// Bind sources of every running container; none when the list cannot be read.
std::optional<std::vector<std::string>> container_bind_sources(const fs::path& dir) {
  if (!common::env::get("PATH")) return std::nullopt;
  std::error_code ec;
  if (fs::read_symlink("/proc/self/exe", ec).empty() || ec) return std::nullopt;
  auto docker = shim_registry::find_real_target_on_path("docker");
  // No docker on PATH is a real answer, an empty list. The none returned elsewhere here means the
  // question stayed open.
  if (!docker) return std::vector<std::string>{};
  auto ps = run_command_with_timeout(docker->string(), dir.string(), {"ps", "--quiet"},
                                     std::chrono::seconds(5));
  if (!ps || ps->exit_code != 0) return std::nullopt;
  std::vector<std::string> ids;
  std::istringstream in(ps->stdout_text);
  for (std::string w; in >> w;) ids.push_back(w);
  if (ids.empty()) return std::vector<std::string>{};
  // Limits the length of the inspect command line; a longer list is treated as unanswered, not cut
  // short.
  if (ids.size() > 256) return std::nullopt;
  std::vector<std::string> args{"inspect", "--format", "{{json .Mounts}}"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto inspect =
      run_command_capture_stdout(docker->string(), dir.string(), args, std::chrono::seconds(10));
  if (!inspect || inspect->exit_code != 0) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream lin(inspect->stdout_text);
  for (std::string line; std::getline(lin, line);)
    if (!trim(line).empty()) lines.emplace_back(trim(line));
  // The format prints one line per container, so a differing count means that some container's
  // mounts are missing from the answer.
  if (lines.size() != ids.size()) return std::nullopt;
  std::vector<std::string> sources;
  for (const auto& line : lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    for (const auto& m : j) {
      if (!m.is_object() || !m.contains("Type") || !m["Type"].is_string()) return std::nullopt;
      // Volumes and other mount types name no host folder the user chose, so only binds are
      // collected.
      if (m["Type"].get<std::string>() != "bind") continue;
      if (!m.contains("Source") || !m["Source"].is_string()) return std::nullopt;
      auto src = m["Source"].get<std::string>();
      if (!fs::path(src).is_absolute()) return std::nullopt;
      sources.push_back(std::move(src));
    }
  }
  return sources;
}

}  // namespace

std::optional<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path canonical_or_raw(const fs::path& p) {
  return canonical_path(p).value_or(p);
}

// Compares whole components, so "/a/bc" is not inside "/a/b". An empty base contains every path.
bool path_inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    // A base "/a/b/" ends in an empty component that "/a/b/c" lacks; without this stop the
    // comparison would fail there.
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::set<std::uint32_t> own_git_descendant_pids(
    const std::map<std::uint32_t, std::pair<std::uint32_t, std::string>>& table,
    std::uint32_t self) {
  std::set<std::uint32_t> counted;
  // Passes repeat until one adds nothing, because the table is in pid order and a child can have a
  // lower pid than its parent. With self 10, git 30 under 10 and git 20 under 30, the first pass
  // adds 30 and the second adds 20.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : table) {
      if (counted.contains(pid)) continue;
      auto name = common::ascii::lower(info.second);
      bool git = name == "git" || name == "git.exe" || name.starts_with("git-");
      if (git && (info.first == self || counted.contains(info.first))) {
        counted.insert(pid);
        grew = true;
      }
    }
  }
  return counted;
}

ForeignProcessPaths collect_foreign_process_paths() {
  ForeignProcessPaths out;
  auto self = static_cast<std::uint32_t>(::getpid());
  // If even this process's own folder cannot be read, /proc is of no use, and the snapshot stays
  // unavailable instead of looking empty.
  if (!process_cwd(self)) return out;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> table;
  // Zombie and dead processes no longer have a working folder, so they are left out.
  for (const auto& [pid, info] : process_scan::process_table())
    if (info.state != 'Z' && info.state != 'X') table[pid] = {info.ppid, info.comm};
  if (!table.contains(self)) return out;
  auto own_git = own_git_descendant_pids(table, self);
  for (const auto& [pid, info] : table) {
    // Only git descendants are passed over; this process itself stays in, so its own working
    // folder can pin a tree.
    if (own_git.contains(pid)) continue;
    auto cwd = process_cwd(pid);
    if (!cwd) continue;
    std::error_code ec;
    auto c = fs::canonical(*cwd, ec);
    // A folder that no longer resolves is kept as the link text, so the process is not dropped.
    out.paths.push_back(ec ? *cwd : c);
  }
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  out.available = true;
  return out;
}

std::optional<std::string> check_source_tree_in_use(const fs::path& path,
                                                    const ForeignProcessPaths& snapshot) {
  auto binds = container_bind_sources(path);
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return "pinned: source path unreadable";
  // Both sides go through the same key function before they are compared; a raw path against a key
  // could miss a match.
  fs::path k = path_norm::path_match_key(canonical);
  if (!snapshot.available) return "pinned: process references unavailable";
  for (const auto& p : snapshot.paths)
    if (path_inside(path_norm::path_match_key(p), k))
      return "pinned: live process inside source tree";
  if (!binds) return "pinned: container references unavailable";
  for (const auto& src : *binds) {
    auto resolved = rm_tool::resolve_existing_prefix(src);
    if (!resolved) return "pinned: container bind references source tree";
    fs::path b = path_norm::path_match_key(*resolved);
    // Both directions matter: for a tree "/srv/x", a bind of "/srv" exposes all of it and a bind
    // of "/srv/x/data" uses a part.
    if (path_inside(b, k) || path_inside(k, b))
      return "pinned: container bind references source tree";
  }
  return std::nullopt;
}

// Takes a fresh process snapshot for each call; for many trees, collect once and call
// check_source_tree_in_use.
std::optional<std::string> source_tree_pin_reason(const fs::path& path) {
  return check_source_tree_in_use(path, collect_foreign_process_paths());
}

}  // namespace dorv::worktrees
