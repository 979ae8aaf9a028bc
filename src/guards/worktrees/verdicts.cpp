/*
 * Turns collected evidence into a verdict with a reason text, for worktrees, reservations,
 * branches and checkouts. The evidence-based functions are ordered chains of tests in which the
 * first match decides, so the order sets both the outcome and the reason shown; moving a test can
 * make work that was kept reclaimable. Uncertain evidence generally leads to keeping. The two
 * path-based functions at the end look at the disk themselves and map the checkout's state to a
 * verdict, one of them also weighing the newest modification time in the tree.
 */
#include "guards/worktrees/verdicts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/log.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

// The switch has no default, so compilers can warn about an enumerator without a case. A value
// outside the enumeration falls through to "pinned", the name that keeps things.
std::string_view class_name(ReclaimClass c) {
  switch (c) {
    case ReclaimClass::reclaimable:
      return "reclaimable";
    case ReclaimClass::pinned:
      return "pinned";
    case ReclaimClass::dangling:
      return "dangling";
  }
  return "pinned";
}

std::string_view class_name(BranchClass c) {
  switch (c) {
    case BranchClass::retire:
      return "retire";
    case BranchClass::keep:
      return "keep";
    case BranchClass::follow_up:
      return "follow-up";
    case BranchClass::stale:
      return "stale";
  }
  return "keep";
}

namespace {

ReclaimVerdict pinned(std::string reason) {
  return {std::move(reason), ReclaimClass::pinned};
}
ReclaimVerdict reclaimable(std::string reason) {
  return {std::move(reason), ReclaimClass::reclaimable};
}

// A worktree without a merged or open PR and without proof of landing: reclaimed only when it
// is managed, idle, and either empty or published.
ReclaimVerdict fallback(const WorktreeEvidence& e, std::string own_text) {
  // A count of 0 means empty only when the count is known; an unknown count must not pass as an
  // empty worktree.
  bool empty = e.own_commits_known && e.own_commits == 0;
  if (e.inside_root && (empty || e.published))
    return idle_verdict(e.activity_known, e.idle_secs,
                        empty ? "abandoned-empty" : "idle-published");
  return pinned(std::move(own_text));
}

}  // namespace

// The boundary is one full day: 86399 seconds gives "grace", 86400 gives the reclaimable text.
// Unknown activity is "grace" whatever idle_secs holds.
ReclaimVerdict idle_verdict(bool activity_known, std::uint64_t idle_secs,
                            std::string_view reclaimable_text) {
  if (activity_known && idle_secs >= 86400) return reclaimable(std::string(reclaimable_text));
  return pinned("grace");
}

// The tests up to the untracked one can only keep the worktree or call it dangling, so the pull
// request state is consulted only for an idle-looking, attached tree with no known or suspected
// local changes.
ReclaimVerdict worktree_verdict(const WorktreeEvidence& e) {
  if (!e.exists) return {"path missing", ReclaimClass::dangling};
  if (e.main_checkout) return pinned("main checkout");
  if (e.locked_live) return pinned("locked by live pid");
  if (e.process_inside) return pinned("process inside");
  if (e.process_table_unavailable) return pinned("process table unavailable");
  if (e.detached) return pinned("detached");
  // Unknown is tested before Yes, so a dirty tree whose untracked state is unknown reports
  // "unverifiable"; both outcomes pin it.
  if (e.dirty == Tri::Unknown || e.untracked == Tri::Unknown) return pinned("unverifiable");
  if (e.dirty == Tri::Yes) return pinned("dirty");
  if (e.untracked == Tri::Yes) return pinned("untracked");
  auto n = e.pr_number;
  switch (e.pr_state) {
    case PrState::NoInfo:
      // Landed work is reclaimable at once, with no idle period and without having to be inside
      // the root.
      if (e.landed == Tri::Yes) return reclaimable("landed by patch match");
      return fallback(e, "unverifiable");
    case PrState::None:
      if (e.landed == Tri::Yes) return reclaimable("landed by patch match");
      return fallback(e, "no PR");
    case PrState::Closed:
      if (e.landed == Tri::Yes) return reclaimable("landed by patch match");
      return fallback(e, fmt::format("closed PR #{}", n));
    case PrState::Open:
      // Unlike in fallback, having no commits of its own is not enough here: with an open pull
      // request the work must be published.
      if (e.inside_root && e.published)
        return idle_verdict(e.activity_known, e.idle_secs, "idle-published");
      return pinned(fmt::format("open PR #{}", n));
    case PrState::Merged:
      if (e.merged_head == Tri::Yes) return reclaimable(fmt::format("merged via PR #{}", n));
      if (e.landed == Tri::Yes)
        return reclaimable(fmt::format("merged via PR #{} (patch match)", n));
      // A merged pull request never reaches the idle rule, so commits added after the merge stay
      // pinned however long the tree is idle.
      return pinned(e.merged_head == Tri::No ? "commits after merge" : "unverifiable");
  }
  return pinned("unverifiable");
}

// Process and checkout tests come before emptiness, and age counts only for an empty folder: 86400
// seconds is enough, 86399 is still "grace".
ReclaimVerdict reservation_verdict(const ReservationEvidence& e) {
  if (!e.exists) return {"path missing", ReclaimClass::dangling};
  if (e.process_inside) return pinned("process inside");
  if (e.process_table_unavailable) return pinned("process table unavailable");
  if (e.unlisted_checkout) return pinned("unlisted checkout");
  if (e.emptiness == Emptiness::HasEntries) return pinned("not empty");
  if (e.emptiness == Emptiness::Unlistable) return pinned("unverifiable");
  if (e.age_known && e.age_secs > 86399) return reclaimable("reserved-unused");
  return pinned("grace");
}

BranchVerdict branch_verdict(const BranchEvidence& e) {
  using C = BranchClass;
  auto n = e.pr_number;
  // A checkout value of 2 or more keeps the branch outright; at 1 the dirty state decides first,
  // and at 0 it is not consulted.
  if (e.checkout >= 2) return {"in a worktree", C::keep};
  if (e.checkout == 1 && e.dirty == Tri::Yes) return {"uncommitted changes", C::keep};
  if (e.checkout == 1 && e.dirty == Tri::Unknown) return {"unverifiable", C::keep};
  if (e.pr_state == PrState::Open) return {fmt::format("open PR #{}", n), C::keep};
  if (e.pr_state == PrState::Merged) {
    // The merged head is tried before the patch match, and only a definite No on the head gives
    // follow_up; an unknown head keeps the branch.
    if (e.merged_head == Tri::Yes) return {fmt::format("merged via PR #{}", n), C::retire};
    if (e.landed == Tri::Yes) return {fmt::format("merged via PR #{} (patch match)", n), C::retire};
    if (e.merged_head == Tri::No)
      return {fmt::format("commits after merged PR #{}", n), C::follow_up};
    return {"unverifiable", C::keep};
  }
  if (e.landed == Tri::Yes) return {"landed by patch match", C::retire};
  // This comes before the missing-information test, so a branch known to have no commits of its
  // own can be retired without any pull request data.
  if (e.own_commits_known && e.own_commits == 0) {
    if (e.checkout == 1) return {"no commits yet", C::keep};
    return {"contained in default branch", C::retire};
  }
  if (e.pr_state == PrState::NoInfo) return {"unverifiable", C::keep};
  std::string text = e.pr_state == PrState::None ? "no PR" : fmt::format("closed PR #{}", n);
  // Stale needs every figure to be known. With no pull request, a last commit 20 days old and 3
  // behind, the text is "no PR, last commit 20d ago, 3 behind"; at 14 days the branch is simply
  // kept.
  if (e.checkout == 0 && e.own_commits_known && e.own_commits > 0 && e.last_commit_known &&
      e.behind_known && e.last_commit_days >= 15)
    return {fmt::format("{}, last commit {}d ago, {} behind", text, e.last_commit_days, e.behind),
            C::stale};
  return {std::move(text), C::keep};
}

// Compares a recorded row with a fresh one; none means nothing relevant changed and any text is
// the reason it did.
std::optional<std::string> row_drift_reason(const ReclaimRow& recorded,
                                            const std::optional<ReclaimRow>& fresh) {
  if (!fresh) return "gone from git worktree list";
  if (fresh->status != ReclaimClass::reclaimable) return "now " + fresh->reason;
  // A branch missing on either side counts as changed, even when both are missing, because there
  // is nothing to match.
  if (!recorded.branch || !fresh->branch || *recorded.branch != *fresh->branch)
    return "branch changed";
  if (!recorded.head || !fresh->head) return "tip unknown";
  if (*recorded.head == *fresh->head) return std::nullopt;
  return "tip moved";
}

Verdict checkout_state_verdict(CheckoutState state) {
  switch (state) {
    case CheckoutState::CleanAndPushed:
      return {"reclaimable: clean and pushed", VerdictClass::reclaimable};
    case CheckoutState::UncommittedOrUnpushed:
      return {"pinned: uncommitted or unpushed work", VerdictClass::pinned};
    case CheckoutState::MergedUpstream:
      return {"reclaimable: already merged upstream", VerdictClass::reclaimable};
    case CheckoutState::NotVerifiedCheckout:
      return {"pinned: not a verified git checkout", VerdictClass::pinned};
    // Leaves the switch for the shared return below, which also catches values outside the
    // enumeration, so both are pinned.
    case CheckoutState::Unreadable:
      break;
  }
  return {"pinned: git state unreadable", VerdictClass::pinned};
}

// Any entry that cannot be examined makes the whole result none, since the unseen part might hold
// the newest file.
std::optional<std::int64_t> newest_mtime_in_tree(const fs::path& path) {
  // Relative to directory descriptors opened without following links, so a folder swapped for a
  // link while it is walked is never entered.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::int64_t newest = st.st_mtim.tv_sec;
  if (!S_ISDIR(st.st_mode)) return newest;
  // Holds open descriptors that this function owns. Each is handed to fdopendir, after which
  // closedir closes it, or is closed directly when fdopendir fails.
  std::vector<int> stack;
  int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return std::nullopt;
  stack.push_back(top);
  bool ok = true;
  while (!stack.empty()) {
    int fd = stack.back();
    stack.pop_back();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      // The walk goes on after a failure so that the descriptors still on the stack are closed
      // too.
      ok = false;
      continue;
    }
    while (auto* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat cst {};
      if (::fstatat(::dirfd(dir), ent->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        continue;
      }
      newest = std::max<std::int64_t>(newest, cst.st_mtim.tv_sec);
      if (S_ISDIR(cst.st_mode)) {
        int child =
            ::openat(::dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          ok = false;
          continue;
        }
        stack.push_back(child);
      }
    }
    ::closedir(dir);
  }
  if (!ok) return std::nullopt;
  return newest;
}

// Two age limits apply: the full max_age for clean and pushed checkouts, and a shorter one for
// work already merged upstream.
Verdict extern_repo_verdict(const fs::path& path, std::chrono::seconds max_age) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return {"dangling: path missing", VerdictClass::dangling};
  auto m = newest_mtime_in_tree(path);
  // A tree that could not be read in full is spared as if it were active.
  if (!m) return {"spared: recently active", VerdictClass::spared};
  std::int64_t now = std::time(nullptr);
  // A modification time in the future gives age 0; the unsigned subtraction result would otherwise
  // be enormous and look very old.
  std::uint64_t age = *m > now ? 0 : static_cast<std::uint64_t>(now - *m);
  std::uint64_t t = static_cast<std::uint64_t>(max_age.count());
  // With max_age 86400 the short limit is 10800 seconds; with 240 it is 60, because an eighth
  // would be only 30. At age 20000 under the first setting, a merged checkout is reclaimable and a
  // clean, pushed one is still spared.
  std::uint64_t x = std::max<std::uint64_t>(t / 8, 60);
  // Trees this young return before the git state is examined, and without a log line.
  if (age < t && age < x) return {"spared: recently active", VerdictClass::spared};
  auto state = checkout_state(path);
  Verdict v = checkout_state_verdict(state);
  if (state == CheckoutState::CleanAndPushed && age < t)
    v = {"spared: recently active", VerdictClass::spared};
  if (state == CheckoutState::MergedUpstream && age < x)
    v = {"spared: recently active", VerdictClass::spared};
  if (!v.reclaimable()) common::log::plain("gc extern-repo {} \u2014 {}", path.string(), v.reason);
  return v;
}

// Applies no age limit and logs nothing, so a clean and pushed checkout is reclaimable however
// recently it was used.
Verdict worktree_row_verdict(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return {"dangling: path missing", VerdictClass::dangling};
  return checkout_state_verdict(checkout_state(path));
}

}  // namespace dorv::worktrees
