#include "runner/runner/daemon_port.hpp"

#include <nlohmann/json.hpp>

#include "entry/multicall/multicall.hpp"

namespace dorv::runner {

namespace {

std::string unavailable(std::string_view what) {
  return std::string(what) + " is not available in this build";
}

DaemonPort stand_ins() {
  DaemonPort p;
  p.ensure_running = [](const std::filesystem::path&) -> common::Result<void, DaemonStartError> {
    return std::unexpected(DaemonStartError{unavailable("the background daemon"), false});
  };
  p.acquire_foreground_lease =
      [](const std::filesystem::path&) -> common::Result<std::shared_ptr<void>> {
    return common::fail(unavailable("the foreground client lease"));
  };
  p.record_repo_visit = [](const std::filesystem::path&, const std::string&,
                           const std::string&) -> common::Result<void> {
    return common::fail(unavailable("the repository visit record"));
  };
  p.register_gc_watch_roots = [](const std::filesystem::path&, const std::vector<GcWatchRoot>&) {
    return false;
  };
  p.request_orphan_reap = [](const std::filesystem::path&) { return false; };
  p.post_board = [](const std::filesystem::path&, std::string_view, const nlohmann::ordered_json&,
                    std::chrono::milliseconds,
                    std::chrono::milliseconds) -> common::Result<nlohmann::ordered_json> {
    return common::fail(unavailable("the agent board"));
  };
  p.run_centralized = [](const launch_options::LaunchOptions&, const launch_plan::LaunchPlan&,
                         std::atomic<bool>&, const std::vector<EnvChange>&) -> std::int32_t {
    return multicall::not_available("launching through the daemon");
  };
  p.allow_daemon_spawn = [] {};
  return p;
}

}  // namespace

DaemonPort with_unavailable_fallbacks(DaemonPort port) {
  DaemonPort p = stand_ins();
  if (port.ensure_running) p.ensure_running = std::move(port.ensure_running);
  if (port.acquire_foreground_lease)
    p.acquire_foreground_lease = std::move(port.acquire_foreground_lease);
  if (port.record_repo_visit) p.record_repo_visit = std::move(port.record_repo_visit);
  if (port.register_gc_watch_roots)
    p.register_gc_watch_roots = std::move(port.register_gc_watch_roots);
  if (port.request_orphan_reap) p.request_orphan_reap = std::move(port.request_orphan_reap);
  if (port.post_board) p.post_board = std::move(port.post_board);
  if (port.run_centralized) p.run_centralized = std::move(port.run_centralized);
  if (port.allow_daemon_spawn) p.allow_daemon_spawn = std::move(port.allow_daemon_spawn);
  return p;
}

}  // namespace dorv::runner
