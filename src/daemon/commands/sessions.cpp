#include "daemon/commands/sessions.hpp"

#include <algorithm>

#include "core/process_scan/scan.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/state_files/state_files.hpp"

namespace dorv::daemon::commands {

namespace fs = std::filesystem;

bool is_live_session(const wire::SessionSnapshot& s) {
  if (s.exit_code) return false;
  if (!process_scan::identity_runs(s.worker_pid, s.worker_pid_start)) return false;
  if (!s.repeat_interval_secs && s.root_pid &&
      !process_scan::identity_runs(*s.root_pid, s.root_pid_start))
    return false;
  return true;
}

std::vector<wire::SessionSnapshot> list_live_sessions(const fs::path& state) {
  std::vector<wire::SessionSnapshot> out;
  for (auto& s : state_files::read_session_snapshots(state, false))
    if (s.background && is_live_session(s)) out.push_back(std::move(s));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::vector<fs::path> collect_live_session_cwds(const fs::path& state) {
  std::vector<fs::path> out;
  for (const auto& s : state_files::read_session_snapshots(state, false)) {
    if (!s.cwd || !is_live_session(s)) continue;
    std::error_code ec;
    auto c = fs::canonical(*s.cwd, ec);
    if (!ec) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<wire::SessionSnapshot> most_recent_session(const fs::path& state) {
  std::optional<wire::SessionSnapshot> best;
  for (auto& s : state_files::read_session_snapshots(state, false))
    if (!best || s.created_at.value_or(0) >= best->created_at.value_or(0)) best = std::move(s);
  return best;
}

std::optional<wire::SessionSnapshot> most_recent_live_session(const fs::path& state) {
  std::optional<wire::SessionSnapshot> best;
  for (auto& s : list_live_sessions(state))
    if (s.attachable && (!best || s.created_at.value_or(0) >= best->created_at.value_or(0)))
      best = std::move(s);
  return best;
}

}  // namespace dorv::daemon::commands
