#pragma once
// Ending a whole process subtree, leaves first: the dashboard's reap route and the process
// reaper's decisions share it. Every process is re-checked against a fresh look at the system
// just before it is killed, so a pid reused meanwhile is never touched, and console hosts (which
// keep terminals alive) are neither killed nor descended into.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "core/process_scan/scan.hpp"

namespace dorv::daemon::http_response {

bool is_console_host_image(std::string_view image);

// What the reap needs of the system; `system_reap_platform` serves it from /proc and kill(2).
struct ReapPlatform {
  std::function<std::map<std::uint32_t, process_scan::ProcInfo>()> snapshot;
  std::function<std::optional<process_scan::ProcInfo>(std::uint32_t)> one;
  std::function<void(std::uint32_t)> kill;
  // Holds a process still (SIGSTOP) or lets it go on (SIGCONT); absent, nothing is held.
  std::function<void(std::uint32_t, bool hold)> hold;
};
const ReapPlatform& system_reap_platform();

using ReapPredicate = std::function<bool(std::uint32_t pid)>;

// Kills the root (pid, creation second) and the descendants the predicate accepts, deepest
// first, the root last. The whole tree is held still first, root down, so a parent cannot answer
// a child's death (a supervisor starting it again, a shell running its next command) in the gap
// before its own kill; one that is then spared is let go again. Anything it cannot do it skips.
void reap_process_subtree(std::uint64_t root_start_time, std::uint32_t root_pid,
                          const ReapPredicate& may_kill,
                          const ReapPlatform& platform = system_reap_platform());

}  // namespace dorv::daemon::http_response
