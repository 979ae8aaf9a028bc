#pragma once
// The managed worktrees of one repository judged afresh: the facts that decide whether a
// worktree may go (landed work or none, nobody inside, no lock, nothing hidden) gathered cheapest
// first, and the verdict row of each. Reservations (managed folders that are not yet worktrees)
// are judged here too.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/pr_records.hpp"
#include "guards/worktrees/verdicts.hpp"

namespace dorv::worktrees {

using PrSource = std::function<std::optional<std::vector<PrRecord>>()>;
using RowSink = std::function<void(ReclaimRow)>;

void inspect_repo_worktrees(const std::filesystem::path& repo,
                            const std::optional<std::filesystem::path>& only,
                            const std::vector<std::filesystem::path>& live_session_dirs,
                            const ForeignProcessPaths& snapshot, const PrSource& prs,
                            const std::optional<std::filesystem::path>& managed_root,
                            const RowSink& sink);
std::optional<ReclaimRow> inspect_one_worktree(
    const std::filesystem::path& repo, const std::filesystem::path& worktree,
    const std::vector<std::filesystem::path>& live_session_dirs,
    const ForeignProcessPaths& snapshot, const std::optional<std::vector<PrRecord>>& prs,
    const std::optional<std::filesystem::path>& managed_root);
ReclaimRow reservation_row(const std::filesystem::path& path,
                           const std::vector<std::filesystem::path>& live_session_dirs,
                           const ForeignProcessPaths& snapshot);
// "not under the worktree root", "now {}", "no longer a reservation", or none.
std::optional<std::string> reservation_drift_reason(const ReclaimRow& fresh, bool under_root);

bool is_strictly_under(const std::filesystem::path& path, const std::filesystem::path& root);
bool any_path_inside(const std::vector<std::filesystem::path>& paths,
                     const std::filesystem::path& path);

}  // namespace dorv::worktrees
