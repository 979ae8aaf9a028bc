/*
 * Reports on the branches of a checkout and, when asked, deletes landed ones or archives stale
 * ones. The entry point fetches, looks up the pull requests once, takes one inventory and then
 * acts on its rows before printing. That first inventory is only a plan: local branches are judged
 * again just before they are deleted, and origin deletions are leased to a known tip. Each action
 * leaves an outcome with notes, and the report combines these with the inventory from before the
 * actions.
 */
#include "gc/branches/branches.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guards/worktrees/branch_probes.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::gc::branches {

namespace fs = std::filesystem;
using worktrees::BranchClass;
using worktrees::BranchInventory;
using worktrees::BranchLocation;
using worktrees::BranchRow;

namespace {

// Sort key for the report: landed branches first, stale ones last. Kept and follow-up branches
// share 1 and so are mixed together by name.
int rank(BranchClass c) {
  switch (c) {
    case BranchClass::retire:
      return 0;
    case BranchClass::keep:
    case BranchClass::follow_up:
      return 1;
    case BranchClass::stale:
      return 2;
  }
  return 1;
}

// Success is told through `ok`, not through the returned text, which is only git's error. Callers
// must test `ok` before they use the text.
std::string git_note(const fs::path& repo, const std::vector<std::string>& args,
                     std::uint64_t limit, bool& ok) {
  std::string error;
  ok = worktrees::run_git(repo.string(), args, limit, &error).has_value();
  return error;
}

// Deletes the origin copy only while it still points at `tip` (a leased push).
std::string delete_origin(const fs::path& repo, const std::string& name, const std::string& tip,
                          bool& ok) {
  // Full ref names keep a tag of the same name out of play. Pushing an empty source, as in
  // ":refs/heads/topic", deletes the ref, and the lease makes the push fail if origin's copy no
  // longer stands at `tip`.
  auto ref = "refs/heads/" + name;
  auto error = git_note(
      repo,
      {"push", "--quiet", fmt::format("--force-with-lease={}:{}", ref, tip), "origin", ":" + ref},
      60, ok);
  return ok ? "deleted origin/" + name : fmt::format("kept origin/{}: {}", name, error);
}

// The branch judged again at its present tip: the action runs only on that evidence.
std::optional<BranchRow> rejudge(const BranchInventory& inv, const std::string& name,
                                 const std::optional<std::vector<worktrees::PrRecord>>& prs) {
  worktrees::InventoryOptions o;
  // Answers from the list already fetched, so judging many branches again costs no further pull
  // request lookups.
  o.pr_lookup = [&](const fs::path&) { return prs; };
  auto again = worktrees::inspect_branches(inv.repo_root, std::set<std::string>{name}, o);
  // Empty both when the inspection fails and when the branch no longer exists; callers treat the
  // two alike and keep their hands off.
  if (!again || again->branches.empty()) return std::nullopt;
  return again->branches.front();
}

bool open_pr_uses(const std::optional<std::vector<worktrees::PrRecord>>& prs,
                  const std::string& name) {
  // Without a pull request list this blocks nothing, and the verdict of the second judgement
  // decides alone.
  if (!prs) return false;
  return std::any_of(prs->begin(), prs->end(),
                     [&](const auto& p) { return worktrees::is_open_pr_touching(p, name); });
}

// Handles each landed branch by itself: leave it if it is checked out, judge it again, delete the
// local branch, then perhaps the origin copy. A failure keeps that branch and the loop goes on to
// the next, so every landed row yields one outcome.
std::vector<Outcome> retire_landed(const BranchInventory& inv,
                                   const std::optional<std::vector<worktrees::PrRecord>>& prs,
                                   bool delete_remote) {
  std::vector<Outcome> out;
  const auto& repo = inv.repo_root;
  for (const auto& row : inv.branches) {
    if (row.action != BranchClass::retire) continue;
    Outcome o{row.name};
    bool ok = false;
    // Git refuses to delete the branch that is checked out, so the checkout moves to the default
    // branch first. If the switch fails, the branch stays.
    if (row.location == BranchLocation::Current) {
      auto e = git_note(repo, {"switch", "--quiet", inv.default_branch}, 30, ok);
      if (!ok) {
        o.notes.push_back("kept: " + e);
        out.push_back(std::move(o));
        continue;
      }
      o.notes.push_back("switched to " + inv.default_branch);
      // Brings the local default branch up to its reference after the switch. A failure is only
      // noted, because the deletion does not depend on it.
      auto ff = git_note(repo, {"merge", "--ff-only", "--quiet", inv.default_ref}, 60, ok);
      if (!ok) o.notes.push_back("fast-forward failed: " + ff);
    }
    auto fresh = rejudge(inv, row.name, prs);
    // The tip must be the one first judged: a commit made in between moves it, and the branch is
    // then kept even if the new verdict is also to retire. The null test comes first because the
    // rest dereferences `fresh`.
    if (!fresh || fresh->tip != row.tip || fresh->action != BranchClass::retire) {
      o.notes.push_back("kept: verdict changed: " + (fresh ? fresh->reason : "branch gone"));
    } else if (open_pr_uses(prs, row.name)) {
      o.notes.push_back("kept: an open PR uses it");
    } else {
      // -D skips git's own merged check, which a squash-merged branch would fail as its commits
      // are not in the default branch. The verdict just confirmed stands in for that check.
      auto e = git_note(repo, {"branch", "-D", row.name}, 10, ok);
      o.notes.push_back(ok ? "deleted " + row.name : "kept: " + e);
      // Recorded before the origin step, which reuses `ok`; a failed remote deletion therefore
      // does not undo a successful local one.
      o.retired = ok;
      // The origin copy goes only after the local branch is gone, and only when both stood at the
      // same tip. If origin has moved on, it may hold commits nobody judged here.
      if (ok && row.remote_tip) {
        if (!delete_remote)
          o.notes.push_back("kept origin/" + row.name + ": remote deletion off");
        else if (*row.remote_tip != row.tip)
          o.notes.push_back("kept origin/" + row.name + ": remote branch moved");
        else
          o.notes.push_back(delete_origin(repo, row.name, row.tip, ok));
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Saves the tip under an archive ref and then deletes the branch. The same second judgement
// applies as for landed branches, but the verdict must still be stale.
Outcome archive_stale(const BranchInventory& inv, const BranchRow& row,
                      const std::optional<std::vector<worktrees::PrRecord>>& prs) {
  Outcome o{row.name};
  auto fresh = rejudge(inv, row.name, prs);
  if (!fresh || fresh->tip != row.tip || fresh->action != BranchClass::stale) {
    o.notes.push_back("kept: verdict changed: " + (fresh ? fresh->reason : "branch gone"));
    return o;
  }
  bool ok = false;
  auto archive = "refs/dorv/archive/" + row.name;
  // The ref has to exist before the deletion, since it keeps the unlanded commits reachable and
  // out of git's garbage collection. If it cannot be written, the branch stays.
  auto e = git_note(inv.repo_root, {"update-ref", archive, row.tip}, 10, ok);
  if (!ok) {
    o.notes.push_back("kept: " + e);
    return o;
  }
  o.notes.push_back("archived at " + archive);
  // Git can still refuse, for instance for a branch checked out in a worktree. The archive ref
  // then remains beside the branch, and the notes report both.
  e = git_note(inv.repo_root, {"branch", "-D", row.name}, 10, ok);
  o.notes.push_back(ok ? "deleted " + row.name : "kept: " + e);
  o.retired = ok;
  return o;
}

}  // namespace

// Three answers: on, off, or unknown when gh cannot run, fails or prints something else. Keeping
// unknown apart from off prevents a warning based on a failed lookup.
std::optional<bool> delete_branch_on_merge(const fs::path& dir) {
  auto out = worktrees::run_command_with_timeout(
      "gh", dir.string(), {"api", "repos/{owner}/{repo}", "--jq", ".delete_branch_on_merge"},
      std::chrono::seconds(10));
  if (!out || out->exit_code != 0) return std::nullopt;
  auto t = worktrees::trim(out->stdout_text);
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

std::string text_report(const BranchInventory& inv, const std::vector<Outcome>& outcomes,
                        const dorv::cli::GcBranchesArgs& args) {
  std::string s =
      fmt::format("branches of {} (default {}{})\n", inv.repo_root.string(), inv.default_branch,
                  inv.prs_available ? "" : "; PR lookup unavailable, patch evidence only");
  // Sorting pointers leaves the inventory in its own order and copies no rows; they stay valid
  // because the inventory is not changed here.
  std::vector<const BranchRow*> rows;
  std::size_t width = 0;
  for (const auto& r : inv.branches) {
    rows.push_back(&r);
    width = std::max(width, r.name.size());
  }
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) {
    return rank(a->action) != rank(b->action) ? rank(a->action) < rank(b->action)
                                              : a->name < b->name;
  });
  std::size_t retire = 0, follow = 0, stale = 0, deletable = 0;
  for (const auto* r : rows) {
    // The second width comes from the arguments: with a longest name of 12, every name is padded
    // to 12 so that the reasons line up.
    s += fmt::format("  {:<9}  {:<{}}  {}{}\n", worktrees::class_name(r->action), r->name, width,
                     r->reason,
                     r->location == BranchLocation::Current    ? " [current]"
                     : r->location == BranchLocation::Worktree ? " [worktree]"
                                                               : "");
    // Each comparison adds 0 or 1, so one pass yields all three counts.
    retire += r->action == BranchClass::retire;
    follow += r->action == BranchClass::follow_up;
    stale += r->action == BranchClass::stale;
  }
  for (const auto& o : inv.origin_only) deletable += o.deletable;
  if (!inv.origin_only.empty())
    s += fmt::format("  origin-only branches: {} judged, {} proven merged\n",
                     inv.origin_only.size(), deletable);
  for (const auto& o : outcomes) s += fmt::format("  {}: {}\n", o.branch, fmt::join(o.notes, "; "));
  // The hint is dropped once --retire was given, as the outcomes above already tell what happened.
  if (!args.retire && (retire > 0 || deletable > 0))
    s += fmt::format(
        "{} landed local branch(es){}. Run `{}{}` to switch back to {} and delete them. It "
        "re-verifies each branch at its tip before deleting it and leases every origin delete; a "
        "bare `git switch` leaves them behind.\n",
        retire,
        deletable ? fmt::format(" and {} merged origin-only branch(es)", deletable) : std::string(),
        "\"$DORV_EXE\" gc branches --retire", deletable ? " --sweep-remote" : "",
        inv.default_branch);
  if (follow > 0)
    s += fmt::format(
        "{} branch(es) hold commits after their merged PR: open a new PR for that work, never "
        "delete it.\n",
        follow);
  // True only for a known "off"; an empty optional does not equal false.
  if (inv.delete_branch_on_merge == false)
    s += "warning: this repository has GitHub's \"Automatically delete head branches\" "
         "(delete_branch_on_merge) off, so every merged PR leaves its branch on origin. Ask the "
         "repository admin to enable it: `gh api -X PATCH repos/{owner}/{repo} -F "
         "delete_branch_on_merge=true`\n";
  if (!args.archive_stale && stale > 0)
    s += fmt::format(
        "{} stale branch(es): unlanded work untouched for over {} days. Run `{}` to keep each tip "
        "at refs/dorv/archive/<branch> and delete the branch; restore one with `git switch -c "
        "<branch> refs/dorv/archive/<branch>`.\n",
        stale, 14, "\"$DORV_EXE\" gc branches --archive-stale");
  return s;
}

// Uses the ordered JSON type so that the keys come out in the order written here.
std::string json_report(const BranchInventory& inv, const std::vector<Outcome>& outcomes) {
  nlohmann::ordered_json j;
  j["repo_root"] = inv.repo_root.string();
  j["default_branch"] = inv.default_branch;
  j["prs_available"] = inv.prs_available;
  j["delete_branch_on_merge"] =
      inv.delete_branch_on_merge ? nlohmann::ordered_json(*inv.delete_branch_on_merge) : nullptr;
  // Unknown values become null, which readers can tell from a real 0 or an empty text.
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  j["branches"] = nlohmann::ordered_json::array();
  for (const auto& r : inv.branches)
    j["branches"].push_back({{"name", r.name},
                             {"tip", r.tip},
                             {"current", r.location == BranchLocation::Current},
                             {"worktree", r.location == BranchLocation::Worktree},
                             {"remote_tip", opt(r.remote_tip)},
                             {"action", worktrees::class_name(r.action)},
                             {"reason", r.reason},
                             {"age_days", opt(r.age_days)},
                             {"behind", opt(r.behind)}});
  j["origin_only"] = nlohmann::ordered_json::array();
  for (const auto& o : inv.origin_only)
    j["origin_only"].push_back(
        {{"name", o.name}, {"tip", o.tip}, {"deletable", o.deletable}, {"reason", o.reason}});
  j["outcomes"] = nlohmann::ordered_json::array();
  for (const auto& o : outcomes)
    j["outcomes"].push_back({{"branch", o.branch}, {"retired", o.retired}, {"notes", o.notes}});
  // Branch names and git messages may hold bytes that are not UTF-8. By default dump would throw
  // on them; here they are replaced, and the report stays on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int run_gc_branches(const dorv::cli::GcBranchesArgs& args, const fs::path& cwd,
                    const std::function<void(std::string_view)>& out,
                    const std::function<void(std::string_view)>& err) {
  // Refreshes and prunes the origin refs before anything is judged. A failed fetch only warns, so
  // the command also works offline on the refs it has.
  if (!args.no_fetch) {
    bool ok = false;
    auto e = git_note(cwd, {"fetch", "--prune", "--quiet", "origin"}, 120, ok);
    if (!ok)
      err(fmt::format("warning: git fetch --prune origin failed; judging the last fetch: {}\n", e));
  }
  // Fetched once and shared by the inventory, the second judgements and the open pull request
  // check, so all of them reason from the same list.
  auto prs = worktrees::list_repo_prs(cwd, 3000, std::chrono::seconds(60));
  worktrees::InventoryOptions options;
  options.pr_lookup = [&](const fs::path&) { return prs; };
  options.delete_on_merge_probe = delete_branch_on_merge;
  options.with_origin_only = args.sweep_remote;
  auto inv = worktrees::inspect_branches(cwd, std::nullopt, options);
  if (!inv) {
    err("error: not a git checkout with an origin default branch\n");
    return 1;
  }
  std::vector<Outcome> outcomes;
  if (args.retire) {
    outcomes = retire_landed(*inv, prs, !args.keep_remote);
    // Origin-only branches are deleted only when both options are set; --sweep-remote without
    // --retire just lists them. There is no second judgement here, so the lease on the judged tip
    // is what guards against a branch that moved.
    if (args.sweep_remote)
      for (const auto& o : inv->origin_only) {
        if (!o.deletable) continue;
        bool ok = false;
        auto ref = "refs/heads/" + o.name;
        auto e = git_note(inv->repo_root,
                          {"push", "--quiet", fmt::format("--force-with-lease={}:{}", ref, o.tip),
                           "origin", ":" + ref},
                          60, ok);
        outcomes.push_back({"origin/" + o.name, ok, {ok ? std::string("deleted") : "kept: " + e}});
      }
  }
  // Walks the inventory taken before any retirement, which is sound because each stale row is
  // judged again before it is touched.
  if (args.archive_stale)
    for (const auto& row : inv->branches)
      if (row.action == BranchClass::stale) outcomes.push_back(archive_stale(*inv, row, prs));
  // Exit code 0 means the run finished, not that every branch was removed; branches that were kept
  // show only in the outcomes.
  if (args.json) {
    out(json_report(*inv, outcomes) + "\n");
    return 0;
  }
  out(text_report(*inv, outcomes, args));
  return 0;
}

}  // namespace dorv::gc::branches
