#pragma once
// `dorv gc`: lists, prunes and purges what the daemon's GC registry tracks, reconciles the
// current repository's worktrees, pins paths (`gc keep`) and drops dead worktree registrations.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/gc_args.hpp"
#include "common/error.hpp"
#include "gc/gc/cli/tmp_cap.hpp"
#include "gc/gc/registry/ops.hpp"

namespace dorv::gc::cli {

struct KindDescriptor {
  enum class Handler { Registry, UvCache, WorktreeRegistrations, Tmp };
  std::string_view name;
  std::string_view description;
  std::optional<std::string_view> default_age;
  Handler handler;
};

const KindDescriptor* find_kind(std::string_view name);
std::string managed_kind_names();

// One registry operation to the daemon of a state directory.
using GcTransport = std::function<common::Result<registry::GcReply>(
    const std::filesystem::path& state, const registry::GcOp& op)>;

// What the command needs from the process around it.
struct GcEnv {
  GcTransport send;
  std::function<common::Result<std::filesystem::path>()> state_dir;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Asks a yes/no question on the terminal; none when there is no terminal to ask on.
  std::function<std::optional<bool>(std::string_view question)> confirm;
  std::function<std::filesystem::path()> cwd;
  std::optional<std::filesystem::path> home;
  bool color = false;
  std::int64_t now_unix = 0;
  // The scratch root's size cap, run in this process; none where it is not wired.
  std::function<TmpCapRun(bool dry_run)> tmp_cap;
  // A transient status line while a slow local step runs (an empty text clears it); set only
  // when standard error is a terminal.
  std::function<void(std::string_view)> progress;
};
GcEnv env_from_process(GcTransport send);

int run_gc_command(bool no_daemon, const std::optional<dorv::cli::GcCommand>& command,
                   const GcEnv& env);

// The typed client calls over the transport.
common::Result<registry::GcReply> request_gc_op(const GcEnv& env,
                                                const std::filesystem::path& state,
                                                registry::GcOp op);
common::Result<std::vector<registry::ListRow>> request_gc_list(const GcEnv& env,
                                                               const std::filesystem::path& state,
                                                               std::optional<std::string> kind);
common::Result<std::vector<std::string>> list_visited_repo_roots(
    const GcEnv& env, const std::filesystem::path& state);

// The table of `gc list` (without the notices).
std::string format_listing(const std::vector<registry::ListRow>& rows, bool color,
                           std::int64_t now_unix);
std::string format_size(std::uint64_t bytes);

// `gc keep`.
std::optional<std::filesystem::path> gc_keep_file_path(
    const std::optional<std::filesystem::path>& home);
int run_gc_keep(const GcEnv& env, const std::optional<std::filesystem::path>& path, bool remove,
                bool list);

// "; moves to trash unless `dorv gc keep`: a in 2d, b in 0d" for a schedule of worktree paths
// and the Unix second each moves to the trash; empty for an empty schedule.
std::string format_trash_candidates_note(const std::map<std::string, std::int64_t>& schedule,
                                         std::int64_t now_unix);

// Dead git worktree registrations in the repositories dorv has visited.
struct RegistrationSweepResult {
  std::string repo_root;
  std::optional<std::string> message;
  std::uint64_t dead = 0;
  std::uint64_t pruned = 0;
  std::uint64_t remaining = 0;
  std::uint64_t unreachable = 0;
};
struct RegistrationScan {
  std::vector<std::string> dead;
  std::vector<std::string> unreachable;
};
RegistrationScan scan_worktree_registrations(const std::filesystem::path& common_git_dir);
std::vector<RegistrationSweepResult> sweep_worktree_registrations(
    const std::vector<std::string>& repo_roots, bool dry_run);
std::string summarize_worktree_registrations(const std::vector<RegistrationSweepResult>& results,
                                             bool dry_run);

}  // namespace dorv::gc::cli
