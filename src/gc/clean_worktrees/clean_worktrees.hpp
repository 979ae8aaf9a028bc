#pragma once
// `--clean-worktrees`: the linked worktrees of the repository the user stands in, judged (lock,
// branch state, age, the reclaim verdict), shown as a table and a removal plan, and removed one
// by one after confirmation, each removal audited and refused while a process uses the tree or
// while it holds work git does not show.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "guards/worktrees/porcelain.hpp"
#include "guards/worktrees/verdicts.hpp"

namespace dorv::gc::clean_worktrees {

enum class UpstreamStatus : std::uint8_t { clean, dirty, unpushed, no_upstream, branch_gone };
std::string_view status_label(UpstreamStatus s);
UpstreamStatus probe_upstream_status(const std::filesystem::path& worktree);

struct Options {
  std::chrono::seconds stale_after{86400};
  bool dry_run = false;
  bool yes = false;
  bool force = false;
  // How long the table waits for the reclaim verdicts before it goes on without them.
  std::chrono::milliseconds verdict_wait{4000};
};

enum class LockKind { free, no_pid, live_pid, dead_pid };
struct LockState {
  LockKind kind = LockKind::free;
  std::uint32_t pid = 0;
};
struct LockJudgement {
  enum class Kind { free, stale, held } kind = Kind::free;
  std::string text;
};
LockJudgement describe_worktree_lock(const LockState& lock, std::uint64_t age_secs,
                                     std::uint64_t hard_age_secs);

struct CleanFacts {
  LockState lock;
  std::uint64_t age_secs = 0;
  std::uint64_t hard_age_secs = 604800;
  UpstreamStatus status = UpstreamStatus::dirty;
};
struct CleanDecision {
  enum class Kind { remove, reclaim, skip, ignore } kind = Kind::ignore;
  std::string reason;
};
CleanDecision decide_clean_candidate(const CleanFacts& facts, const Options& options);
CleanDecision decide_with_verdict(const CleanFacts& facts,
                                  const std::optional<worktrees::ReclaimRow>& verdict,
                                  const Options& options);

// No verdict came in time: a skip says so, an ignore becomes a skip, a removal stays.
CleanDecision decide_verdict_timed_out(const CleanFacts& facts, const Options& options);

// "live process(es) still reference worktree ...", or none.
std::optional<std::string> live_processes_in_worktree(const std::filesystem::path& worktree);

struct Io {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<std::optional<std::string>()> read_line;  // none when nothing can be read
};
int clean_worktrees(const std::filesystem::path& repo_root, const Options& options, const Io& io);
// From the current folder: the repository root, DORV_GC_LOCKED_HARD_AGE_DAYS, the terminal.
int run_clean_worktrees(const Options& options);

}  // namespace dorv::gc::clean_worktrees
