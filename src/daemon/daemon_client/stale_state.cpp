#include "daemon/daemon_client/stale_state.hpp"

#include "core/process_scan/scan.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/state_files/state_files.hpp"

namespace dorv::daemon::daemon_client {

namespace fs = std::filesystem;

void clean_stale_daemon_state(const fs::path& state) {
  std::error_code ec;
  for (fs::directory_iterator it(state / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto s = state_files::read_session_snapshot_file(it->path());
    if (!s || s->exit_code || process_scan::identity_runs(s->worker_pid, s->worker_pid_start))
      continue;
    s->exit_code = 137;
    s->background = false;
    (void)state_files::write_session_snapshot_file(it->path(), *s);
  }
  ec.clear();
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(state / "specs", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::error_code e2;
    if (fs::exists(state / "sessions" / (it->path().stem().string() + ".json"), e2)) continue;
    auto mtime = fs::last_write_time(it->path(), e2);
    if (e2 || now - mtime > std::chrono::seconds(10)) fs::remove(it->path(), e2);
  }
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (info && !process_scan::identity_runs(info->pid, info->pid_start))
    fs::remove(state_files::daemon_info_path(state), ec);
}

}  // namespace dorv::daemon::daemon_client
