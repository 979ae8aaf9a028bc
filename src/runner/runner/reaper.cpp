#include "runner/runner/reaper.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/private_dir.hpp"
#include "common/thread_name.hpp"
#include "common/write_all.hpp"
#include "core/orphan_reaper/exit_scan.hpp"
#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "runner/platform/windows/job_orphan_reaper.hpp"

namespace dorv::runner {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

nlohmann::ordered_json counters_json(const reap_log::ReapCounters& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["tracked"] = c.tracked;
  j["shell_exits_observed"] = c.shell_exits_observed;
  j["finalized"] = c.finalized;
  j["abandoned"] = c.abandoned;
  j["decisions_emitted"] = c.decisions_emitted;
  j["reaped_runtime"] = c.reaped_runtime;
  j["reaped_at_exit"] = c.reaped_at_exit;
  j["spared"] = c.spared;
  j["reconcile_passes"] = c.reconcile_passes;
  j["ticks"] = c.ticks;
  j["host_scans"] = c.host_scans;
  j["peak_batch"] = c.peak_batch;
  j["env_reads"] = c.env_reads;
  j["peak_known"] = c.peak_known;
  j["peak_backlog"] = c.peak_backlog;
  j["metadata_misses"] = c.metadata_misses;
  j["host_scans_deferred"] = c.host_scans_deferred;
  return j;
}

void buffer_line(ReapLog& log, std::string_view event, const TrackedProcess& p) {
  if (!log.path) return;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at_unix_ms"] = common::unix_ms_now();
  j["event"] = std::string(event);
  j["pid"] = p.pid;
  j["image"] = p.image;
  j["parent"] = p.parent;
  j["start_time"] = p.start_time;
  log.buffered.push_back(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void flush_log_lines(ReapLog& log) {
  if (!log.path || log.buffered.empty() || log.failed) return;
  if (!common::create_private_dirs(log.path->parent_path())) {
    log.failed = true;
    return;
  }
  const int fd = ::open(log.path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.failed = true;
    return;
  }
  std::string text;
  for (const auto& l : log.buffered) text += l + "\n";
  if (!common::write_all(fd, text)) log.failed = true;
  ::close(fd);
  log.buffered.clear();
}

}  // namespace

SpawnRecord spawn_record_for(std::uint32_t pid, std::string_view program, std::uint64_t start) {
  SpawnRecord r;
  r.pid = pid;
  r.start_time = start;
  const auto sep = program.find_last_of("\\/");
  std::string name =
      common::ascii::lower(sep == std::string_view::npos ? program : program.substr(sep + 1));
  if (!name.ends_with(".exe")) name += ".exe";
  r.images.push_back(name);
  if (name == "claude.exe") r.images.push_back("node.exe");
  return r;
}

ReapListenerHandle::ReapListenerHandle() : own_pid(static_cast<std::uint32_t>(::getpid())) {}

ReapListenerHandle::~ReapListenerHandle() {
  stop();
}

std::uint64_t ReapListenerHandle::monotonic_ms() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - created_)
                                        .count());
}

void ReapListenerHandle::write_health() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::optional<fs::path> path;
  {
    std::lock_guard lk(log_mu);
    if (!log.health_path) return;
    path = log.health_path;
    reap_log::ReapCounters all = log.totals;
    all.merge(log.pending);
    // A launch that never started a process leaves no session folder behind.
    if (all.tracked == 0) return;
    j["schema_version"] = 1;
    j["written_at_unix_ms"] = common::unix_ms_now();
    j["counters"] = counters_json(all);
  }
  if (!common::create_private_dirs(path->parent_path())) return;
  (void)common::atomic_file::write(*path, j.dump());
}

std::uint64_t ReapListenerHandle::reconcile() {
  {
    std::lock_guard lk(log_mu);
    ++log.pending.host_scans;
    ++log.pending.reconcile_passes;
  }
  const auto table = process_scan::process_table();
  const auto descendants = process_scan::collect_descendant_pids(table, own_pid);
  std::uint64_t changed = 0;
  std::vector<TrackedProcess> new_lines, exit_lines;
  std::uint64_t new_tracked = 0, shell_exits = 0;
  {
    // Lock order: the reaper state, then (below, after it is released) the log.
    std::lock_guard lk(state_mu);
    std::set<std::uint32_t> live;
    for (auto pid : descendants) {
      auto row = table.find(pid);
      if (row == table.end() || row->second.state == 'Z' || row->second.state == 'X') continue;
      live.insert(pid);
      auto it = tracked.find(pid);
      if (it != tracked.end() && it->second.start_time != 0 && row->second.start_secs != 0 &&
          it->second.start_time != row->second.start_secs) {
        // The id now names a newer process: the tracked one is gone.
        it->second.alive = false;
        if (!it->second.exited_at_ms) it->second.exited_at_ms = monotonic_ms();
        tracked.erase(it);
        it = tracked.end();
      }
      if (it == tracked.end()) {
        TrackedProcess p{pid,  row->second.comm, row->second.ppid, row->second.start_secs,
                         true, std::nullopt};
        tracked.emplace(pid, p);
        new_lines.push_back(p);
        ++new_tracked;
        ++changed;
      }
    }
    for (auto& [pid, p] : tracked) {
      if (!p.alive || live.count(pid)) continue;
      p.alive = false;
      if (!p.exited_at_ms) p.exited_at_ms = monotonic_ms();
      exit_lines.push_back(p);
      ++changed;
      if (reap_log::is_shell_image(p.image)) {
        pending_shell_exits.push_back(pid);
        ++shell_exits;
      }
    }
  }
  std::lock_guard lk(log_mu);
  log.pending.tracked += new_tracked;
  log.pending.shell_exits_observed += shell_exits;
  log.pending.peak_batch = std::max<std::uint64_t>(log.pending.peak_batch, changed);
  log.pending.peak_known = std::max<std::uint64_t>(log.pending.peak_known, descendants.size());
  for (const auto& p : new_lines) buffer_line(log, "tracked", p);
  for (const auto& p : exit_lines) buffer_line(log, "exited", p);
  return changed;
}

void ReapListenerHandle::start_listener(std::chrono::milliseconds tick) {
  thread_ = std::jthread([this, tick](std::stop_token stop) {
    common::set_thread_name("dorv-reap-listener");
    auto last_health = std::chrono::steady_clock::time_point{};
    while (true) {
      {
        std::unique_lock lk(stop_mu_);
        if (stop_cv_.wait_for(lk, stop, tick, [&] { return stop.stop_requested(); })) break;
      }
      {
        std::lock_guard lk(log_mu);
        ++log.pending.ticks;
      }
      (void)reconcile();
      if (std::chrono::steady_clock::now() - last_health >= 1s) {
        write_health();
        last_health = std::chrono::steady_clock::now();
      }
    }
    write_health();
  });
}

void ReapListenerHandle::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ReapListenerHandle> start_reap_listener() {
  // Orphans of the agent's tool shells come back to this process instead of init, so the
  // reaper and the exit scan can still see and end them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return nullptr;
  auto h = std::make_unique<ReapListenerHandle>();
  {
    std::lock_guard lk(h->spare_mu);
    h->spare_images = orphan_reaper::load_spare_images();
  }
  if (auto state = state_paths::state_dir()) {
    const std::uint64_t start = process_scan::process_start_secs(h->own_pid).value_or(0);
    const fs::path path =
        platform::windows::job_orphan_reaper::reap_log_path(*state, h->own_pid, start);
    std::lock_guard lk(h->log_mu);
    h->log.path = path;
    h->log.health_path = path.parent_path() / "reap-health.json";
  }
  h->start_listener(200ms);
  return h;
}

std::optional<ProcessLookup> lookup_process_parent_and_image(ReapLog& log, std::uint32_t pid) {
  ++log.pending.host_scans;
  const auto table = process_scan::process_table();
  auto it = table.find(pid);
  if (it == table.end()) return std::nullopt;
  return ProcessLookup{pid, it->second.ppid, it->second.comm};
}

std::uint64_t track_spawned_child(ReapListenerHandle& h, std::uint32_t pid,
                                  std::string_view program) {
  const std::uint64_t start = process_scan::process_start_secs(pid).value_or(0);
  {
    std::lock_guard lk(h.spawned_mu);
    std::erase_if(h.spawned, [&](const SpawnRecord& r) { return r.pid == pid; });
    h.spawned.push_back(spawn_record_for(pid, program, start));
  }
  std::optional<ProcessLookup> found;
  {
    std::lock_guard lk(h.log_mu);
    found = lookup_process_parent_and_image(h.log, pid);
  }
  if (found) {
    bool inserted = false;
    {
      std::lock_guard lk(h.state_mu);
      inserted = h.tracked
                     .emplace(pid, TrackedProcess{pid, found->image, found->parent, start, true,
                                                  std::nullopt})
                     .second;
      if (start != 0) h.unresolved.erase(pid);
    }
    if (inserted) {
      std::lock_guard lk(h.log_mu);
      ++h.log.pending.tracked;
    }
  }
  return h.reconcile();
}

std::uint64_t sweep_abandoned_at_exit(ReapListenerHandle& h) {
  std::vector<std::uint32_t> taken;
  {
    std::lock_guard lk(h.state_mu);
    taken.swap(h.pending_shell_exits);
  }
  if (taken.empty()) return 0;
  const auto table = process_scan::process_table();
  std::uint64_t replanned = 0;
  std::lock_guard lk(h.state_mu);
  for (auto& [pid, p] : h.tracked) {
    auto row = table.find(pid);
    const bool same = row != table.end() && row->second.state != 'Z' &&
                      (p.start_time == 0 || row->second.start_secs == p.start_time);
    if (!same && p.alive) p.alive = false;
  }
  // What an exited shell left running is ended by the orphan scan that follows; here each exit
  // still known is settled.
  for (auto pid : taken)
    if (auto it = h.tracked.find(pid); it != h.tracked.end() && !it->second.alive) ++replanned;
  std::lock_guard lk2(h.log_mu);  // state, then log: the one order this file takes both in
  h.log.pending.abandoned += replanned;
  return replanned;
}

std::vector<std::string> take_reaper_report(ReapListenerHandle& h, bool verbose) {
  std::lock_guard lk(h.log_mu);
  h.log.totals.merge(h.log.pending);
  h.log.pending = {};
  flush_log_lines(h.log);
  std::vector<std::string> lines;
  if (auto summary = reap_log::summary_lines(h.log.totals, h.log.path)) lines = std::move(*summary);
  const auto& t = h.log.totals;
  if (verbose && !lines.empty())
    lines.push_back(fmt::format(
        "reaper: ticks={} passes={} env_reads={} peak_known={} peak_backlog={}              "
        "metadata_misses={} host_scans={} host_scans_deferred={} peak_batch={}",
        t.ticks, t.reconcile_passes, t.env_reads, t.peak_known, t.peak_backlog, t.metadata_misses,
        t.host_scans, t.host_scans_deferred, t.peak_batch));
  return lines;
}

}  // namespace dorv::runner
