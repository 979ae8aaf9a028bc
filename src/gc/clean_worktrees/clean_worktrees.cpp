/*
 * Lists the worktrees of one repository, judges each linked one and removes the chosen ones after
 * confirmation. The terminal entry point finds the repository and hands over to the main routine,
 * which combines git's branch state, lock, folder age and verdicts gathered on a background
 * thread. Side-effect-free decision functions turn those facts into remove, reclaim, skip or
 * ignore. The table and plan are printed before any tree is touched, so a dry run or a declined
 * prompt ends there. Reclaim decisions go through the reclaim module and the others through git
 * with a direct-delete fallback, whose guards look at the tree again at removal time.
 */
#include "gc/clean_worktrees/clean_worktrees.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/process_scan/scan.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "gc/gc/purge.hpp"
#include "gc/reclaim/reclaim.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/inspect.hpp"
#include "guards/worktrees/managed_root.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::gc::clean_worktrees {

namespace fs = std::filesystem;
using worktrees::format_age_compact;
using worktrees::trim;

namespace {

// No value means that git failed, and callers treat that as an answer of its own. Output comes
// back untrimmed, so callers trim before they compare or parse.
std::optional<std::string> git_out(const fs::path& dir, const std::vector<std::string>& args,
                                   std::string* error = nullptr) {
  return worktrees::run_git(dir.string(), args, 60, error);
}

// Brings paths to one spelling for substring comparison. The slashes are turned first because the
// prefix test expects forward ones: `\\?\C:\Wt` becomes `//?/C:/Wt`, then `C:/Wt`, then `c:/wt`.
std::string norm(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  if (s.starts_with("//?/")) s.erase(0, 4);
  return common::ascii::lower(s);
}

// Whether the path exists; none when that cannot be told.
std::optional<bool> path_exists(const fs::path& p) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symlink still counts as existing.
  if (::lstat(p.c_str(), &st) == 0) return true;
  // Only ENOENT proves absence. Other errors, such as a denied parent folder, stay unknown so that
  // callers can take the cautious side.
  if (errno == ENOENT) return false;
  return std::nullopt;
}

// Unlock has to come first because prune passes over locked entries. Prune drops only entries
// whose folder is missing, so the tree must already be gone. Both results are ignored, which makes
// this a best-effort tidy-up.
void unlock_and_prune(const fs::path& repo, const fs::path& wt) {
  (void)git_out(repo, {"worktree", "unlock", wt.string()});
  (void)git_out(repo, {"worktree", "prune", "--expire=now"});
}

// Deletes the tree without git's help and then clears git's record of it. Returns none on success
// and the failure text otherwise, the reverse of how an optional result usually reads.
std::optional<std::string> fallback_remove(const fs::path& repo, const fs::path& wt) {
  // Looked up again although the caller has already checked, because a process may have entered
  // the tree while git was trying to remove it.
  if (auto live = live_processes_in_worktree(wt)) return live;
  auto e = path_exists(wt);
  if (!e) return fmt::format("checking whether {} exists: unreadable", wt.string());
  if (*e) {
    // The record is written before the deletion, and a failed write stops it, so no tree is
    // deleted here without a trace.
    if (auto a = delete_audit::append_audit_record(
            "worktree.fallback-remove", wt,
            "git-worktree fallback prune; fresh live-process guard passed");
        !a)
      return "refusing unaudited fallback removal: " + a.error().message();
    if (auto r = rm_tool::remove_tree_beneath(wt.parent_path(), wt); !r)
      return fmt::format("remove_dir_all({}): {}", wt.string(), r.error().message());
    // An unreadable path counts as still present. Otherwise the metadata could be pruned while
    // files remain.
    if (path_exists(wt).value_or(true))
      return fmt::format("{} still exists after remove_dir_all", wt.string());
  }
  unlock_and_prune(repo, wt);
  return std::nullopt;
}

// The removal of one planned worktree; removed with a note, or the failure.
struct Removal {
  bool removed = false;
  std::string note;  // removed: may be empty
};
// Runs the guards, writes the audit record, lets git try, and then judges by what is on disk
// rather than by git's answer alone. The direct fallback is reached only with force.
Removal remove_planned(const fs::path& repo, const fs::path& wt, bool force) {
  auto e = path_exists(wt);
  // A path that cannot be checked is treated as present, so the pin and hidden-work guards still
  // run. Only a path known to be gone skips them.
  if (e.value_or(true)) {
    if (auto pin = worktrees::source_tree_pin_reason(wt)) return {false, *pin};
    // Ignored files that are not caches (an `.env`, a local database) would be lost with the
    // tree, whatever `--force` says about committed work.
    if (auto hidden = purge::hidden_work_reason(wt))
      return {false, fmt::format("refusing to remove {}: {}", wt.string(), *hidden)};
  }
  // Force does not bypass this check. It runs at removal time because the confirmation prompt can
  // leave plenty of time for a process to start in the tree.
  if (auto live = live_processes_in_worktree(wt)) return {false, *live};
  if (auto a = delete_audit::append_audit_record(
          "worktree.git-remove", wt,
          fmt::format("repo={} force={}; live-process guard passed", repo.string(), force));
      !a)
    return {false, "refusing unaudited worktree removal: " + a.error().message()};
  std::vector<std::string> args{"worktree", "remove"};
  // One --force covers modified and untracked files, but git wants it twice for a locked worktree.
  // A tree with a stale lock therefore fails here and is handled by the fallback, which unlocks
  // it.
  if (force) args.push_back("--force");
  args.push_back(wt.string());
  std::string git_error;
  bool ok = git_out(repo, args, &git_error).has_value();
  auto after = path_exists(wt);
  if (!after) return {false, fmt::format("checking whether {} exists: unreadable", wt.string())};
  if (ok) {
    if (!*after) return {true, ""};
    if (!force)
      return {false,
              "git reported removal but source is still present; refusing recursive fallback "
              "without --force"};
    if (auto f = fallback_remove(repo, wt))
      return {false, fmt::format("git worktree remove reported success but {} still exists; "
                                 "fallback failed: {}",
                                 wt.string(), *f)};
    return {true, "(direct fallback after git reported success)"};
  }
  // Git failed, but the folder is already missing, so only its metadata is left to clear. This
  // counts as a removal and needs no force.
  if (!*after) {
    unlock_and_prune(repo, wt);
    return {true, "(path already gone; pruned stale git metadata)"};
  }
  if (!force) return {false, git_error};
  if (auto f = fallback_remove(repo, wt))
    return {false,
            fmt::format("git worktree remove failed: {}; fallback failed: {}", git_error, *f)};
  return {true, "(direct fallback after git remove failed)"};
}

}  // namespace

std::string_view status_label(UpstreamStatus s) {
  switch (s) {
    case UpstreamStatus::clean:
      return "clean";
    case UpstreamStatus::dirty:
      return "dirty";
    case UpstreamStatus::unpushed:
      return "unpushed";
    case UpstreamStatus::no_upstream:
      return "no-upstream";
    case UpstreamStatus::branch_gone:
      return "branch-gone";
  }
  // Reached only by a value outside the enum, which then gets the label of the most guarded state.
  return "dirty";
}

// Asks git from the strongest obstacle to the weakest, and the first match decides. Uncommitted
// changes therefore hide whatever the branch state would have been.
UpstreamStatus probe_upstream_status(const fs::path& wt) {
  auto status = git_out(wt, {"status", "--porcelain"});
  // Untracked files also show up in the porcelain output and make the tree dirty. A failed status
  // call counts as dirty too, so an unreadable tree is not taken for a finished one.
  if (!status || !trim(*status).empty()) return UpstreamStatus::dirty;
  auto branch = git_out(wt, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return UpstreamStatus::dirty;
  std::string b(trim(*branch));
  // Git prints the literal `HEAD` when the checkout is detached, and then there is no branch that
  // could have an upstream.
  if (b.empty() || b == "HEAD") return UpstreamStatus::no_upstream;
  auto track = git_out(wt, {"for-each-ref", "--format=%(upstream:track)", "refs/heads/" + b});
  // Git reports `[gone]` when an upstream is configured but its tracking ref no longer exists.
  // This is asked before the upstream lookup below so that such a branch is not reported as having
  // no upstream.
  if (track && track->find("gone") != std::string::npos) return UpstreamStatus::branch_gone;
  if (!git_out(wt, {"rev-parse", "--abbrev-ref", "@{u}"})) return UpstreamStatus::no_upstream;
  auto ahead = git_out(wt, {"rev-list", "--count", "@{u}..HEAD"});
  if (!ahead) return UpstreamStatus::clean;
  auto n = common::parse_decimal<std::uint64_t>(trim(*ahead));
  // The count covers commits on HEAD that the upstream lacks: `3` gives unpushed, `0` gives clean.
  return n && *n > 0 ? UpstreamStatus::unpushed : UpstreamStatus::clean;
}

// Age decides between held and stale, while the pid state mainly shapes the text. Even a lock
// whose process is alive turns stale past the hard age, and even one whose process is dead holds
// until then.
LockJudgement describe_worktree_lock(const LockState& lock, std::uint64_t age, std::uint64_t hard) {
  using K = LockJudgement::Kind;
  // The limit itself still holds: with a hard age of 604800 seconds, an age of 604800 is held and
  // 604801 is stale.
  bool exceeded = age > hard;
  auto a = format_age_compact(age), h = format_age_compact(hard);
  switch (lock.kind) {
    case LockKind::free:
      return {K::free, ""};
    case LockKind::no_pid:
      return exceeded ? LockJudgement{K::stale, "stale lock (no pid)"}
                      : LockJudgement{K::held, fmt::format("locked (no pid; hard age not reached: "
                                                           "{} <= {})",
                                                           a, h)};
    case LockKind::live_pid:
      return exceeded ? LockJudgement{K::stale, fmt::format("stale lock (pid {} still alive; hard "
                                                            "age exceeded)",
                                                            lock.pid)}
                      : LockJudgement{K::held, fmt::format("locked (live pid {})", lock.pid)};
    case LockKind::dead_pid:
      return exceeded ? LockJudgement{K::stale, fmt::format("stale lock (dead pid {})", lock.pid)}
                      : LockJudgement{K::held, fmt::format("locked (dead pid {}; hard age not "
                                                           "reached: {} <= {})",
                                                           lock.pid, a, h)};
  }
  return {K::held, "locked"};
}

// Decides from local facts alone, without a reclaim verdict. A held lock ends the matter before
// force or branch state is considered.
CleanDecision decide_clean_candidate(const CleanFacts& f, const Options& o) {
  using K = CleanDecision::Kind;
  auto lock = describe_worktree_lock(f.lock, f.age_secs, f.hard_age_secs);
  if (lock.kind == LockJudgement::Kind::held) return {K::skip, lock.text};
  // Reaching the threshold is enough: with the default of 86400 seconds, a tree aged exactly one
  // day is old.
  bool old = f.age_secs >= static_cast<std::uint64_t>(o.stale_after.count());
  auto age = format_age_compact(f.age_secs);
  CleanDecision d;
  switch (f.status) {
    case UpstreamStatus::clean:
      // A young clean tree gets the default decision, ignore, which appears in neither the plan
      // nor the skipped list.
      d = old ? CleanDecision{K::remove, fmt::format("clean + stale ({})", age)} : CleanDecision{};
      break;
    case UpstreamStatus::dirty:
      // Age plays no part for dirty or unpushed trees, so with force even one changed a minute ago
      // is planned for removal.
      d = o.force ? CleanDecision{K::remove, "dirty [--force]"}
                  : CleanDecision{K::skip, "dirty (use --force to remove)"};
      break;
    case UpstreamStatus::unpushed:
      d = o.force ? CleanDecision{K::remove, "unpushed commits [--force]"}
                  : CleanDecision{K::skip, "unpushed commits (use --force to remove)"};
      break;
    case UpstreamStatus::no_upstream:
      // A young tree without an upstream is ignored even under force. It has to be old before
      // force can select it.
      if (!old)
        d = {};
      else if (o.force)
        d = {K::remove, fmt::format("no upstream + stale ({}) [--force]", age)};
      else
        d = {K::skip, "no upstream (use --force to remove)"};
      break;
    case UpstreamStatus::branch_gone:
      // A deleted upstream is enough by itself; neither age nor force is asked for.
      d = {K::remove, "upstream branch gone"};
      break;
  }
  // Tells the user that a lock is being overridden, for example `stale lock (no pid); upstream
  // branch gone`. An ignored tree is left alone because its reason is not printed.
  if (lock.kind == LockJudgement::Kind::stale && d.kind != K::ignore)
    d.reason = lock.text + "; " + d.reason;
  return d;
}

// Lets a reclaimable verdict overrule the plain decision, so a young or unpushed tree that would
// be ignored or skipped can still go. A verdict of another class does not cancel a plain removal;
// it only adds its reason to a skip.
CleanDecision decide_with_verdict(const CleanFacts& f,
                                  const std::optional<worktrees::ReclaimRow>& verdict,
                                  const Options& o) {
  using K = CleanDecision::Kind;
  auto plain = decide_clean_candidate(f, o);
  if (!verdict) return plain;
  auto lock = describe_worktree_lock(f.lock, f.age_secs, f.hard_age_secs);
  // The lock is judged again here because the plain decision does not tell a skip caused by a held
  // lock from other skips.
  if (lock.kind == LockJudgement::Kind::held) return plain;
  // A dirty tree keeps its plain decision even when the verdict says reclaimable, so it still
  // needs force.
  if (verdict->status == worktrees::ReclaimClass::reclaimable && f.status != UpstreamStatus::dirty)
    return {K::reclaim, lock.kind == LockJudgement::Kind::stale ? lock.text + "; " + verdict->reason
                                                                : verdict->reason};
  if (plain.kind == K::skip) plain.reason += "; verdict: " + verdict->reason;
  return plain;
}

CleanDecision decide_verdict_timed_out(const CleanFacts& f, const Options& o) {
  using K = CleanDecision::Kind;
  auto plain = decide_clean_candidate(f, o);
  if (plain.kind == K::skip) plain.reason += "; verdict timed out";
  // Ignored trees are not listed, so this makes the missing verdict visible. It comes after the
  // suffix step, which would otherwise add the same words twice.
  if (plain.kind == K::ignore) plain = {K::skip, "verdict timed out"};
  return plain;
}

// Matches the tree's path as a substring of each process's working folder, executable and
// arguments. A process in a subfolder is found, and so is a tool started elsewhere that was given
// the path.
std::optional<std::string> live_processes_in_worktree(const fs::path& wt) {
  auto key = norm(worktrees::canonical_or_raw(wt).string());
  std::vector<std::string> found;
  for (const auto& [pid, info] : process_scan::process_table()) {
    // Zombie and dead entries no longer run or hold files, so they must not block a removal.
    if (info.state == 'Z' || info.state == 'X') continue;
    auto base = fs::path("/proc") / std::to_string(pid);
    std::error_code ec;
    // The link may be unreadable, for instance when the process has just exited or belongs to
    // another user. The text then stays empty and cannot match.
    auto cwd = fs::read_symlink(base / "cwd", ec);
    std::string cwd_text = ec ? "" : cwd.string();
    auto exe = fs::read_symlink(base / "exe", ec);
    std::string exe_text = ec ? "" : exe.string();
    std::ifstream in(base / "cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> argv;
    // Arguments are separated by NUL bytes: `git\0status\0` has 11 bytes and yields `git` from 0
    // and `status` from 4, then stops at 11. A last argument without its NUL runs to the end of
    // the data.
    for (std::size_t at = 0; at < raw.size();) {
      auto end = raw.find('\0', at);
      if (end == std::string::npos) end = raw.size();
      argv.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    bool hit = (!cwd_text.empty() && norm(cwd_text).find(key) != std::string::npos) ||
               (!exe_text.empty() && norm(exe_text).find(key) != std::string::npos);
    for (const auto& a : argv) hit = hit || norm(a).find(key) != std::string::npos;
    if (!hit) continue;
    found.push_back(fmt::format("pid {}{}, name {}{}{}, cmd {}", pid,
                                info.ppid ? fmt::format(", parent {}", info.ppid) : "", info.comm,
                                exe_text.empty() ? "" : ", exe " + exe_text,
                                cwd_text.empty() ? "" : ", cwd " + cwd_text, fmt::join(argv, " ")));
  }
  if (found.empty()) return std::nullopt;
  // Keeps the message readable: with seven matches, five are written out and followed by `and 2
  // more`.
  std::vector<std::string> shown(found.begin(),
                                 found.begin() + std::min<std::size_t>(5, found.size()));
  if (found.size() > 5) shown.push_back(fmt::format("and {} more", found.size() - 5));
  return fmt::format(
      "live process(es) still reference worktree {}: {}. Wait for useful verification to finish, "
      "or stop only the exact abandoned/timed-out process tree before cleanup.",
      wt.string(), fmt::join(shown, "; "));
}

// Works in fixed stages: list, collect verdicts, build rows, decide, print, confirm, remove.
// Returns 1 when the listing or at least one removal fails, and 0 otherwise, including for a dry
// run or a declined prompt.
int clean_worktrees(const fs::path& repo, const Options& o, const Io& io) {
  auto line = [&](std::string_view t) { io.out(std::string(t) + "\n"); };
  std::string error;
  auto listing = git_out(repo, {"worktree", "list", "--porcelain"}, &error);
  if (!listing) {
    io.err("error: failed to list worktrees: " + error + "\n");
    return 1;
  }
  auto entries = worktrees::parse_worktree_porcelain(*listing);
  auto root = worktrees::managed_worktrees_root();
  bool any_linked = false;
  // Git lists the main worktree first, so linked ones start at index 1. Without any, the
  // background inspection and its wait are skipped.
  for (std::size_t i = 1; i < entries.size(); ++i) any_linked = any_linked || !entries[i].bare;
  std::optional<std::vector<worktrees::PrRecord>> prs;
  std::vector<worktrees::ReclaimRow> verdicts;
  bool verdicts_timed_out = false;
  if (any_linked) {
    // Owned jointly by this function and the thread, because the thread may still be writing after
    // the wait has expired and this function has returned.
    struct Channel {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<std::vector<worktrees::PrRecord>> prs;
      std::vector<worktrees::ReclaimRow> rows;
      bool done = false;
    };
    auto channel = std::make_shared<Channel>();
    // Detached on purpose: a hanging git or gh must not hold the command past its wait, and
    // nothing it sends after the deadline is looked at.
    std::thread([channel, repo = fs::path(repo), root] {
      common::set_thread_name("clean-worktrees-verdict");
      auto found = worktrees::list_repo_prs(repo, 3000, std::chrono::seconds(20));
      {
        std::lock_guard lock(channel->mu);
        // Published before the inspection starts, so the pull requests can be used even if the
        // verdicts miss the deadline.
        channel->prs = found;
      }
      worktrees::inspect_repo_worktrees(
          repo, std::nullopt, {}, worktrees::collect_foreign_process_paths(),
          [&found] { return found; }, root, [&](worktrees::ReclaimRow r) {
            std::lock_guard lock(channel->mu);
            channel->rows.push_back(std::move(r));
          });
      std::lock_guard lock(channel->mu);
      channel->done = true;
      channel->cv.notify_all();
    }).detach();
    std::unique_lock lock(channel->mu);
    // The wait releases the mutex so that the thread can deliver, and holds it again on return.
    // The copies below are made under it because after a timeout the thread may still be adding
    // rows.
    verdicts_timed_out = !channel->cv.wait_until(
        lock, std::chrono::steady_clock::now() + o.verdict_wait, [&] { return channel->done; });
    verdicts = channel->rows;
    prs = channel->prs;
  }
  std::uint64_t hard = 604800;
  // The variable is given in days, so `2` becomes 172800 seconds. If it is unset or not a number,
  // the seven-day default stays.
  if (auto d = common::env::get("DORV_GC_LOCKED_HARD_AGE_DAYS"))
    if (auto n = common::parse_decimal<std::uint64_t>(*d)) hard = *n * 86400;
  struct Row {
    // Points into `entries`, which must stay unchanged for as long as the rows are used.
    const worktrees::WorktreeEntry* e;
    std::optional<worktrees::ReclaimRow> verdict;
    std::uint64_t age = 0;
    bool main = false;
    bool verdict_timed_out = false;
    UpstreamStatus status = UpstreamStatus::clean;
  };
  std::vector<Row> rows;
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.bare) continue;
    Row r{&e};
    r.main = i == 0;
    r.status = r.main ? UpstreamStatus::clean : probe_upstream_status(e.path);
    struct stat st {};
    // Age comes from the folder's own modification time, which changes when entries directly
    // inside it come or go, not when a deeper file is edited. A failed stat or a time in the
    // future leaves the age at 0, the youngest possible.
    if (::stat(e.path.c_str(), &st) == 0 && st.st_mtim.tv_sec <= now)
      r.age = static_cast<std::uint64_t>(now - st.st_mtim.tv_sec);
    // Both sides are resolved before comparing, so a path reached through a symlink still finds
    // its verdict.
    auto c = worktrees::canonical_or_raw(e.path);
    for (const auto& v : verdicts)
      if (worktrees::canonical_or_raw(v.path) == c) {
        r.verdict = v;
        break;
      }
    // Verdicts that arrived before the deadline are still used. Only trees without one are marked.
    r.verdict_timed_out = !r.verdict && verdicts_timed_out;
    rows.push_back(std::move(r));
  }
  struct Item {
    const Row* row;
    std::string reason;
    bool reclaim = false;
  };
  // Items point into `rows`, so they are collected only after that vector is complete; growing it
  // later would leave them dangling.
  std::vector<Item> plan, skipped;
  for (const auto& r : rows) {
    if (r.main) continue;
    LockState lock;
    if (r.e->locked) {
      auto pid = r.e->lock_reason ? worktrees::parse_lock_pid(*r.e->lock_reason) : std::nullopt;
      if (!pid)
        lock = {LockKind::no_pid, 0};
      else
        lock = {process_scan::process_start_secs(*pid) ? LockKind::live_pid : LockKind::dead_pid,
                *pid};
    }
    const CleanFacts facts{lock, r.age, hard, r.status};
    auto d = r.verdict_timed_out ? decide_verdict_timed_out(facts, o)
                                 : decide_with_verdict(facts, r.verdict, o);
    using K = CleanDecision::Kind;
    if (d.kind == K::remove || d.kind == K::reclaim)
      plan.push_back({&r, d.reason, d.kind == K::reclaim});
    else if (d.kind == K::skip)
      skipped.push_back({&r, d.reason});
  }
  line("Worktrees:");
  if (rows.empty()) line("  (none)");
  std::size_t w = 4;
  for (const auto& r : rows) w = std::max(w, r.e->path.string().size());
  if (!rows.empty())
    line(fmt::format("  {:<{}}  {:<12}  {:<10}  NOTES", "PATH", w, "STATUS", "AGE"));
  for (const auto& r : rows) {
    std::string marker = r.main ? "main" : r.e->locked ? "locked" : r.e->prunable ? "prunable" : "";
    std::string part =
        !r.main && r.verdict
            ? fmt::format(" [{}: {}]", worktrees::class_name(r.verdict->status), r.verdict->reason)
            : "";
    line(fmt::format("  {:<{}}  {:<12}  {:<10}  {}", r.e->path.string(), w, status_label(r.status),
                     format_age_compact(r.age), trim(marker + part)));
  }
  auto print_skipped = [&] {
    if (skipped.empty()) return;
    line("");
    line(fmt::format("Skipped ({}):", skipped.size()));
    for (const auto& s : skipped)
      line(fmt::format("  skip    {}  ({})", s.row->e->path.string(), s.reason));
  };
  if (plan.empty()) {
    line("");
    line("No worktrees match the removal criteria.");
    print_skipped();
    return 0;
  }
  line("");
  line(fmt::format("Removal plan ({} candidate(s)):", plan.size()));
  for (const auto& p : plan)
    line(fmt::format("  remove  {}  ({})", p.row->e->path.string(), p.reason));
  print_skipped();
  // Placed after the plan is printed and before the prompt, so a dry run shows everything and asks
  // nothing, even when confirmation is already given.
  if (o.dry_run) {
    line("");
    line("--dry-run: no changes made.");
    return 0;
  }
  if (!o.yes) {
    io.out(fmt::format("Remove {} worktree(s)? [y/N]: ", plan.size()));
    auto answer = io.read_line ? io.read_line() : std::nullopt;
    // End of input or a missing reader becomes an empty answer, which aborts. Only `y` or `yes`,
    // in either case, goes on.
    auto a = answer ? common::ascii::lower(trim(*answer)) : std::string();
    if (a != "y" && a != "yes") {
      line("Aborted.");
      return 0;
    }
  }
  std::size_t removed = 0, skipped_now = 0, failed = 0;
  for (const auto& p : plan) {
    const auto& path = p.row->e->path;
    if (p.reclaim) {
      // The verdict is present here because only a decision made with one can ask for reclaim. The
      // pull requests are those fetched earlier, while the process paths are collected afresh at
      // this point.
      auto out = reclaim::reclaim_worktree(
          reclaim::ReclaimRequest{*p.row->verdict, {}, root, false},
          [&](const std::string&) { return prs; },
          [] { return worktrees::collect_foreign_process_paths(); });
      auto rep = reclaim::outcome_report_entry(out);
      using RK = reclaim::ReportEntry::Kind;
      if (rep.kind == RK::removed) {
        line(rep.text.empty() ? "removed " + path.string()
                              : fmt::format("removed {} ({})", path.string(), rep.text));
        ++removed;
      } else if (rep.kind == RK::spared) {
        line(fmt::format("skipped {} ({})", path.string(), rep.text));
        // A spared tree counts as skipped rather than failed, so it does not change the exit code.
        ++skipped_now;
      } else {
        io.err(fmt::format("error removing {}: {}\n", path.string(), rep.text));
        ++failed;
      }
      continue;
    }
    auto r = remove_planned(repo, path, o.force);
    if (r.removed) {
      line(r.note.empty() ? "removed " + path.string()
                          : fmt::format("removed {} ({})", path.string(), r.note));
      ++removed;
    } else {
      io.err(fmt::format("error removing {}: {}\n", path.string(), r.note));
      ++failed;
    }
  }
  line("");
  // Joins both kinds of skip: three trees skipped in planning and one spared during removal are
  // reported as 4 skipped.
  line(fmt::format("Summary: {} removed, {} skipped, {} failed.", removed,
                   skipped_now + skipped.size(), failed));
  return failed ? 1 : 0;
}

int run_clean_worktrees(const Options& options) {
  Io io;
  io.out = [](std::string_view t) {
    std::fwrite(t.data(), 1, t.size(), stdout);
    // The prompt ends without a newline, so it could stay in the buffer while the program already
    // waits for the answer.
    std::fflush(stdout);
  };
  io.err = [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stderr); };
  io.read_line = []() -> std::optional<std::string> {
    char buf[256];
    if (std::fgets(buf, sizeof buf, stdin) == nullptr) return std::nullopt;
    return std::string(buf);
  };
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  std::string error;
  // The common directory is shared by all worktrees of a repository, so starting inside a linked
  // one still leads to the main repository. If the current folder cannot be read, git is not run
  // and that error is reported.
  auto common_dir =
      ec ? std::nullopt
         : git_out(cwd, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, &error);
  if (!common_dir) {
    io.err("error: " + (ec ? ec.message() : error) + "\n");
    return 1;
  }
  fs::path common = std::string(trim(*common_dir));
  // `/r/.git` gives `/r`, while a bare repository such as `/r.git` is used as it is.
  auto repo = common.filename() == ".git" ? common.parent_path() : common;
  return clean_worktrees(repo, options, io);
}

}  // namespace dorv::gc::clean_worktrees
