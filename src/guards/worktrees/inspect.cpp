/*
 * Gathers evidence about each worktree of a repository, has worktree_verdict judge it and hands
 * the result to a sink as one row per worktree. Cheap facts such as existence, locks and processes
 * inside come first; the slower git and pull request probes run only if none of those rules them
 * out. A probe that fails leaves an unknown in the evidence, and the row is still sent. Leftover
 * folders that git does not list take a separate, shorter path through reservation_row, and
 * reservation_drift_reason compares a fresh row with what a removal requires.
 */
#include "guards/worktrees/inspect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "core/path_norm.hpp"
#include "core/process_scan/scan.hpp"
#include "guards/worktrees/branch_probes.hpp"
#include "guards/worktrees/porcelain.hpp"
#include "guards/worktrees/probes.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

namespace {

// True when the path exists or the question itself failed.
bool exists_or_unknown(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a dangling link exists too. Only ENOENT means absent; a
  // permission error gives true.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Zero stands for an unknown time, which reservation_row relies on when it asks for at least 1.
std::uint64_t modified_unix(const fs::path& p) {
  auto t = file_modified_time(p);
  return t && *t > 0 ? static_cast<std::uint64_t>(*t) : 0;
}

std::int64_t now_unix() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Known true, known false, or unknown (an unavailable snapshot).
Tri process_cwd_inside(const ForeignProcessPaths& snapshot, const fs::path& p) {
  if (!snapshot.available) return Tri::Unknown;
  auto key = fs::path(path_norm::path_match_key(p));
  for (const auto& q : snapshot.paths)
    if (path_inside(path_norm::path_match_key(q), key)) return Tri::Yes;
  return Tri::No;
}

}  // namespace

bool is_strictly_under(const fs::path& path, const fs::path& root) {
  // Both sides are resolved first, so a link on the way to either does not hide that one contains
  // the other. The root itself is not under itself.
  auto p = canonical_or_raw(path), r = canonical_or_raw(root);
  return p != r && path_inside(p, r);
}

bool any_path_inside(const std::vector<fs::path>& paths, const fs::path& path) {
  auto key = fs::path(path_norm::path_match_key(path));
  for (const auto& p : paths)
    if (path_inside(path_norm::path_match_key(p), key)) return true;
  return false;
}

// No row is sent when the environment redirects git or the listing fails, so an absence of rows
// does not prove that there are no worktrees. With `only` set, at most the matching entry is
// inspected.
void inspect_repo_worktrees(const fs::path& repo, const std::optional<fs::path>& only,
                            const std::vector<fs::path>& live_session_dirs,
                            const ForeignProcessPaths& snapshot, const PrSource& prs,
                            const std::optional<fs::path>& managed_root, const RowSink& sink) {
  if (git_env_redirects_present()) return;
  auto list = run_command_with_timeout("git", repo.string(), {"worktree", "list", "--porcelain"},
                                       std::chrono::seconds(5));
  if (!list || list->exit_code != 0) return;
  auto entries = parse_worktree_porcelain(list->stdout_text);
  std::optional<fs::path> main;
  // Git lists the main checkout first; the rows carry its path as their repository.
  if (!entries.empty()) main = canonical_or_raw(entries.front().path);
  std::string repo_text = main ? main->string() : repo.string();
  std::vector<fs::path> live;
  for (const auto& d : live_session_dirs) live.push_back(canonical_or_raw(d));
  auto only_c = only ? std::optional(canonical_or_raw(*only)) : std::nullopt;
  // The outer optional tells whether the source was asked, the inner one whether it answered. A
  // failed answer is kept too, so the source is asked at most once per call, and not at all if no
  // worktree gets that far.
  std::optional<std::optional<std::vector<PrRecord>>> pr_cache;
  for (const auto& e : entries) {
    if (e.bare) continue;
    auto p = canonical_or_raw(e.path);
    if (only_c && p != *only_c) continue;
    WorktreeEvidence ev;
    ev.main_checkout = main && p == *main;
    ev.exists = exists_or_unknown(e.path);
    auto cwd_inside = process_cwd_inside(snapshot, p);
    bool session_inside = any_path_inside(live, p);
    // A live session folder inside counts even when the process snapshot is unavailable.
    ev.process_inside = session_inside || cwd_inside == Tri::Yes;
    ev.process_table_unavailable = cwd_inside == Tri::Unknown;
    if (e.locked) {
      auto pid = e.lock_reason ? parse_lock_pid(*e.lock_reason) : std::nullopt;
      // A lock that names no readable pid cannot be shown to be stale, so it counts as live.
      if (!e.lock_reason || !pid)
        ev.locked_live = true;
      else if (*pid != 0 && process_scan::process_start_secs(*pid))
        ev.locked_live = true;
      else
        ev.locked_live = managed_root && is_strictly_under(p, *managed_root);
    }
    ev.detached = !e.branch || e.detached;
    std::optional<fs::path> admin;
    if (managed_root) {
      ev.inside_root = is_strictly_under(p, *managed_root);
      admin = resolve_worktree_admin_dir(p, canonical_or_raw(*managed_root));
    }
    if (ev.process_inside && admin) touch_last_session_marker(*admin);
    std::optional<std::string> head;
    // A checkout below the managed root whose admin folder was not resolved is not probed either.
    bool probe = ev.exists && !ev.main_checkout && !ev.locked_live &&
                 !ev.process_table_unavailable && !ev.process_inside && !ev.detached &&
                 !(ev.inside_root && !admin);
    // The lambda is called at once; a return inside it ends the probing but not the loop pass, so
    // the verdict below still sees what was gathered.
    [&] {
      if (!probe) return;
      auto dirty = probe_dirty_status(p);
      ev.dirty = dirty.tracked;
      ev.untracked = dirty.untracked;
      // Unknown stops here as well as Yes: the later probes need both answers to be a definite No.
      if (ev.dirty != Tri::No || ev.untracked != Tri::No) return;
      if (ev.inside_root) {
        // Ignored files do not show up in the status above. Content other than caches is therefore
        // reported as untracked, and a failed look as Unknown.
        auto hidden = ignored_content_is_only_caches(p);
        if (hidden != Tri::Yes) {
          ev.dirty = Tri::No;
          ev.untracked = hidden == Tri::Unknown ? Tri::Unknown : Tri::Yes;
          return;
        }
        if (!count_unpublished_private_refs(p, {})) {
          ev.dirty = Tri::Unknown;
          ev.untracked = Tri::No;
          return;
        }
      }
      auto rev = run_command_with_timeout("git", p.string(), {"rev-parse", "HEAD"},
                                          std::chrono::seconds(5));
      // Without a readable HEAD the later questions have no commit to start from, so the state
      // becomes Unknown.
      if (!rev || rev->exit_code != 0) {
        ev.dirty = Tri::Unknown;
        ev.untracked = Tri::No;
        return;
      }
      head = std::string(trim(rev->stdout_text));
      if (!pr_cache) pr_cache = prs ? prs() : std::nullopt;
      // The branch has a value here, because probe requires that the entry is not detached.
      auto branch = *e.branch;
      auto evidence = judge_pr_evidence(branch, *pr_cache, [&](const std::string& oid) {
        return is_ancestor_or_same(p, *head, oid);
      });
      ev.pr_state = evidence.state;
      ev.pr_number = evidence.number;
      ev.merged_head = evidence.head_covers;
      bool merged_covers = evidence.state == PrState::Merged && evidence.head_covers == Tri::Yes;
      // The patch search is skipped for an open pull request, or a merged one whose head covers
      // this HEAD; landed is then left Unknown.
      if (evidence.state == PrState::Open || merged_covers)
        ev.landed = Tri::Unknown;
      else
        ev.landed = find_patch_match(
            p, *head, [&](const std::string& c) { return commit_patch_fingerprint(p, c); });
      if (admin && evidence.state != PrState::Merged) {
        if (auto ahead = ahead_of_default(p, *head)) {
          ev.own_commits_known = true;
          ev.own_commits = ahead->ahead;
        }
        // A time in the future is not accepted as activity; the unsigned idle time would wrap to a
        // huge number.
        if (auto act = worktree_activity_unix_secs(p, *admin); act && *act <= now_unix()) {
          ev.activity_known = true;
          ev.idle_secs = static_cast<std::uint64_t>(now_unix() - *act);
        }
        // With no commits of its own the branch has nothing to look for on a remote, so the git
        // run is spared.
        if (ev.own_commits_known && ev.own_commits == 0 && evidence.state != PrState::Open) {
          ev.published = false;
        } else {
          auto n = git_stdout_if_success(p.string(),
                                         {"rev-list", "--count", *head, "--not", "--remotes"});
          // Counts the commits of HEAD that no remote-tracking ref reaches; zero means published,
          // and a failed run counts as not published.
          ev.published = n && trim(*n) == "0";
        }
      }
    }();
    auto verdict = worktree_verdict(ev);
    // The bare word is replaced by the time at which the grace ends. Idle for 3600 seconds gives
    // now + 82800; idle for 90000 gives now, since the remainder is kept from going below zero.
    if (verdict.reason == "grace") {
      verdict.reason =
          ev.activity_known
              ? fmt::format("grace until unix {}",
                            now_unix() + std::max<std::int64_t>(
                                             0, 86400 - static_cast<std::int64_t>(ev.idle_secs)))
              : std::string("checkout activity unavailable");
    }
    // The path is the one git printed, not the resolved one, and head is empty if probing stopped
    // before HEAD was read.
    sink(ReclaimRow{e.path.string(), repo_text, std::move(verdict.reason), verdict.cls, e.branch,
                    head, modified_unix(e.path), false});
  }
}

// Runs the same inspection for a single worktree with pull requests already fetched. None means
// that no row came, whether the worktree is not listed or the listing failed.
std::optional<ReclaimRow> inspect_one_worktree(const fs::path& repo, const fs::path& worktree,
                                               const std::vector<fs::path>& live_session_dirs,
                                               const ForeignProcessPaths& snapshot,
                                               const std::optional<std::vector<PrRecord>>& prs,
                                               const std::optional<fs::path>& managed_root) {
  std::optional<ReclaimRow> first;
  inspect_repo_worktrees(
      repo, worktree, live_session_dirs, snapshot, [&] { return prs; }, managed_root,
      [&](ReclaimRow r) {
        if (!first) first = std::move(r);
      });
  return first;
}

ReclaimRow reservation_row(const fs::path& path, const std::vector<fs::path>& live_session_dirs,
                           const ForeignProcessPaths& snapshot) {
  ReservationEvidence ev;
  ev.exists = exists_or_unknown(path);
  auto p = canonical_or_raw(path);
  auto cwd_inside = process_cwd_inside(snapshot, p);
  std::vector<fs::path> live;
  for (const auto& d : live_session_dirs) live.push_back(canonical_or_raw(d));
  ev.process_inside = any_path_inside(live, p) || cwd_inside == Tri::Yes;
  ev.process_table_unavailable = cwd_inside == Tri::Unknown;
  auto now = now_unix();
  auto mtime = modified_unix(path);
  // A time of zero or one in the future leaves the age unknown. With now 1000 and a time of 1200,
  // the unsigned subtraction below would wrap.
  ev.age_known = mtime >= 1 && static_cast<std::int64_t>(mtime) <= now;
  ev.age_secs = ev.age_known ? static_cast<std::uint64_t>(now) - mtime : 0;
  struct stat st {};
  // Any entry named ".git" counts, file or folder, since a linked worktree has a file there.
  ev.unlisted_checkout = ::lstat((path / ".git").c_str(), &st) == 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // The error is looked at first: after a failed open the iterator equals the end as well, and an
  // unreadable folder would pass for an empty one.
  ev.emptiness = ec ? Emptiness::Unlistable
                    : (it == fs::directory_iterator() ? Emptiness::Empty : Emptiness::HasEntries);
  auto verdict = reservation_verdict(ev);
  return ReclaimRow{path.string(), "",           std::move(verdict.reason),
                    verdict.cls,   std::nullopt, std::nullopt,
                    mtime,         true};
}

// None means the fresh row still allows the removal; otherwise the first failed condition is
// given, such as "now " followed by the new reason.
std::optional<std::string> reservation_drift_reason(const ReclaimRow& fresh, bool under_root) {
  if (!under_root) return "not under the worktree root";
  if (!fresh.is_reservation) return "no longer a reservation";
  if (fresh.status != ReclaimClass::reclaimable) return "now " + fresh.reason;
  return std::nullopt;
}

}  // namespace dorv::worktrees
