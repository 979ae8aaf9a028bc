#include "gc/reclaim/reclaim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "gc/daemon/gc_service/keep_file.hpp"
#include "guards/worktrees/branch_probes.hpp"
#include "guards/worktrees/inspect.hpp"
#include "guards/worktrees/probes.hpp"
#include "guards/worktrees/removal_receipt.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::gc::reclaim {

namespace fs = std::filesystem;
using worktrees::ReclaimClass;
using worktrees::ReclaimRow;

namespace {

constexpr std::string_view kKept = "pinned: kept by user (dorv gc keep)";

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Definitely gone (lstat says ENOENT); an error of any other kind counts as present.
bool definitely_gone(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<std::string> in_use(const fs::path& path, const worktrees::ForeignProcessPaths& s) {
  return worktrees::check_source_tree_in_use(path, s);
}

ReclaimOutcome reclaim_reservation(const ReclaimRequest& req) {
  const auto& path = fs::path(req.row.path);
  bool inside = req.managed_root && worktrees::is_strictly_under(path, *req.managed_root);
  auto snapshot = worktrees::collect_foreign_process_paths();
  auto fresh = worktrees::reservation_row(path, req.extra_in_use, snapshot);
  if (!inside) return ReclaimOutcome::spared("not under the worktree root");
  if (fresh.status != ReclaimClass::reclaimable)
    return ReclaimOutcome::spared("now " + fresh.reason);
  if (auto why = in_use(path, snapshot)) return ReclaimOutcome::spared(*why);
  if (auto a = delete_audit::append_audit_record("gc.worktree-reservation", path,
                                                 "verified empty, idle and unused reservation");
      !a)
    return ReclaimOutcome::spared("audit unavailable: " + a.error().message());
  // Without recursion: anything that appeared since the check keeps the folder.
  if (::rmdir(path.c_str()) != 0)
    return ReclaimOutcome::failed("remove_dir: " +
                                  std::error_code(errno, std::generic_category()).message());
  return {ReclaimOutcome::Kind::Removed, {"removed unused reservation"}, {}};
}

}  // namespace

std::string_view kind_name(ReclaimOutcome::Kind kind) {
  switch (kind) {
    case ReclaimOutcome::Kind::Removed:
      return "Removed";
    case ReclaimOutcome::Kind::Spared:
      return "Spared";
    case ReclaimOutcome::Kind::Failed:
      return "Failed";
  }
  return "Failed";
}

bool is_kept_by_user(const ReclaimRequest& req) {
  if (!req.managed_root) return false;
  auto parent = req.managed_root->parent_path();
  auto folder = parent.empty() ? *req.managed_root : parent;
  auto pins = daemon::gc_service::load_gc_keep(folder / "gc-keep.json");
  return daemon::gc_service::is_path_kept(pins, req.row.path);
}

ReclaimOutcome reclaim_worktree(const ReclaimRequest& req, const PrLookup& prs,
                                const ProcessPathProvider& processes) {
  if (is_kept_by_user(req)) return ReclaimOutcome::spared(std::string(kKept));
  if (req.row.is_reservation) return reclaim_reservation(req);
  if (worktrees::git_env_redirects_present())
    return ReclaimOutcome::spared("git discovery env set");
  fs::path path = req.row.path;
  bool managed = req.managed_root && worktrees::is_strictly_under(path, *req.managed_root);
  std::optional<fs::path> admin;
  if (managed)
    admin =
        worktrees::resolve_worktree_admin_dir(path, worktrees::canonical_or_raw(*req.managed_root));
  auto snapshot = processes();
  if (metadata_readable(path))
    if (auto why = in_use(path, snapshot)) return ReclaimOutcome::spared(*why);
  auto records = prs ? prs(req.row.repo) : std::nullopt;
  auto fresh = worktrees::inspect_one_worktree(req.row.repo, path, req.extra_in_use, snapshot,
                                               records, req.managed_root);
  if (auto drift = worktrees::row_drift_reason(req.row, fresh))
    return ReclaimOutcome::spared(*drift);
  snapshot = processes();
  if (auto why = in_use(path, snapshot)) return ReclaimOutcome::spared(*why);
  if (is_kept_by_user(req)) return ReclaimOutcome::spared(std::string(kKept));
  if (managed) {
    auto again =
        worktrees::resolve_worktree_admin_dir(path, worktrees::canonical_or_raw(*req.managed_root));
    if (!admin || !again || *admin != *again)
      return ReclaimOutcome::spared("worktree registration changed");
  }
  return remove_worktree(req, req.row.repo, path, *fresh);
}

ReclaimOutcome reclaim_worktree_locked(const ReclaimRequest& req, const PrLookup& prs) {
  ProcessPathProvider provider = [] { return worktrees::collect_foreign_process_paths(); };
  if (req.row.is_reservation || req.row.repo.empty()) return reclaim_worktree(req, prs, provider);
  static std::mutex table_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  auto key = worktrees::canonical_or_raw(req.row.repo).string();
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard lock(table_mu);
    auto& slot = table[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  ReclaimOutcome out;
  {
    std::lock_guard hold(*mu);
    out = reclaim_worktree(req, prs, provider);
  }
  std::lock_guard lock(table_mu);
  if (auto it = table.find(key); it != table.end() && it->second.use_count() == 2) table.erase(it);
  return out;
}

ReclaimOutcome remove_worktree(const ReclaimRequest& req, const std::string& repo,
                               const fs::path& worktree, const ReclaimRow& fresh) {
  if (!fresh.branch || !fresh.head) return ReclaimOutcome::spared("tip unknown");
  bool idle_published = fresh.reason == "idle-published";
  auto why = fmt::format("verified {} branch={} tip={} repo={}", fresh.reason, *fresh.branch,
                         *fresh.head, repo);
  if (auto a = delete_audit::append_audit_record("gc.repo-worktree-reclaim", worktree, why); !a)
    return ReclaimOutcome::spared("audit unavailable: " + a.error().message());
  // The receipt lets a later pass recognise and finish a removal that git leaves half done.
  std::optional<worktrees::RemovalReceipt> receipt;
  if (req.managed_root) {
    receipt = worktrees::prepare_removal_receipt(*req.managed_root, worktree, repo, *fresh.head);
    if (receipt)
      if (auto w = worktrees::write_removal_receipt(*receipt, *req.managed_root); !w)
        common::log::plain("gc: could not record worktree removal receipt: {}",
                           w.error().message());
  }
  // A folder without its owner's write bit would keep its entries from git's removal.
  rm_tool::clear_readonly_tree(worktree);
  std::string error;
  auto text = worktree.string();
  auto removed = worktrees::run_git(repo, {"worktree", "remove", text}, 1800, &error);
  if (!removed && worktrees::is_submodule_refusal(error)) {
    auto status = worktrees::probe_dirty_status(worktree);
    if (status.tracked == worktrees::Tri::No && status.untracked == worktrees::Tri::No) {
      std::string forced_error;
      removed = worktrees::run_git(repo, {"worktree", "remove", "--force", "--force", text}, 1800,
                                   &forced_error);
      if (!removed) error = forced_error;
    }
  }
  if (!removed) {
    if (receipt) worktrees::record_partial_removal(*receipt, *req.managed_root);
    return ReclaimOutcome::failed(error);
  }
  if (!definitely_gone(worktree)) {
    if (receipt) worktrees::record_partial_removal(*receipt, *req.managed_root);
    return ReclaimOutcome::failed("directory still present after git worktree remove");
  }
  if (req.managed_root) worktrees::delete_removal_receipt(*req.managed_root, worktree);
  if (idle_published) return {ReclaimOutcome::Kind::Removed, {"idle-published"}, {}};
  return delete_worktree_branches(req.delete_remote_branch, repo, *fresh.branch, *fresh.head);
}

ReclaimOutcome delete_worktree_branches(bool delete_remote, const std::string& repo,
                                        const std::string& branch, const std::string& tip) {
  std::vector<std::string> notes;
  auto local_ref = "refs/heads/" + branch;
  auto local = worktrees::resolve_ref(repo, local_ref);
  if (!local) {
    notes.push_back(fmt::format("kept branch {}: local branch already gone", branch));
  } else if (*local != tip) {
    notes.push_back(fmt::format("kept branch {}: local branch moved", branch));
  } else {
    std::string error;
    if (worktrees::run_git(repo, {"branch", "-D", branch}, 10, &error))
      notes.push_back(fmt::format("deleted branch {}", branch));
    else
      notes.push_back(fmt::format("kept branch {}: {}", branch, error));
  }
  auto remote = worktrees::resolve_ref(repo, "refs/remotes/origin/" + branch);
  if (!remote) {
    notes.push_back(fmt::format("kept origin/{}: {}", branch,
                                delete_remote ? "no remote branch" : "remote deletion off"));
  } else if (!delete_remote) {
    notes.push_back(fmt::format("kept origin/{}: remote deletion off", branch));
  } else if (*remote != tip) {
    notes.push_back(fmt::format("kept origin/{}: remote branch moved", branch));
  } else {
    std::string error;
    if (worktrees::run_git(repo,
                           {"push", fmt::format("--force-with-lease={}:{}", local_ref, tip),
                            "origin", ":" + local_ref},
                           60, &error))
      notes.push_back(fmt::format("deleted origin/{}", branch));
    else
      notes.push_back(fmt::format("kept origin/{}: {}", branch, error));
  }
  std::string error;
  if (!worktrees::run_git(repo, {"worktree", "prune"}, 10, &error))
    notes.push_back("prune failed: " + error);
  return {ReclaimOutcome::Kind::Removed, std::move(notes), {}};
}

ReportEntry outcome_report_entry(const ReclaimOutcome& o) {
  switch (o.kind) {
    case ReclaimOutcome::Kind::Removed:
      return {ReportEntry::Kind::removed, fmt::format("{}", fmt::join(o.notes, "; "))};
    case ReclaimOutcome::Kind::Spared:
      return {ReportEntry::Kind::spared, "verdict changed before removal: " + o.text};
    case ReclaimOutcome::Kind::Failed:
      break;
  }
  return {ReportEntry::Kind::failed, o.text};
}

}  // namespace dorv::gc::reclaim
