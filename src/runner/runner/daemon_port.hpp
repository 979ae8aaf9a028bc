#pragma once
// What a launch asks of the background daemon: that one runs, the foreground lease, the
// repository visit, GC watch roots, the orphan reap after the run, the agent board, and launches
// that run inside the daemon. The daemon client sits above the runner: the entry builds the port
// from it and passes it down the launch road.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/launch_options/launch_options.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::runner {

// A variable a launch sets (a value) or removes (none) in the agent's environment.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct DaemonStartError {
  std::string message;
  // A running daemon newer than this program: the launch must not go on.
  bool newer_daemon = false;
};

struct GcWatchRoot {
  std::string kind;  // "worktree", "extern-repo" or "sibling-clone"
  std::string watch_dir;
  std::string repo_root;
  friend bool operator==(const GcWatchRoot&, const GcWatchRoot&) = default;
};

struct DaemonPort {
  std::function<common::Result<void, DaemonStartError>(const std::filesystem::path& state)>
      ensure_running;
  // The foreground client lease; releasing the returned object gives it back.
  std::function<common::Result<std::shared_ptr<void>>(const std::filesystem::path& state)>
      acquire_foreground_lease;
  std::function<common::Result<void>(const std::filesystem::path& state,
                                     const std::string& repo_root, const std::string& cwd)>
      record_repo_visit;
  std::function<bool(const std::filesystem::path& state, const std::vector<GcWatchRoot>& roots)>
      register_gc_watch_roots;
  std::function<bool(const std::filesystem::path& state)> request_orphan_reap;
  // One request to the daemon's agent board: a route such as "/v1/board/agents" and its JSON
  // body, within the connect and total limits; the reply's JSON.
  std::function<common::Result<nlohmann::ordered_json>(
      const std::filesystem::path& state, std::string_view route,
      const nlohmann::ordered_json& body, std::chrono::milliseconds connect,
      std::chrono::milliseconds total)>
      post_board;
  // A launch run by the daemon (create, attach, exit); its exit code. `env_changes` are the
  // variables the launch road sets (a value) or removes (none) for the agent, in order: the
  // worker's agent gets them as a direct run's agent would.
  std::function<std::int32_t(const launch_options::LaunchOptions& a,
                             const launch_plan::LaunchPlan& plan, std::atomic<bool>& interrupted,
                             const std::vector<EnvChange>& env_changes)>
      run_centralized;
  // Makes this process's later daemon starts allowed (the launch marker of spawns).
  std::function<void()> allow_daemon_spawn;
};

// The port given, each member it leaves empty answering that it is not available in this build.
DaemonPort with_unavailable_fallbacks(DaemonPort port);

}  // namespace dorv::runner
