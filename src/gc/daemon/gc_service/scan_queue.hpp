#pragma once
// The scan queue of the repository-worktree probe: a persistent rotating list of repositories,
// of which each pass inventories as many as fit into 300 seconds, oldest-scanned first. A
// repository the pass does not reach, or whose scan ran into a command time limit, keeps the
// records an earlier pass found for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/pr_records.hpp"
#include "guards/worktrees/verdicts.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::gc_service::scan_queue {

// One worktree of the report with its verdict; `removed` once a removal took it.
struct RepoWorktreeCandidate {
  worktrees::ReclaimRow row;
  bool removed = false;
};

struct Item {
  std::string repo_root;
  std::uint32_t timeouts = 0;
  std::vector<std::string> paths;
  friend bool operator==(const Item&, const Item&) = default;
};
struct ScanQueue {
  std::vector<Item> items;
  friend bool operator==(const ScanQueue&, const ScanQueue&) = default;
};
strict_json::Status read_json(strict_json::Reader& r, Item& o);
void write_json(strict_json::Writer& w, const Item& o);
strict_json::Status read_json(strict_json::Reader& r, ScanQueue& o);
void write_json(strict_json::Writer& w, const ScanQueue& o);

common::Result<ScanQueue> parse_scan_queue(std::string_view text);
std::string scan_queue_json(const ScanQueue& q);
// A missing, unreadable or unparsable file is an empty queue.
ScanQueue load_scan_queue(const std::filesystem::path& path);
// Through "<name>.json.tmp" and a rename; a failure is reported on standard error.
void save_scan_queue(const std::filesystem::path& path, const ScanQueue& q);

// The queue reconciled with this pass's candidates: new repositories first (candidate order),
// then the remaining stored ones in their order; repositories no longer listed are dropped.
ScanQueue reconcile_queue(ScanQueue stored, const std::vector<std::string>& candidates);

// The texts of the subdirectories of `dir`, sorted; links left out; empty on any error.
std::vector<std::string> list_subdirectories(const std::filesystem::path& dir);
// The checkouts of the repository's submodules (recursively), as absolute path texts.
std::vector<std::string> list_submodule_worktrees(const std::filesystem::path& repo);

// Every pull request of the repository through `gh`, or none (no GitHub origin, any failure).
std::optional<std::vector<worktrees::PrRecord>> lookup_pull_requests(
    const std::filesystem::path& repo, std::chrono::seconds limit);

// The inventory of one repository, once per git common directory in a pass (`seen`).
std::vector<RepoWorktreeCandidate> scan_repository(
    const std::string& root, const std::vector<std::filesystem::path>& live_dirs,
    const worktrees::ForeignProcessPaths& foreign,
    const std::optional<std::filesystem::path>& worktrees_root, std::set<std::string>& seen);

using Scanner = std::function<std::vector<RepoWorktreeCandidate>(const std::string& root,
                                                                 std::set<std::string>& seen)>;
struct PassLimits {
  std::chrono::steady_clock::duration budget = std::chrono::seconds(300);
  // This thread's count of commands killed at their limit.
  std::function<std::uint64_t()> timeouts;
};

// The candidates of one pass (the queue file absent: every root scanned once, no bookkeeping).
std::vector<RepoWorktreeCandidate> collect_repo_worktree_candidates(
    const std::optional<std::filesystem::path>& queue_path,
    const std::vector<RepoWorktreeCandidate>& previous, const std::vector<std::string>& roots,
    const std::vector<std::filesystem::path>& live_dirs,
    const worktrees::ForeignProcessPaths& foreign,
    const std::optional<std::filesystem::path>& worktrees_root, const Scanner& scan = {},
    PassLimits limits = {});

}  // namespace dorv::daemon::gc_service::scan_queue
