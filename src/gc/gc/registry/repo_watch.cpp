/*
 * Finds the sub-folders of a repository's watched places that should be tracked, and inserts a row
 * for those not yet known. `register_repo_watches` runs `scan_watch_dir` over up to three folders,
 * each with its own kind, and adds up the new rows. `path_in_watch` applies the same name rule to
 * a single changed path, so both agree on which valid names count. `pid_locked_worktrees` stands
 * apart and asks Git, not the database, which worktrees are held by a process.
 */
#include "gc/gc/registry/repo_watch.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>

#include "common/utf8.hpp"
#include "core/process_scan/scan.hpp"
#include "guards/worktrees/porcelain.hpp"
#include "guards/worktrees/run_command.hpp"
#include "hooks/block_bad_cmd/worktree_hooks.hpp"

namespace dorv::gc::registry {

namespace fs = std::filesystem;

namespace {

// These names are also compared as literals in `watch_entry_name_matches` and passed by
// `register_repo_watches`, so a new kind needs changes in all three places.
constexpr std::array<std::string_view, 3> kRepoKinds = {"worktree", "extern-repo", "sibling-clone"};
constexpr std::array<std::string_view, 5> kSiblingPrefixes = {
    "dorv-pr-", "dorv-release-", "dorv-issue-", "wendl-wt-", "kelbrin-wt-"};

// `a` and `b` name the same place, component by component.
bool same_components(const fs::path& a, const fs::path& b) {
  // Works on the text alone: "/a/./b" equals "/a/b", but links are not resolved.
  return a.lexically_normal() == b.lexically_normal();
}

// The first component of `path` below `base`, or none when `path` is not under it.
std::optional<fs::path> first_below(const fs::path& path, const fs::path& base) {
  // Whole components are compared, not characters: "/r/w/agent-1/src" below "/r/w" gives
  // "agent-1", while "/r/wx" is not below "/r/w".
  auto p = path.lexically_normal(), b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return std::nullopt;
  }
  // An empty path means `path` is the base itself, which callers must keep apart from `nullopt`.
  if (pi == p.end() || pi->empty()) return fs::path();
  return *pi;
}

}  // namespace

// Returns the view from `kRepoKinds`, not the argument, so the result stays valid after the
// caller's text is gone.
common::Result<std::string_view> parse_repo_kind(std::string_view kind) {
  for (auto k : kRepoKinds)
    if (k == kind) return k;
  return common::fail("unknown GC watch kind: " + std::string(kind));
}

bool watch_entry_name_matches(std::string_view kind, std::string_view name,
                              const std::optional<fs::path>& repo_root) {
  if (kind == "worktree") return name.starts_with("agent-");
  if (kind == "extern-repo") return true;
  if (kind != "sibling-clone" || !repo_root) return false;
  const std::string own = repo_root->lexically_normal().filename().string();
  // A root such as "/" has no last name, so no sibling can be told from it and nothing matches.
  // The repository's own folder is refused here as well.
  if (own.empty() || !common::utf8::valid(own) || name == own) return false;
  auto fits = [&](std::string_view prefix) {
    // Something must follow the prefix: "dorv-pr-7" fits, a bare "dorv-pr-" does not.
    return name.size() > prefix.size() && name.starts_with(prefix);
  };
  for (auto p : kSiblingPrefixes)
    if (fits(p)) return true;
  // For a root "/src/acme" this accepts "acme-wt-3" and "acme-issue-9", but not "acme-old".
  return fits(own + "-wt-") || fits(own + "-issue-");
}

Result<WatchScanCounts> scan_watch_dir(Database& db, const fs::path& watch_dir,
                                       const std::optional<fs::path>& repo_root,
                                       std::string_view kind, std::optional<std::int64_t> now) {
  WatchScanCounts counts;
  std::error_code ec;
  fs::directory_iterator it(watch_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return counts;
  if (ec)
    return std::unexpected(
        RegistryError{RegistryError::Kind::Io,
                      fmt::format("read_dir({}): {}", watch_dir.string(), ec.message())});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while stepping through the listing ends the scan with the counts so far; only a
    // failure to open the folder is reported as `Io`.
    if (ec) break;
    const auto& entry = it->path();
    struct stat st {};
    // lstat: a link (or a folder swapped for one) is never registered, so never removed through.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string name = entry.filename().string();
    if (!common::utf8::valid(name) || !watch_entry_name_matches(kind, name, repo_root)) continue;
    if (kind == "sibling-clone" && repo_root) {
      if (same_components(entry, *repo_root)) continue;
      std::error_code e1, e2;
      // Catches a root that is reached through a link: if "/w/main" points to "/w/dorv-pr-1", that
      // folder fits by name yet is the repository itself. If either path cannot be resolved, the
      // two count as different.
      auto a = fs::canonical(entry, e1), b = fs::canonical(*repo_root, e2);
      if (!e1 && !e2 && a == b) continue;
    }
    const std::string path = entry.string();
    // Asked before Git is run, so known entries cost no child process, and their stored branch is
    // not refreshed here.
    auto known = tracked_entry_exists(db, kind, path);
    if (!known) return std::unexpected(known.error());
    if (*known) {
      ++counts.existing;
      continue;
    }
    std::optional<std::string> branch;
    if (auto out = worktrees::git_stdout_if_success(path, {"rev-parse", "--abbrev-ref", "HEAD"})) {
      auto t = std::string(worktrees::trim(*out));
      // Git prints "HEAD" when no branch is checked out, so that answer leaves the branch unset. A
      // failed Git call does the same, and the entry is still registered.
      if (!t.empty() && t != "HEAD") branch = std::move(t);
    }
    std::optional<std::string> agent;
    // The agent id is the full folder name, prefix included, such as "agent-7".
    if (kind == "worktree") agent = name;
    auto ok = insert_tracked_entry(db, kind, path,
                                   repo_root ? std::optional(repo_root->string()) : std::nullopt,
                                   std::move(branch), std::move(agent), now.value_or(0));
    if (!ok) return std::unexpected(ok.error());
    // An insert that reports false is counted neither as added nor as existing.
    if (*ok) ++counts.added;
  }
  return counts;
}

Result<std::uint64_t> register_repo_watches(Database& db, const fs::path& repo_root,
                                            std::optional<std::int64_t> now) {
  std::uint64_t added = 0;
  auto scan = [&](const fs::path& dir, std::string_view kind) -> Result<void> {
    auto c = scan_watch_dir(db, dir, repo_root, kind, now);
    if (!c) return std::unexpected(c.error());
    added += c->added;
    return {};
  };
  // The first scan that fails ends the whole call, and the folders after it are not visited.
  if (auto r = scan(repo_root / ".claude" / "worktrees", "worktree"); !r)
    return std::unexpected(r.error());
  if (auto r = scan(repo_root / ".extern-repos", "extern-repo"); !r)
    return std::unexpected(r.error());
  auto parent = repo_root.lexically_normal();
  // "/w/dorv/" ends in a separator and has no file name; one `parent_path` only drops that
  // separator, so the folder to scan is still "/w".
  if (!parent.has_filename()) parent = parent.parent_path();
  // The root "/" and a bare relative name such as "dorv" have no usable parent, so the sibling
  // scan is left out for them.
  if (parent.has_relative_path() && !parent.parent_path().empty())
    if (auto r = scan(parent.parent_path(), "sibling-clone"); !r) return std::unexpected(r.error());
  return added;
}

bool path_in_watch(std::string_view kind, const fs::path& path,
                   const std::optional<fs::path>& repo_root, const fs::path& watch_dir) {
  if (same_components(path, watch_dir)) return true;
  auto first = first_below(path, watch_dir);
  if (!first) return false;
  if (first->empty()) return true;
  const std::string name = first->string();
  // A name that is not valid UTF-8 cannot be judged by the rule, so the change counts as relevant;
  // a scan then skips that folder on its own.
  if (!common::utf8::valid(name)) return true;
  if (!parse_repo_kind(kind)) return false;
  return watch_entry_name_matches(kind, name, repo_root);
}

std::set<std::string> pid_locked_worktrees() {
  std::set<std::string> out;
  auto repo = block_bad_cmd::git_common_repo_root(".");
  if (!repo) return out;
  auto text = worktrees::run_git(repo->string(), {"worktree", "list", "--porcelain"}, 10, nullptr);
  if (!text) return out;
  for (const auto& e : worktrees::parse_worktree_porcelain(*text)) {
    // A lock without a reason names no process and is left out, even though Git regards the
    // worktree as locked.
    if (!e.locked || !e.lock_reason) continue;
    auto pid = worktrees::parse_lock_pid(*e.lock_reason);
    if (pid && *pid != 0 && process_scan::process_start_secs(*pid)) out.insert(e.path.string());
  }
  return out;
}

}  // namespace dorv::gc::registry
