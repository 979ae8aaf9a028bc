#include "gc/legacy_worktree_root/legacy_worktree_root.hpp"

#include <fmt/format.h>
#include <chrono>
#include <system_error>

#include "common/home.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/run_command.hpp"
#include "hooks/block_bad_cmd/worktree_hooks.hpp"

namespace dorv::gc::legacy_worktree_root {

namespace fs = std::filesystem;

namespace {

constexpr auto kGitLimit = std::chrono::seconds(120);
constexpr std::string_view kNote = "legacy_worktree_root: ";

std::string shown(const fs::path& p) {
  return common::utf8::lossy(p.string());
}

// Moves a linked worktree with git; the error text when it could not.
std::optional<std::string> git_move(const fs::path& entry, const fs::path& dest) {
  auto common_dir = worktrees::run_command_with_timeout(
      "git", entry.string(), {"rev-parse", "--path-format=absolute", "--git-common-dir"},
      kGitLimit);
  if (!common_dir || common_dir->exit_code != 0)
    return std::string("git rev-parse --git-common-dir failed");
  const fs::path common_path(std::string(worktrees::trim(common_dir->stdout_text)));
  const fs::path repo = common_path.filename() == ".git" ? common_path.parent_path() : common_path;
  auto moved = worktrees::run_command_with_timeout(
      "git", repo.string(), {"worktree", "move", entry.string(), dest.string()}, kGitLimit);
  if (!moved) return std::string("git worktree move timed out or failed to start");
  if (moved->exit_code != 0)
    return fmt::format("git worktree move exited {}: {}", moved->exit_code,
                       worktrees::trim(moved->stderr_text));
  return std::nullopt;
}

}  // namespace

std::vector<std::string> migrate_legacy_worktree_root(const fs::path& home,
                                                      const std::vector<fs::path>& in_use) {
  const fs::path legacy = home / ".dorv" / "tmp-wt";
  const fs::path root = home / ".dorv" / "worktrees";
  std::error_code ec;
  fs::directory_iterator it(legacy, ec);
  if (ec) return {};
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::vector<std::string> notes;
  fs::create_directories(root, ec);
  if (ec) {
    notes.push_back(fmt::format("{}cannot create {}: {}", kNote, shown(root), ec.message()));
    return notes;
  }
  for (const auto& entry : entries) {
    const fs::path canonical = worktrees::canonical_or_raw(entry);
    bool busy = false;
    for (const auto& p : in_use)
      if (worktrees::path_inside(p, entry) || worktrees::path_inside(p, canonical)) busy = true;
    if (busy) {
      notes.push_back(fmt::format("{}skipped {} (in use)", kNote, shown(entry)));
      continue;
    }
    const std::string name = common::utf8::lossy(entry.filename().string());
    const auto sep = name.find("-wt-");
    const std::string repo = sep == std::string::npos ? name : name.substr(0, sep);
    const std::string folder = sep == std::string::npos ? "" : name.substr(sep + 4);
    const fs::path dest = block_bad_cmd::free_worktree_dir(root, repo, folder);
    std::optional<std::string> error;
    std::error_code git_ec;
    if (fs::is_regular_file(fs::symlink_status(entry / ".git", git_ec))) {
      error = git_move(entry, dest);
    } else {
      std::error_code rec;
      fs::rename(entry, dest, rec);
      if (rec) error = rec.message();
    }
    if (error)
      notes.push_back(fmt::format("{}left {}: {}", kNote, shown(entry), *error));
    else
      notes.push_back(fmt::format("{}moved {} -> {}", kNote, shown(entry), shown(dest)));
  }
  if (fs::remove(legacy, ec) && !ec)
    notes.push_back(fmt::format("{}removed {}", kNote, shown(legacy)));
  return notes;
}

void migrate_legacy_worktrees(const std::vector<fs::path>& protected_paths) {
  auto home = common::home_dir();
  if (!home) return;
  std::error_code ec;
  if (!fs::exists(*home / ".dorv" / "tmp-wt", ec)) return;  // the usual case: nothing to scan for
  auto processes = worktrees::collect_foreign_process_paths();
  if (!processes.available) return;
  std::vector<fs::path> in_use = protected_paths;
  in_use.insert(in_use.end(), processes.paths.begin(), processes.paths.end());
  for (const auto& note : migrate_legacy_worktree_root(*home, in_use))
    common::log::plain("gc: {}", note);
}

}  // namespace dorv::gc::legacy_worktree_root
