#pragma once
// `dorv gc branches`: judges every local branch of the current checkout with squash-aware
// evidence, prints one verdict per branch with the next command to run, and on request retires
// landed branches, deletes origin branches a merged pull request's exact head proves landed, and
// archives stale ones under refs/dorv/archive/<branch> before deleting them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/gc_args.hpp"
#include "guards/worktrees/branches.hpp"

namespace dorv::gc::branches {

struct Outcome {
  std::string branch;
  bool retired = false;
  std::vector<std::string> notes;
};

std::optional<bool> delete_branch_on_merge(const std::filesystem::path& dir);

std::string text_report(const worktrees::BranchInventory& inv, const std::vector<Outcome>& outcomes,
                        const dorv::cli::GcBranchesArgs& args);
std::string json_report(const worktrees::BranchInventory& inv,
                        const std::vector<Outcome>& outcomes);

int run_gc_branches(const dorv::cli::GcBranchesArgs& args, const std::filesystem::path& cwd,
                    const std::function<void(std::string_view)>& out,
                    const std::function<void(std::string_view)>& err);

}  // namespace dorv::gc::branches
