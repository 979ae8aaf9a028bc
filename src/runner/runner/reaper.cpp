#include "runner/runner/reaper.hpp"

#include <fcntl.h>
#include <signal.h>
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
#include "core/orphan_reaper/spare.hpp"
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

namespace jr = platform::windows::job_orphan_reaper;

bool live_state(char s) {
  return s != 'Z' && s != 'X' && s != 'x';
}

}  // namespace

SpawnRecord spawn_record_for(std::uint32_t pid, std::string_view program, std::uint64_t start) {
  return jr::new_backend_root(pid, program, start);
}

void flush_entries(ReapLog& log) {
  if (!log.path || log.buffered.empty()) return;
  std::string text;
  for (const auto& l : log.buffered) text += l + "\n";
  log.buffered.clear();
  log.last_flush = std::chrono::steady_clock::now();
  if (log.failed) return;
  if (!common::create_private_dirs(log.path->parent_path())) {
    log.failed = true;
    return;
  }
  const int fd = ::open(log.path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.failed = true;
    return;
  }
  if (!common::write_all(fd, text)) log.failed = true;
  ::close(fd);
}

void append_entry(ReapLog& log, const reap_log::ReapLogEntry& entry) {
  if (!log.path || log.failed) return;
  const bool full = log.buffered.size() > 62;
  log.buffered.push_back(reap_log::entry_line(entry));
  if (full || std::chrono::steady_clock::now() - log.last_flush >= 5s) flush_entries(log);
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
    if (!log.health_path || log.health_failed) return;
    const auto now = std::chrono::steady_clock::now();
    if (log.last_health && now - *log.last_health < 5s) return;
    path = log.health_path;
    reap_log::ReapCounters all = log.totals;
    all.merge(log.pending);
    // A launch that never started a process leaves no session folder behind.
    if (all.tracked == 0) return;
    log.last_health = now;
    j["schema_version"] = 1;
    j["written_at_unix_ms"] = common::unix_ms_now();
    j["counters"] = counters_json(all);
  }
  const bool ok = common::create_private_dirs(path->parent_path()) &&
                  common::atomic_file::write(*path, j.dump(2)).has_value();
  if (!ok) {
    std::lock_guard lk(log_mu);
    log.health_failed = true;
  }
}

std::uint64_t ReapListenerHandle::reconcile() {
  const auto table = process_scan::process_table();
  const auto order = process_scan::collect_descendant_pids(table, own_pid);
  const std::set<std::uint32_t> members(order.begin(), order.end());
  std::vector<SpawnRecord> roots;
  {
    std::lock_guard lk(spawned_mu);
    roots = spawned;
  }
  const auto metadata = [&](std::uint32_t pid) -> std::optional<TrackedProcess> {
    auto row = table.find(pid);
    if (row == table.end() || !live_state(row->second.state)) return std::nullopt;
    TrackedProcess p;
    p.pid = pid;
    p.parent_pid = row->second.ppid;
    p.image_name = row->second.comm;
    p.start_time = row->second.start_secs;
    return p;
  };
  const auto runs = [&](const TrackedProcess& p) {
    auto row = table.find(p.pid);
    return row != table.end() && live_state(row->second.state) &&
           row->second.start_secs == p.start_time;
  };
  std::uint64_t changed = 0, new_tracked = 0, shell_exits = 0;
  std::vector<std::uint32_t> gave_up;
  jr::ReconcilePlan plan;
  std::uint64_t env_reads = 0;
  const std::uint64_t now_ms = monotonic_ms();
  {
    // Lock order: the reaper state, the spare configuration, then the log.
    std::lock_guard lk(state_mu);
    for (auto pid : members) {
      auto meta = metadata(pid);
      if (!meta) continue;
      auto it = state.tracked.find(pid);
      if (it != state.tracked.end()) {
        if (it->second.start_time == meta->start_time) {
          // Known. An exec keeps the pid and creation time but changes the image (a child is
          // first seen under its parent's name); the recorded parent stays, as reparenting to
          // this process must not hide which shell started it.
          if (it->second.alive) it->second.image_name = meta->image_name;
          continue;
        }
        // The id now names a newer process: the tracked one is gone, and an exited shell keeps
        // its entry until a pass settles it.
        if (it->second.alive) (void)jr::record_process_exit(state, pid, std::nullopt, now_ms);
        if (jr::is_unfinalized_exited_shell(state.finalized, it->second)) continue;
      }
      const bool was_pending = state.pending_metadata.contains(pid);
      jr::record_new_process(state, pid, meta);
      if (was_pending && state.pending_metadata.contains(pid)) continue;  // still unreadable
      if (!was_pending) ++new_tracked;
      ++changed;
    }
    for (auto& [pid, p] : state.tracked) {
      if (!p.alive || runs(p)) continue;
      (void)jr::record_process_exit(state, pid, std::nullopt, now_ms);
      ++changed;
      if (jr::is_unfinalized_exited_shell(state.finalized, p)) ++shell_exits;
    }
    for (auto pid :
         std::vector<std::uint32_t>(state.pending_metadata.begin(), state.pending_metadata.end()))
      if (!members.contains(pid) && jr::record_process_exit(state, pid, metadata(pid), now_ms))
        gave_up.push_back(pid);
    const auto now = std::chrono::steady_clock::now();
    if (!state.pending_metadata.empty() && now - last_retry_ >= 2s) {
      last_retry_ = now;
      for (auto pid : jr::expire_pending_metadata(state)) gave_up.push_back(pid);
    }
    const bool quiet = changed == 0 && state.pending_metadata.empty();
    std::lock_guard spare_lk(spare_mu);
    plan = jr::plan_reconcile(
        state, roots,
        [&](const std::vector<std::pair<std::uint32_t, std::uint64_t>>& live) {
          return orphan_reaper::build_job_protection_facts(live, members, spare_images,
                                                           daemon_cache);
        },
        now_ms, quiet);
    env_reads = daemon_cache.env_reads;
  }
  {
    std::lock_guard lk(log_mu);
    auto& c = log.pending;
    ++c.host_scans;
    c.tracked += new_tracked;
    c.shell_exits_observed += shell_exits;
    c.peak_batch = std::max<std::uint64_t>(c.peak_batch, changed);
    c.peak_known = std::max<std::uint64_t>(c.peak_known, plan.known);
    c.env_reads = std::max(c.env_reads, env_reads);
    if (plan.candidates != 0) {
      ++c.reconcile_passes;
      c.peak_backlog = std::max<std::uint64_t>(c.peak_backlog, plan.candidates);
    }
    c.finalized += plan.decision_lists.size();
    c.abandoned += plan.expired.size();
    c.metadata_misses += gave_up.size();
    for (auto pid : gave_up) {
      reap_log::ReapLogEntry e{now_ms,
                               pid,
                               std::nullopt,
                               std::nullopt,
                               std::nullopt,
                               "spared",
                               "process_metadata_unavailable",
                               "runtime"};
      append_entry(log, e);
    }
    for (const auto& p : plan.expired) {
      reap_log::ReapLogEntry e{now_ms,       p.pid,       std::nullopt,           p.start_time,
                               p.image_name, "abandoned", "deferral_ttl_expired", "runtime"};
      append_entry(log, e);
    }
  }
  for (const auto& list : plan.decision_lists)
    execute_decisions(list, plan.reasons, reap_log::ReapTrigger::Runtime);
  return changed;
}

void ReapListenerHandle::execute_decisions(const std::vector<reap_log::ReapDecision>& decisions,
                                           const jr::ProtectionReasons& reasons,
                                           reap_log::ReapTrigger trigger) {
  const auto spare = jr::spare_set(decisions, reasons);
  const std::uint64_t now_ms = monotonic_ms();
  for (auto d : decisions) {
    d.foreground_pid = own_pid;
    if (d.action == reap_log::ReapAction::Reap) {
      // Killed only while the pid is still the process decided about; an unreadable creation
      // time (0) can prove nothing.
      const bool same =
          d.candidate_root_pid && d.candidate_root_start_time &&
          *d.candidate_root_start_time != 0 &&
          process_scan::process_start_secs(*d.candidate_root_pid) == d.candidate_root_start_time;
      if (!same) {
        d.action = reap_log::ReapAction::Spare;
        d.reason = reap_log::ReapReason::CandidateIdentityChanged;
      }
    }
    if (decision_event) decision_event(d);
    if (d.action != reap_log::ReapAction::Handoff) {
      std::lock_guard lk(log_mu);
      auto& c = log.pending;
      ++c.decisions_emitted;
      if (d.action == reap_log::ReapAction::Spare)
        ++c.spared;
      else if (trigger == reap_log::ReapTrigger::Runtime)
        ++c.reaped_runtime;
      else
        ++c.reaped_at_exit;
      append_entry(log, reap_log::decision_entry(d, trigger, now_ms));
    }
    if (d.action == reap_log::ReapAction::Reap)
      orphan_reaper::kill_tree_in_table(process_scan::process_table(), *d.candidate_root_pid,
                                        spare);
  }
}

void ReapListenerHandle::start_listener(std::chrono::milliseconds tick) {
  thread_ = std::jthread([this, tick](std::stop_token stop) {
    common::set_thread_name("dorv-reap-listener");
    while (true) {
      {
        std::unique_lock lk(stop_mu_);
        if (stop_cv_.wait_for(lk, stop, tick, [&] { return stop.stop_requested(); })) break;
      }
      {
        std::lock_guard lk(log_mu);
        ++log.pending.ticks;
      }
      write_health();
      (void)reconcile();
    }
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
      if (!h.state.tracked.contains(pid) && start != 0) {
        TrackedProcess p;
        p.pid = pid;
        p.parent_pid = found->parent;
        p.image_name = found->image;
        p.start_time = start;
        h.state.tracked.emplace(pid, p);
        inserted = true;
      }
      if (start != 0) h.state.pending_metadata.erase(pid);
    }
    if (inserted) {
      std::lock_guard lk(h.log_mu);
      ++h.log.pending.tracked;
    }
  }
  return h.reconcile();
}

std::uint64_t sweep_abandoned_at_exit(ReapListenerHandle& h) {
  std::vector<SpawnRecord> roots;
  {
    std::lock_guard lk(h.spawned_mu);
    roots = h.spawned;
  }
  const auto table = process_scan::process_table();
  const auto order = process_scan::collect_descendant_pids(table, h.own_pid);
  const std::set<std::uint32_t> members(order.begin(), order.end());
  const std::uint64_t now_ms = h.monotonic_ms();
  std::vector<std::vector<reap_log::ReapDecision>> lists;
  jr::ProtectionReasons reasons;
  std::uint64_t replanned = 0, settled = 0, newly_abandoned = 0;
  {
    std::lock_guard lk(h.state_mu);
    for (auto& [pid, p] : h.state.tracked) {
      auto row = table.find(pid);
      const bool same = row != table.end() && live_state(row->second.state) &&
                        row->second.start_secs == p.start_time;
      if (p.alive && !same) {
        p.alive = false;
        if (!p.exited_at_ms) p.exited_at_ms = now_ms;
      }
    }
    // The shells given up on while the launch ran (already counted as abandoned), and those no
    // pass settled yet.
    std::vector<jr::Identity> taken(h.state.abandoned.begin(), h.state.abandoned.end());
    const std::set<jr::Identity> counted(taken.begin(), taken.end());
    h.state.abandoned.clear();
    for (const auto& [pid, p] : h.state.tracked)
      if (jr::is_unfinalized_exited_shell(h.state.finalized, p))
        taken.emplace_back(pid, p.start_time);
    if (taken.empty()) return 0;
    const auto g = jr::build_process_graph(h.state.tracked, roots);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> live;
    for (const auto& [pid, p] : g.by_pid)
      if (p.alive) live.emplace_back(pid, p.start_time);
    {
      std::lock_guard spare_lk(h.spare_mu);
      reasons = jr::protection_reasons(g, orphan_reaper::build_job_protection_facts(
                                              live, members, h.spare_images, h.daemon_cache));
    }
    for (const auto& id : taken) {
      auto it = g.by_pid.find(id.first);
      if (it == g.by_pid.end() || it->second.start_time != id.second) continue;
      ++replanned;
      h.state.finalized.insert(id);
      auto decisions = jr::decide_for_shell_exit(g, reasons, id.first);
      if (!counted.contains(id)) ++(decisions.empty() ? newly_abandoned : settled);
      if (!decisions.empty()) lists.push_back(std::move(decisions));
    }
  }
  {
    std::lock_guard lk(h.log_mu);
    h.log.pending.finalized += settled;
    h.log.pending.abandoned += newly_abandoned;
  }
  for (const auto& list : lists) h.execute_decisions(list, reasons, reap_log::ReapTrigger::Exit);
  return replanned;
}

std::uint64_t reap_job_members_at_exit(ReapListenerHandle& h,
                                       const std::set<std::uint32_t>& decided) {
  h.stop();
  const auto table = process_scan::process_table();
  std::vector<std::uint32_t> members;
  for (auto pid : process_scan::collect_descendant_pids(table, h.own_pid)) {
    auto row = table.find(pid);
    if (pid != h.own_pid && !decided.contains(pid) && row != table.end() &&
        live_state(row->second.state))
      members.push_back(pid);
  }
  if (members.empty()) return 0;
  std::map<std::uint32_t, std::string> names;
  std::uint64_t lookups = 0;
  {
    std::lock_guard lk(h.state_mu);
    for (auto pid : members) {
      auto it = h.state.tracked.find(pid);
      if (it != h.state.tracked.end() && !it->second.image_name.empty())
        names[pid] = it->second.image_name;
    }
  }
  // The table read above is the fresh snapshot for the members the state never saw.
  for (auto pid : members)
    if (!names.contains(pid)) {
      ++lookups;
      if (auto row = table.find(pid); row != table.end() && !row->second.comm.empty())
        names[pid] = row->second.comm;
    }
  const std::set<std::uint32_t> member_set(members.begin(), members.end());
  auto start_of = [&](std::uint32_t pid) {
    auto row = table.find(pid);
    return row == table.end() ? std::uint64_t{0} : row->second.start_secs;
  };
  std::vector<std::string> spare_images;
  {
    std::lock_guard lk(h.spare_mu);
    spare_images = h.spare_images;
  }
  const auto verdicts = jr::classify_job_members(
      members, names,
      [&](const std::vector<std::uint32_t>& rest) {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> live;
        for (auto pid : rest) live.emplace_back(pid, start_of(pid));
        std::lock_guard lk(h.spare_mu);
        return orphan_reaper::build_job_protection_facts(live, member_set, h.spare_images,
                                                         h.daemon_cache);
      },
      spare_images);
  const std::uint64_t now_ms = h.monotonic_ms();
  std::uint64_t killed = 0;
  for (const auto& v : verdicts) {
    std::string action = "spared", reason;
    if (v.spared_as) {
      reason = *v.spared_as;
    } else {
      const auto start = start_of(v.pid);
      if (start != 0 && process_scan::process_start_secs(v.pid) == start) {
        ::kill(static_cast<pid_t>(v.pid), SIGKILL);
        action = "reaped";
        reason = "job_member";
        ++killed;
      } else {
        reason = "candidate_identity_changed";
      }
    }
    std::lock_guard lk(h.log_mu);
    auto& c = h.log.pending;
    ++c.decisions_emitted;
    ++(action == "reaped" ? c.reaped_at_exit : c.spared);
    append_entry(h.log, reap_log::ReapLogEntry{now_ms, v.pid, std::nullopt, std::nullopt,
                                               v.image_name, action, reason, "exit"});
  }
  std::lock_guard lk(h.log_mu);
  h.log.pending.host_scans += lookups;
  return killed;
}

std::vector<std::string> take_reaper_report(ReapListenerHandle& h, bool verbose) {
  std::lock_guard lk(h.log_mu);
  h.log.totals.merge(h.log.pending);
  h.log.pending = {};
  flush_entries(h.log);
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
