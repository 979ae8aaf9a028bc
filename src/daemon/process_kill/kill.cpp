#include "daemon/process_kill/kill.hpp"

#include <signal.h>

#include <algorithm>

namespace dorv::daemon::process_kill {

namespace {
bool alive(const process_scan::ProcInfo& p) {
  return p.state != 'Z' && p.state != 'X' && p.state != 'x';
}

// Sends to `pid` only while it still has the creation second the table recorded; an unreadable
// (0) creation second proves nothing, so nothing is sent.
void signal_checked(const process_scan::ProcInfo& p, int sig) {
  auto now = process_scan::process_start_secs(p.pid);
  if (!now || p.start_secs == 0 || *now != p.start_secs) return;
  ::kill(static_cast<pid_t>(p.pid), sig);
}
}  // namespace

void kill_tree_with_signal(const std::map<std::uint32_t, process_scan::ProcInfo>& table,
                           std::uint32_t pid, Signal signal) {
  auto order = process_scan::collect_descendant_pids(table, pid);
  std::reverse(order.begin(), order.end());
  order.push_back(pid);
  const int sig = signal == Signal::Kill ? SIGKILL : SIGTERM;
  for (auto p : order) {
    auto it = table.find(p);
    if (it == table.end()) continue;
    signal_checked(it->second, sig);
    if (signal == Signal::Kill) signal_checked(it->second, SIGKILL);
  }
}

void kill_identified_process_tree(const wire::ProcessIdentity& identity, Signal signal) {
  auto table = process_scan::process_table();
  auto it = table.find(identity.pid);
  if (it == table.end() || !alive(it->second)) return;
  // A start time of 0 on either side proves nothing: the pid may belong to anyone by now.
  if (identity.start_time == 0 || it->second.start_secs != identity.start_time) return;
  kill_tree_with_signal(table, identity.pid, signal);
}

void kill_process_tree_filtered(std::uint32_t pid,
                                const std::function<bool(std::uint32_t)>& filter) {
  auto table = process_scan::process_table();
  auto it = table.find(pid);
  if (it == table.end() || !filter(pid)) return;
  std::vector<std::uint32_t> order;
  for (auto d : process_scan::collect_descendant_pids(table, pid))
    if (filter(d)) order.push_back(d);
  std::reverse(order.begin(), order.end());
  order.push_back(pid);
  for (auto p : order)
    if (auto e = table.find(p); e != table.end()) signal_checked(e->second, SIGKILL);
}

}  // namespace dorv::daemon::process_kill
