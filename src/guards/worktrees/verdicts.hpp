#pragma once
// Verdicts on what the garbage collector may reclaim: the pure rules over the evidence the
// inventories gather for worktrees, reservations and branches, and the verdicts of registry
// rows (sibling clones, external repositories, worktrees) from their checkout state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <filesystem>
#include "guards/worktrees/checkout_state.hpp"

namespace dorv::worktrees {

// Tri-state facts: 0 no, 1 yes, 2 unknown.
enum class Tri : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

enum class ReclaimClass : std::uint8_t { reclaimable = 0, pinned = 1, dangling = 2 };
std::string_view class_name(ReclaimClass c);
struct ReclaimVerdict {
  std::string reason;
  ReclaimClass cls = ReclaimClass::pinned;
};

enum class BranchClass : std::uint8_t { retire = 0, keep = 1, follow_up = 2, stale = 3 };
std::string_view class_name(BranchClass c);  // "retire", "keep", "follow-up", "stale"
struct BranchVerdict {
  std::string reason;
  BranchClass cls = BranchClass::keep;
};

// Pull-request state of a branch: 0 no information, 1 none, 2 closed, 3 open, 4 merged.
enum class PrState : std::uint8_t { NoInfo = 0, None = 1, Closed = 2, Open = 3, Merged = 4 };

struct WorktreeEvidence {
  bool own_commits_known = false;
  std::uint64_t own_commits = 0;
  bool activity_known = false;
  std::uint64_t idle_secs = 0;
  PrState pr_state = PrState::NoInfo;
  Tri merged_head = Tri::Unknown;  // Yes: the tip is the merged PR's head or below it
  std::uint64_t pr_number = 0;
  bool exists = true;
  bool main_checkout = false;
  bool locked_live = false;
  bool process_inside = false;
  bool process_table_unavailable = false;
  bool detached = false;
  bool inside_root = false;
  bool published = false;
  Tri dirty = Tri::Unknown;
  Tri untracked = Tri::Unknown;
  Tri landed = Tri::Unknown;
};

enum class Emptiness : std::uint8_t { HasEntries = 0, Empty = 1, Unlistable = 2 };
struct ReservationEvidence {
  bool age_known = false;
  std::uint64_t age_secs = 0;
  bool exists = true;
  bool unlisted_checkout = false;
  bool process_inside = false;
  bool process_table_unavailable = false;
  Emptiness emptiness = Emptiness::Unlistable;
};

struct BranchEvidence {
  bool own_commits_known = false;
  std::uint64_t own_commits = 0;
  bool last_commit_known = false;
  std::uint64_t last_commit_days = 0;
  bool behind_known = false;
  std::uint64_t behind = 0;
  PrState pr_state = PrState::NoInfo;
  Tri merged_head = Tri::Unknown;
  std::uint64_t pr_number = 0;
  std::uint8_t checkout = 0;  // 0 nowhere, 1 the main checkout, 2+ another worktree
  Tri dirty = Tri::Unknown;
  Tri landed = Tri::Unknown;
};

ReclaimVerdict idle_verdict(bool activity_known, std::uint64_t idle_secs,
                            std::string_view reclaimable_text);
ReclaimVerdict worktree_verdict(const WorktreeEvidence& e);
ReclaimVerdict reservation_verdict(const ReservationEvidence& e);
BranchVerdict branch_verdict(const BranchEvidence& e);

// One managed worktree or reservation as the inspection judged it.
struct ReclaimRow {
  std::string path;
  std::string repo;  // the main checkout; empty for a reservation
  std::string reason;
  ReclaimClass status = ReclaimClass::pinned;
  std::optional<std::string> branch;  // without "refs/heads/"
  std::optional<std::string> head;
  std::uint64_t modified_unix = 0;
  bool is_reservation = false;
  // Set once the GC finished removing it: the row drops out of the next pass.
  bool removed = false;
};

// What changed between the row a removal was planned from and a fresh one: "gone from git
// worktree list", "now {}", "branch changed", "tip unknown", "tip moved"; none when nothing did.
std::optional<std::string> row_drift_reason(const ReclaimRow& recorded,
                                            const std::optional<ReclaimRow>& fresh);

// Verdicts of registry rows. Class 0 reclaimable, 1 spared, 2 pinned, 3 dangling.
enum class VerdictClass : std::uint8_t { reclaimable = 0, spared = 1, pinned = 2, dangling = 3 };
struct Verdict {
  std::string_view reason;
  VerdictClass cls = VerdictClass::pinned;
  bool reclaimable() const { return cls == VerdictClass::reclaimable; }
};
Verdict checkout_state_verdict(CheckoutState state);
// A sibling clone or external repository, from the age of its newest file and its checkout
// state; spared and pinned verdicts that needed git are reported on standard error.
Verdict extern_repo_verdict(const std::filesystem::path& path, std::chrono::seconds max_age);
// A registry worktree row: its checkout state alone, without an age rule.
Verdict worktree_row_verdict(const std::filesystem::path& path);
// The newest modification time (Unix seconds) of the tree and everything in it, links not
// followed; none when some part cannot be read.
std::optional<std::int64_t> newest_mtime_in_tree(const std::filesystem::path& path);

}  // namespace dorv::worktrees
