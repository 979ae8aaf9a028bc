#pragma once
// The reclaim of one managed worktree or reservation: everything that could have changed since
// it became a candidate (keep pins, the git environment, processes and containers inside it, the
// verdict, branch, tip and git registration) is checked again in a fixed order, and only then is
// it removed: an audit line first, `git worktree remove` in its repository, then its branch while
// it still points at the judged tip. A candidate that is kept is never an error.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/pr_records.hpp"
#include "guards/worktrees/verdicts.hpp"

namespace dorv::gc::reclaim {

struct ReclaimRequest {
  worktrees::ReclaimRow row;
  std::vector<std::filesystem::path> extra_in_use;
  std::optional<std::filesystem::path> managed_root;
  bool delete_remote_branch = false;
};

struct ReclaimOutcome {
  enum class Kind { Removed, Spared, Failed } kind = Kind::Spared;
  std::vector<std::string> notes;  // Removed: one per step
  std::string text;                // Spared and Failed
  static ReclaimOutcome spared(std::string t) { return {Kind::Spared, {}, std::move(t)}; }
  static ReclaimOutcome failed(std::string t) { return {Kind::Failed, {}, std::move(t)}; }
};
std::string_view kind_name(ReclaimOutcome::Kind kind);  // "Removed", "Spared", "Failed"

using PrLookup =
    std::function<std::optional<std::vector<worktrees::PrRecord>>(const std::string& repo)>;
using ProcessPathProvider = std::function<worktrees::ForeignProcessPaths()>;

// `gc-keep.json` beside the managed root says the row's path is kept (an unreadable file keeps
// everything); never without a managed root.
bool is_kept_by_user(const ReclaimRequest& request);
ReclaimOutcome reclaim_worktree(const ReclaimRequest& request, const PrLookup& prs,
                                const ProcessPathProvider& processes);
// The same, one reclaim at a time per repository, with a fresh process snapshot as provider.
ReclaimOutcome reclaim_worktree_locked(const ReclaimRequest& request, const PrLookup& prs);

ReclaimOutcome remove_worktree(const ReclaimRequest& request, const std::string& repo,
                               const std::filesystem::path& worktree,
                               const worktrees::ReclaimRow& fresh);
// Always Removed, with one note per branch step.
ReclaimOutcome delete_worktree_branches(bool delete_remote, const std::string& repo,
                                        const std::string& branch, const std::string& tip);

struct ReportEntry {
  enum class Kind { removed, spared, failed } kind;
  std::string text;
};
ReportEntry outcome_report_entry(const ReclaimOutcome& outcome);

}  // namespace dorv::gc::reclaim
