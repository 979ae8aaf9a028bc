/*
 * Kills a process and its descendants in three passes over one list: a walk of the process table
 * collects them parents first, a second pass stops them in that order, and a third kills them in
 * reverse. System access goes through the platform's functions, so the walk and the rules stay
 * apart from the signals. A process is identified by pid and start second together, and the
 * predicate is asked again in each pass because its answer may change.
 */
#include "daemon/http_response/reap.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.hpp"

namespace dorv::daemon::http_response {

namespace {
// Fills just the pid, start and name, enough to recognise a process again; the state and parent
// keep their defaults. If the process ends between the two reads, the name stays empty.
std::optional<process_scan::ProcInfo> read_one(std::uint32_t pid) {
  auto start = process_scan::process_start_secs(pid);
  if (!start) return std::nullopt;
  process_scan::ProcInfo info;
  info.pid = pid;
  info.start_secs = *start;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, info.comm);
  return info;
}

void kill_twice(std::uint32_t pid) {
  // The kill signal, then a plain kill again: a stopped or tracing process may miss the first.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void hold_or_release(std::uint32_t pid, bool hold) {
  ::kill(static_cast<pid_t>(pid), hold ? SIGSTOP : SIGCONT);
}

// Zombies and dead entries still appear in the table, but a signal has nothing left to end there.
bool live(const process_scan::ProcInfo& p) {
  return p.state != 'Z' && p.state != 'X' && p.state != 'x';
}
}  // namespace

bool is_console_host_image(std::string_view image) {
  // Image names here carry no ".exe"; the Windows spellings are accepted as well.
  for (std::string_view host : {"conhost", "openconsole", "conhost.exe", "openconsole.exe"})
    if (common::ascii::iequals(image, host)) return true;
  return false;
}

const ReapPlatform& system_reap_platform() {
  static const ReapPlatform platform{[] { return process_scan::process_table(); }, read_one,
                                     kill_twice, hold_or_release};
  return platform;
}

void reap_process_subtree(std::uint64_t root_start_time, std::uint32_t root_pid,
                          const ReapPredicate& may_kill, const ReapPlatform& platform) {
  // A start of 0 cannot identify a process, so nothing is done.
  if (root_start_time == 0 || !may_kill(root_pid)) return;
  auto table = platform.snapshot();
  auto root = table.find(root_pid);
  if (root == table.end() || !live(root->second) || root->second.start_secs != root_start_time ||
      is_console_host_image(root->second.comm))
    return;

  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  // An entry that names itself as its parent is left out, and so are dead ones.
  for (const auto& [pid, info] : table)
    if (pid != info.ppid && live(info)) children[info.ppid].push_back(pid);

  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  // Each pid is taken once, so a loop among the parent links cannot keep the walk going.
  std::set<std::uint32_t> seen{root_pid};
  std::vector<std::uint32_t> stack{root_pid};
  while (!stack.empty()) {
    std::uint32_t parent = stack.back();
    stack.pop_back();
    auto kids = children.find(parent);
    if (kids == children.end()) continue;
    for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) {
      std::uint32_t child = *it;
      if (!seen.insert(child).second) continue;
      const auto& info = table.at(child);
      // A refused child is not pushed either, so its whole branch is spared.
      if (!may_kill(child) || is_console_host_image(info.comm)) continue;
      order.emplace_back(info.start_secs, child);
      stack.push_back(child);
    }
  }
  // Parents stand before their children here. If 1 has children 2 and 3, and 2 has child 4, the
  // list is 1, 3, 2, 4, and the kill order is 4, 2, 3, 1.
  order.insert(order.begin(), {root_start_time, root_pid});

  // Each one is checked again just before it is touched: a pid reused meanwhile is left alone.
  auto still = [&](std::uint64_t start, std::uint32_t pid) {
    if (start == 0) return false;
    auto now = platform.one(pid);
    return now && now->start_secs == start && !is_console_host_image(now->comm);
  };
  // Remembers which processes were really stopped, so that only those are let go again.
  std::set<std::uint32_t> held;
  if (platform.hold)
    for (const auto& [start, pid] : order)
      if (may_kill(pid) && still(start, pid)) {
        platform.hold(pid, true);
        held.insert(pid);
      }
  std::reverse(order.begin(), order.end());  // root last
  for (const auto& [start, pid] : order) {
    if (!may_kill(pid) || !still(start, pid)) {
      // Reached when the predicate has changed its mind. The identity is checked once more, so a
      // new owner of the pid gets no signal.
      if (held.count(pid) && still(start, pid)) platform.hold(pid, false);
      continue;
    }
    platform.kill(pid);
  }
}

}  // namespace dorv::daemon::http_response
