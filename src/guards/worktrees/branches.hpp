#pragma once
// Stock of one checkout's local branches: for each, whether its work has landed on the default
// branch (merged pull-request head, patch match, ahead count) and what may be done with it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guards/worktrees/pr_records.hpp"
#include "guards/worktrees/verdicts.hpp"

namespace dorv::worktrees {

enum class BranchLocation : std::uint8_t { Nowhere = 0, Current = 1, Worktree = 2 };

struct BranchRow {
  std::string name;
  std::string tip;
  BranchLocation location = BranchLocation::Nowhere;
  std::optional<std::string> remote_tip;
  BranchClass action = BranchClass::keep;
  std::string reason;
  std::optional<std::uint64_t> age_days;
  std::optional<std::uint64_t> behind;
};

struct OriginOnlyRow {
  std::string name;
  std::string tip;
  bool deletable = false;
  std::string reason;
};

struct BranchInventory {
  std::filesystem::path repo_root;
  std::string default_branch;  // "main"
  std::string default_ref;     // "origin/main"
  std::vector<BranchRow> branches;
  std::vector<OriginOnlyRow> origin_only;
  bool prs_available = false;
  std::optional<bool> delete_branch_on_merge;
};

struct InventoryOptions {
  std::function<std::optional<std::vector<PrRecord>>(const std::filesystem::path&)> pr_lookup;
  std::function<std::optional<bool>(const std::filesystem::path&)> delete_on_merge_probe;
  bool with_origin_only = false;
};

// None when `dir` is not inside a git checkout with an origin default branch.
std::optional<BranchInventory> inspect_branches(const std::filesystem::path& dir,
                                                const std::optional<std::set<std::string>>& only,
                                                const InventoryOptions& options);

struct OriginEvidence {
  bool deletable = false;
  std::string reason;
};
// Only a merged pull request whose exact head is the origin tip (or the tip of the local branch
// just retired) proves an origin branch landed.
OriginEvidence judge_origin_branch(const std::string& branch, const std::string& origin_tip,
                                   const std::optional<std::string>& retired_local_tip,
                                   const std::optional<std::vector<PrRecord>>& prs);
bool is_open_pr_touching(const PrRecord& pr, const std::string& branch);

}  // namespace dorv::worktrees
