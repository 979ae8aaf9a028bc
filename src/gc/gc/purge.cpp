/*
 * Decides whether a tracked entry may go, deletes it, and runs such deletions on a pool of worker
 * threads. A queued entry takes one of two paths: a worktree directly under the managed root gets
 * a fresh inspection and the locked reclaim, while another entry is first asked for a spare reason
 * and then deleted with an audit line. The preview follows the same split without removing
 * anything. The workers share one job queue guarded by a mutex, and the `done` callback runs on
 * the worker threads.
 */
#include "gc/gc/purge.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/thread_name.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "entry/main/checkout.hpp"
#include "gc/gc/registry/database.hpp"
#include "gc/reclaim/reclaim.hpp"
#include "guards/worktrees/checkout_state.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/inspect.hpp"
#include "guards/worktrees/probes.hpp"

namespace dorv::gc::purge {

namespace fs = std::filesystem;

namespace {

// Only a clear "no such entry" counts as gone. A dangling symlink exists here, and so does a path
// that cannot be examined, for example for lack of permission, so a failed look is not taken for a
// finished deletion.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// The confinement root of a tree removal for `entry`, or why there is none.
common::Result<fs::path> removal_root(const registry::TrackedEntry& entry, const KindRoots& roots) {
  // Worktrees have no root here because the caller removes them through git.
  if (entry.kind == "trash") {
    if (!roots.trash) return common::fail("the trash folder cannot be resolved");
    return *roots.trash;
  }
  if (entry.kind == "extern-repo") {
    if (!entry.repo_root) return common::fail("extern-repo entry has no repository to confine it");
    return fs::path(*entry.repo_root) / ".extern-repos";
  }
  if (entry.kind == "sibling-clone") {
    if (!entry.repo_root)
      return common::fail("sibling-clone entry has no repository to confine it");
    fs::path repo = fs::path(*entry.repo_root).lexically_normal();
    // A trailing slash leaves an empty last component after normalizing: `/src/app/` has to become
    // `/src/app`, or the name and parent comparisons below would use the wrong parts.
    if (repo.filename().empty()) repo = repo.parent_path();
    fs::path p = fs::path(entry.path).lexically_normal();
    // A sibling lies next to its repository and carries its name (`<repo>-...`), so no other
    // folder beside the repository can be named as one.
    if (p.parent_path() != repo.parent_path() || p == repo ||
        !p.filename().string().starts_with(repo.filename().string() + "-"))
      return common::fail(
          fmt::format("refusing removal of {}: not a sibling of {}", entry.path, repo.string()));
    // The root is the folder that holds both. For the repository `/src/app`, `/src/app-fix` passes
    // with root `/src`, while `/src/apple` and `/src/app` itself are refused.
    return repo.parent_path();
  }
  return common::fail(fmt::format("unknown gc kind `{}`", entry.kind));
}

}  // namespace

// Without a home folder both roots stay empty, so trash removals are refused and no worktree
// counts as managed.
KindRoots kind_roots_from_home() {
  KindRoots out;
  if (auto home = common::home_dir()) {
    out.trash = *home / ".dorv" / "trash";
    out.worktrees = *home / ".dorv" / "worktrees";
  }
  return out;
}

// A check that could not read the tree also gives a reason, so unknown content is treated like
// content worth keeping.
std::optional<std::string> hidden_work_reason(const fs::path& worktree) {
  switch (worktrees::ignored_content_is_only_caches(worktree)) {
    case worktrees::Tri::Yes:
      return std::nullopt;
    case worktrees::Tri::No:
      return "it holds work git does not show (ignored files that are not caches, or files "
             "hidden from the working tree)";
    case worktrees::Tri::Unknown:
      break;
  }
  return "the hidden-work check could not read it";
}

// Goes through three stages: refuse what may not be deleted, write the audit line, remove. A
// refusal in the first stage or a failed audit line leaves the entry untouched.
common::Result<void> delete_tracked_entry_audited(const registry::TrackedEntry& entry,
                                                  std::string_view reason, const KindRoots& roots) {
  // Confinement is judged before the audit line, so a refused request leaves no "delete" line.
  std::optional<fs::path> root;
  if (entry.kind == "worktree") {
    if (!entry.repo_root)
      return common::fail(fmt::format(
          "refusing worktree removal of {}: the entry names no repository", entry.path));
    // A worktree that is already missing skips the hidden-work check but still goes to git, which
    // can then drop its own record of it.
    if (exists_nofollow(entry.path))
      if (auto hidden = hidden_work_reason(entry.path))
        return common::fail(
            fmt::format("refusing worktree removal of {}: {}", entry.path, *hidden));
  } else if (registry::is_known_kind(entry.kind)) {
    root = DORV_TRY(removal_root(entry, roots));
    // Judges the path against the root before anything is written; the removal at the end is
    // confined to the same root.
    DORV_TRY(rm_tool::steps_beneath(*root, entry.path));
  } else if (exists_nofollow(entry.path)) {
    return common::fail(
        fmt::format("refusing removal of {}: unknown gc kind `{}`", entry.path, entry.kind));
  } else {
    // An unknown kind whose path is already gone has nothing to delete, so it succeeds without an
    // audit line.
    return {};
  }
  auto why = fmt::format("kind={} registry_id={} {}", entry.kind, entry.id, reason);
  if (auto a = delete_audit::append_audit_record("gc.entry-delete", entry.path, why); !a)
    return common::fail("refusing unaudited deletion: " + a.error().message());
  if (entry.kind == "worktree") {
    // No `--force` is passed, so git itself still refuses a worktree with modified or untracked
    // files. The `--` keeps a path that begins with a dash from being read as an option.
    auto r = main::run_git(*entry.repo_root, {"worktree", "remove", "--", entry.path});
    if (!r) return std::unexpected(r.error());
    // Success is judged by the path being gone, not by the git call alone.
    if (exists_nofollow(entry.path))
      return common::fail(fmt::format("could not delete {}: it is still there", entry.path));
    return {};
  }
  if (entry.kind != "trash" && !exists_nofollow(entry.path)) return {};
  // `root` is set at this point: worktrees have returned above, and known kinds filled it before
  // the audit line.
  return rm_tool::remove_tree_beneath(*root, entry.path);
}

// Compares normalized text without resolving symlinks. The worktree must lie directly in the
// managed root: with root `/h/wt`, `/h/wt/a` is managed and `/h/wt/a/b` is not.
bool is_managed_worktree(const registry::TrackedEntry& entry, const KindRoots& roots) {
  if (entry.kind != "worktree" || !roots.worktrees) return false;
  return fs::path(entry.path).lexically_normal().parent_path() ==
         roots.worktrees->lexically_normal();
}

// The first reason found is returned. For worktrees the order is missing path, checkout verdict,
// use of the tree, then hidden work. Kinds without a branch here, such as trash, are not spared.
std::optional<std::string> purge_spare_reason(const registry::TrackedEntry& entry,
                                              const KindRoots&) {
  if (entry.kind == "worktree") {
    if (!exists_nofollow(entry.path)) return "dangling: path missing";
    auto verdict = worktrees::worktree_row_verdict(entry.path);
    if (!verdict.reclaimable()) return std::string(verdict.reason);
    if (auto pin = worktrees::source_tree_pin_reason(entry.path)) return pin;
    if (auto hidden = hidden_work_reason(entry.path)) return "pinned: " + *hidden;
    return std::nullopt;
  }
  if (entry.kind == "sibling-clone" || entry.kind == "extern-repo") {
    auto verdict = worktrees::extern_repo_verdict(
        entry.path, std::chrono::seconds(worktrees::extern_repo_max_age_secs()));
    if (!verdict.reclaimable()) return std::string(verdict.reason);
    // Clones that pass the age and checkout verdict can still be in use, so the pin check has the
    // last word.
    return worktrees::source_tree_pin_reason(entry.path);
  }
  return std::nullopt;
}

// Unmanaged entries get the same test as a real purge. Managed ones are inspected as in the
// reclaim, but the answer stops at the inspection, so the locked step may still spare the worktree
// later.
std::optional<std::string> preview_spare_reason(const registry::TrackedEntry& entry,
                                                const KindRoots& roots) {
  if (!is_managed_worktree(entry, roots)) return purge_spare_reason(entry, roots);
  if (!entry.repo_root) return "pinned: the entry names no repository";
  auto row = worktrees::inspect_one_worktree(
      *entry.repo_root, entry.path, {}, worktrees::collect_foreign_process_paths(),
      worktrees::list_repo_prs(*entry.repo_root, 3000, std::chrono::seconds(20)), roots.worktrees);
  if (!row) return "gone from git worktree list";
  if (row->status != worktrees::ReclaimClass::reclaimable) return row->reason;
  return std::nullopt;
}

// Fills `spared` when the worktree stays and `deleted` with an error when the reclaim fails. When
// it is removed both keep their defaults, which together mean success.
EntryDeleteOutcome reclaim_managed_worktree(const registry::TrackedEntry& entry,
                                            const KindRoots& roots) {
  EntryDeleteOutcome out{entry.id, entry.kind, entry.path};
  if (!entry.repo_root) {
    out.spared = "pinned: the entry names no repository";
    return out;
  }
  reclaim::PrLookup prs = [](const std::string& repo) {
    return worktrees::list_repo_prs(repo, 3000, std::chrono::seconds(20));
  };
  auto records = prs(*entry.repo_root);
  auto row = worktrees::inspect_one_worktree(*entry.repo_root, entry.path, {},
                                             worktrees::collect_foreign_process_paths(), records,
                                             roots.worktrees);
  // No row means that git no longer lists the worktree, so there is nothing to judge and the entry
  // is spared.
  if (!row) {
    out.spared = "gone from git worktree list";
    return out;
  }
  if (row->status != worktrees::ReclaimClass::reclaimable) {
    out.spared = row->reason;
    return out;
  }
  // The lookup hands back the records already fetched, so the locked reclaim works from the same
  // pull request data as the inspection and does not ask for it again.
  auto outcome =
      reclaim::reclaim_worktree_locked(reclaim::ReclaimRequest{*row, {}, roots.worktrees, false},
                                       [&](const std::string&) { return records; });
  // The event carries the kind and text of the outcome, so it can only be written after the
  // reclaim; spared and failed outcomes are logged as well.
  auto report = reclaim::outcome_report_entry(outcome);
  if (auto log = delete_audit::audit_log_path())
    delete_audit::append_audit_event(*log, reclaim::kind_name(outcome.kind),
                                     "gc.repo-worktree-reclaim", entry.path, report.text);
  switch (outcome.kind) {
    case reclaim::ReclaimOutcome::Kind::Removed:
      break;
    case reclaim::ReclaimOutcome::Kind::Spared:
      out.spared = outcome.text;
      break;
    case reclaim::ReclaimOutcome::Kind::Failed:
      out.deleted = common::fail(outcome.text);
      break;
  }
  return out;
}

// Workers may start at once, so the members they use must be ready first: `threads_` is declared
// last and is therefore constructed after the queue, mutex and condition variable. Zero workers is
// allowed and makes each dispatch return false.
PurgePool::PurgePool(std::size_t workers, KindRoots roots,
                     std::function<void(EntryDeleteOutcome)> done)
    : roots_(std::move(roots)), done_(std::move(done)) {
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      common::set_thread_name(fmt::format("dorv-gc-purge-{}", i));
      run();
    });
  }
}

PurgePool::~PurgePool() {
  {
    // The flag is set under the lock so that a worker between its test and its wait cannot miss
    // the wake-up.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // Destroying the jthreads joins them, so the destructor blocks until the workers have returned
  // and the members outlive their use.
  threads_.clear();
}

// True means that the entry was queued, not that it was deleted; the result arrives later through
// `done`. On false the entry is dropped and the caller has to deal with it.
bool PurgePool::dispatch(registry::TrackedEntry entry) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || threads_.empty()) return false;
    jobs_.push_back(std::move(entry));
  }
  cv_.notify_one();
  return true;
}

bool PurgePool::dispatch(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || threads_.empty()) return false;
    jobs_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

// Several workers run this loop at once, so `done` must cope with calls from different threads at
// the same time.
void PurgePool::run() {
  for (;;) {
    std::variant<registry::TrackedEntry, std::function<void()>> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      // After closing, the wait no longer blocks, and a worker leaves only when the queue is
      // empty, so jobs queued before the close are still run.
      if (jobs_.empty()) return;
      // The job is moved out under the lock and run after it is released, so a slow removal does
      // not hold up dispatch or the other workers.
      item = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (auto* task = std::get_if<std::function<void()>>(&item)) {
      (*task)();
      // A task reports its own result, so `done` is not called for it.
      continue;
    }
    auto& job = std::get<registry::TrackedEntry>(item);
    if (is_managed_worktree(job, roots_)) {
      done_(reclaim_managed_worktree(job, roots_));
      continue;
    }
    // The spare reason is worked out when the job runs, not when it was queued, so changes made
    // while it waited are seen. A spared outcome keeps the default `deleted`, so readers must look
    // at `spared` first.
    EntryDeleteOutcome out{job.id, job.kind, job.path, purge_spare_reason(job, roots_)};
    if (!out.spared) out.deleted = delete_tracked_entry_audited(job, kPurgeReason, roots_);
    done_(std::move(out));
  }
}

}  // namespace dorv::gc::purge
