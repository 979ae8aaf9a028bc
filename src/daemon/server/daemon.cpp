/*
 * Runs the daemon process. run_daemon prepares the state folder, the loopback listener and the
 * background threads, publishes its port in the daemon info file, then accepts connections until a
 * request, a signal, a newer daemon or an idle limit stops it. A connection has its own thread,
 * which treats its line as a checkout claim, a session flag or a daemon request; frames from the
 * process broker reach the same dispatcher. Sessions run in worker processes, and their snapshot
 * files are the record that daemon and workers share, so changes to them are made under the
 * snapshot file lock.
 */
#include "daemon/server/daemon.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <malloc.h>

#include "agents/foreground_runtime/settings.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/private_dir.hpp"
#include "common/stop_wait.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "core/peer_uid/peer_uid.hpp"
#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "daemon/api_sessions/service.hpp"
#include "daemon/client/net.hpp"
#include "daemon/commands/sessions.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/daemon_client/stale_state.hpp"
#include "daemon/daemon_events/daemon_events.hpp"
#include "daemon/dashboard_auth/capability_token.hpp"
#include "daemon/handover_registry/handover_registry.hpp"
#include "daemon/login_env/login_env.hpp"
#include "daemon/orphan_sweep/orphan_sweep.hpp"
#include "daemon/process_kill/kill.hpp"
#include "daemon/proto/dorv_v1.hpp"
#include "daemon/server/dashboard_listener.hpp"
#include "daemon/server/ravelproc_integration.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/startup_phases/startup_phases.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/state_files/state_files.hpp"
#include "gc/daemon/gc_service/maintenance_sweeps.hpp"
#include "gc/daemon/gc_service/remnant_quarantine.hpp"
#include "gc/gc/cli/uv_cache.hpp"
#include "gc/gc/act_containers.hpp"
#include "gc/gc/registry/tick_purge.hpp"
#include "gc/gc/registry/tick_steps.hpp"
#include "gc/gc/usage_state.hpp"
#include "gc/legacy_worktree_root/legacy_worktree_root.hpp"
#include "gc/rm_tool/session_tmp_cap.hpp"
#include "guards/worktrees/consent.hpp"
#include "sessions/session_registry/registry.hpp"

namespace dorv::daemon::server {

using process_kill::kill_identified_process_tree;
using process_kill::kill_process_tree_filtered;
using process_kill::Signal;

using state_files::daemon_info_path;
using state_files::DaemonInfo;
using state_files::read_daemon_info_file;
using state_files::read_session_snapshot_file;
using state_files::read_text_file;
using state_files::SnapshotFileLock;
using state_files::write_daemon_info_file;
using state_files::write_metrics_file;
using state_files::write_session_snapshot_file;
using state_files::write_worker_spec_file;

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace rq = wire::request;
namespace rs = wire::response;
using daemon_events::emit_event;
using nlohmann::ordered_json;
using orphan_sweep::GraceState;
using orphan_sweep::orphan_sweep_interval;
using orphan_sweep::run_orphan_sweep;

namespace {

ordered_json opt_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

rs::Error error_reply(std::string text) {
  return rs::Error{std::move(text)};
}

// The id becomes part of the file name as it stands. An id taken from a request must pass
// valid_session_id first, as the dispatcher does for its session, terminate and interrupt
// requests.
fs::path session_path(const fs::path& state, std::string_view id) {
  return state / "sessions" / (std::string(id) + ".json");
}
fs::path spec_path(const fs::path& state, std::string_view id) {
  return state / "specs" / (std::string(id) + ".json");
}

std::atomic<std::uint64_t> g_live_sessions{0};

// The launches' cap, read the way the session registry reads it; 0 is no cap.
std::uint64_t instance_limit() {
  return session_registry::instance_limits().max;
}

// One reserved slot of the live-session counter, given back unless released to the reaper.
class SessionSlot {
 public:
  // Check and increment must be one step, since creations run on several connection threads. With
  // a cap of 4 and a count of 3, two threads may both read 3; one swaps it to 4, the other's
  // exchange fails and reloads 4 into cur, and the next round refuses it.
  static common::Result<SessionSlot> reserve() {
    const std::uint64_t max = instance_limit();
    std::uint64_t cur = g_live_sessions.load();
    for (;;) {
      if (max != 0 && cur >= max)
        return common::fail("daemon session limit reached (" + std::to_string(max) + ")");
      if (g_live_sessions.compare_exchange_weak(cur, cur + 1)) return SessionSlot();
    }
  }
  // The hold moves along with the slot, so the destructor of the moved-from object gives nothing
  // back.
  SessionSlot(SessionSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ~SessionSlot() {
    if (held_) --g_live_sessions;
  }
  void hand_over() { held_ = false; }

 private:
  SessionSlot() = default;
  bool held_ = true;
};

// ---- process CPU sampling ----
struct CpuSampler {
  std::mutex mu;
  bool primed = false;
  std::uint64_t last_ticks = 0;
  Clock::time_point last_at;
};
CpuSampler& cpu_sampler() {
  static CpuSampler* s = new CpuSampler;
  return *s;
}
std::uint64_t own_cpu_ticks() {
  auto text = read_text_file("/proc/self/stat");
  if (!text) return 0;
  // The process name stands in parentheses and may itself contain spaces or parentheses, so the
  // split into fields starts after the last closing one.
  auto close = text->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text->substr(close + 2));
  std::string f;
  std::vector<std::string> v;
  while (in >> f) v.push_back(f);
  if (v.size() < 13) return 0;
  // The first word after the name is field 3 of the stat line, so v[11] and v[12] are fields 14
  // and 15, the user and system time in clock ticks.
  return std::strtoull(v[11].c_str(), nullptr, 10) + std::strtoull(v[12].c_str(), nullptr, 10);
}

}  // namespace

float sample_daemon_cpu_pct() {
  // The load is the CPU time used since the previous call, whoever made it: the publisher thread
  // and metrics requests share one sampler, so each shortens the other's window. The first call
  // has nothing to compare with and gives 0. With 100 ticks per second, 150 ticks over 2 seconds
  // are 1.5 / 2 = 75 percent; several busy threads can bring the value above 100.
  auto& s = cpu_sampler();
  std::lock_guard lock(s.mu);
  auto now = Clock::now();
  auto ticks = own_cpu_ticks();
  float pct = 0;
  if (s.primed) {
    double wall = std::chrono::duration<double>(now - s.last_at).count();
    long hz = ::sysconf(_SC_CLK_TCK);
    if (wall > 0 && hz > 0)
      pct = static_cast<float>((double(ticks - s.last_ticks) / double(hz)) / wall * 100.0);
  }
  s.primed = true;
  s.last_ticks = ticks;
  s.last_at = now;
  return pct;
}

// ---- connection sockets and request jobs ----

bool ConnectionSockets::add(int fd) {
  std::lock_guard lock(mu_);
  // After shut_all no socket is taken in any more. Otherwise a connection accepted just before the
  // stop would miss the shutdown of the others.
  if (closed_) return false;
  std::size_t waiting = 0;
  auto oldest = fds_.end();
  // Finds the waiting entry with the lowest order number, which is the one added first. Entries
  // whose request line has been read, or that were dropped earlier, neither count towards the
  // limit nor can be chosen.
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    if (!it->second.waiting || it->second.dropped) continue;
    ++waiting;
    if (oldest == fds_.end() || it->second.order < oldest->second.order) oldest = it;
  }
  if (waiting >= max_waiting_ && oldest != fds_.end()) {
    // The socket is shut down but not closed, because its own thread still uses the descriptor.
    // The shutdown wakes that thread's read, and the thread sees the mark through dropped() and
    // closes the descriptor itself. With a limit of 3 and three waiting, the oldest goes and the
    // new one takes its place.
    oldest->second.dropped = true;
    ::shutdown(oldest->first, SHUT_RDWR);
    common::log::write_prefixed("[dorv-daemon] ", common::log::Level::warning,
                                "dropped the connection that waited longest for its request "
                                "line: " +
                                    std::to_string(max_waiting_) + " were waiting");
  }
  fds_[fd] = Entry{next_order_++, true, false};
  return true;
}

void ConnectionSockets::answered(int fd) {
  std::lock_guard lock(mu_);
  if (auto it = fds_.find(fd); it != fds_.end()) it->second.waiting = false;
}

bool ConnectionSockets::dropped(int fd) {
  std::lock_guard lock(mu_);
  auto it = fds_.find(fd);
  return it != fds_.end() && it->second.dropped;
}

void ConnectionSockets::remove(int fd) {
  std::lock_guard lock(mu_);
  fds_.erase(fd);
}

void ConnectionSockets::shut_all() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Only a shutdown here as well: every entry belongs to a running connection thread, which wakes
  // up with an end of stream and closes its own descriptor.
  for (const auto& [fd, e] : fds_) ::shutdown(fd, SHUT_RDWR);
}

// Runs a job on a thread of its own and keeps the thread for join_all. When the list is closed or
// no thread can be started, the job runs in the caller before start returns, so an accepted job is
// not lost; the caller then waits for it.
void RequestJobs::start(std::string name, std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (!closed_) {
    // Finished jobs are joined here; their threads have already left their bodies.
    jobs_.remove_if([](const Job& j) { return j.done->load(); });
    // The flag is shared by the list entry and the thread, because a later start reads it from
    // another thread to find the jobs whose join will not hold it up.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The job is copied into the thread rather than moved: if the thread cannot be created, the
      // original is still needed for the call at the end.
      jobs_.push_back({done, std::jthread([name = std::move(name), job, done] {
                         common::set_thread_name(name);
                         job();
                         done->store(true);
                       })});
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the job runs here, before the reply.
    }
  }
  lock.unlock();
  job();
}

void RequestJobs::join_all() {
  // The list is taken out under the mutex but joined without it. A job still running may call
  // start itself; it then gets the mutex, finds the list closed and runs its job in place, where a
  // join under the mutex would wait forever.
  std::list<Job> jobs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    jobs.swap(jobs_);
  }
  for (auto& j : jobs)
    if (j.thread.joinable()) j.thread.join();
}

// ---- client leases ----

common::Result<std::uint64_t> acquire_lease(ClientLeaseTable& t, const wire::ProcessIdentity& id) {
  // A pid alone does not name a process for long, since the system reuses it. The start time makes
  // the pair unique, and it must match the process that has the pid now, so nobody can hold a
  // lease for a process that has ended.
  if (id.start_time == 0) return common::fail("client lease requires a PID start time");
  auto start = process_scan::process_start_secs(id.pid);
  if (!start || *start != id.start_time) return common::fail("client process identity is not live");
  std::lock_guard lock(t.mu);
  t.leases.emplace(id.pid, id.start_time);
  return t.leases.size();
}

std::uint64_t release_lease(ClientLeaseTable& t, const wire::ProcessIdentity& id) {
  std::lock_guard lock(t.mu);
  t.leases.erase({id.pid, id.start_time});
  return t.leases.size();
}

std::uint64_t lease_count(ClientLeaseTable& t) {
  std::lock_guard lock(t.mu);
  return t.leases.size();
}

std::vector<wire::ProcessIdentity> prune_dead_leases(ClientLeaseTable& t) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keys;
  {
    // The process checks run on a copy, so lease requests are not held up by them. Erasing later
    // by pid and start time together leaves a lease alone that a new process with the same pid
    // took in the meantime.
    std::lock_guard lock(t.mu);
    keys.assign(t.leases.begin(), t.leases.end());
  }
  std::vector<wire::ProcessIdentity> dead;
  for (const auto& [pid, start] : keys)
    if (!process_scan::identity_runs(pid, start)) dead.push_back({pid, start});
  std::lock_guard lock(t.mu);
  for (const auto& d : dead) t.leases.erase({d.pid, d.start_time});
  return dead;
}

// ---- session supervision ----

std::uint64_t worker_spawn_budget_secs() {
  auto v = runtime_config::parse_env_number(
      common::env::get("DORV_DAEMON_WORKER_SPAWN_BUDGET_SECS").transform([](const std::string& s) {
        // The view points into the temporary string that env::get returned. It lives until the end
        // of this statement, so the parse has to stay in the same one.
        return std::string_view(s);
      }));
  return v.value_or(15);
}

namespace {

void log_create_step(const fs::path& state, std::string_view op,
                     const std::optional<std::string>& id, Clock::time_point start) {
  emit_event(
      state, op,
      {{"session_id", opt_text(id)}, {"elapsed_ms", common::whole_ms(Clock::now() - start)}});
}

void kill_worker_and_tree(ravelproc::NativeProcess& worker) {
  // The worker is this process's unreaped child, so its pid cannot have been reused: its
  // start time read now identifies it.
  if (auto pid = worker.pid())
    if (auto start = process_scan::unreaped_start_secs(*pid))
      kill_identified_process_tree({*pid, *start}, Signal::Kill);
  (void)worker.kill();
  (void)worker.wait(std::chrono::seconds(2));
}

// Ends the session's own process tree first and its worker second. The tree gets a polite signal,
// 150 ms to act on it, and then a kill; both calls carry the recorded start time, so a pid that
// was reused in between is not the one meant. This blocks the caller, which is why an interrupt
// hands it to a job.
void kill_session_processes(DaemonContext& ctx, const wire::SessionSnapshot& s) {
  if (s.root_pid) {
    kill_identified_process_tree({*s.root_pid, s.root_pid_start}, Signal::Term);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill_identified_process_tree({*s.root_pid, s.root_pid_start}, Signal::Kill);
  }
  std::lock_guard lock(ctx.workers.mu);
  auto it = ctx.workers.workers.find(s.id);
  // A worker in the map was started by this daemon, so its process handle can end it. Taking it
  // out of the map here means that the reap thread finds no entry and reports removed as false.
  if (it != ctx.workers.workers.end()) {
    auto w = it->second;
    ctx.workers.workers.erase(it);
    (void)w->kill();
    (void)w->wait(std::chrono::seconds(2));
    return;
  }
  // Without a handle, as for a worker started by an earlier daemon, only the pid and start time in
  // the snapshot identify the process, and it is signalled only while that identity runs.
  if (process_scan::identity_runs(s.worker_pid, s.worker_pid_start)) {
    kill_identified_process_tree({s.worker_pid, s.worker_pid_start}, Signal::Term);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill_identified_process_tree({s.worker_pid, s.worker_pid_start}, Signal::Kill);
  }
}

}  // namespace

void record_lost_worker_end(DaemonContext& ctx, const std::string& id) {
  const fs::path path = session_path(ctx.state, id);
  std::optional<wire::SessionSnapshot> snap;
  {
    SnapshotFileLock lock(path);
    auto read = read_session_snapshot_file(path);
    // A recorded exit code means that the worker, a terminate or an interrupt has already told the
    // end of this session, and that record stands.
    if (!read || read->exit_code) return;
    snap = std::move(*read);
  }
  // Its agent must not run on without the worker that would have ended it.
  if (snap->root_pid && process_scan::identity_runs(*snap->root_pid, snap->root_pid_start)) {
    kill_identified_process_tree({*snap->root_pid, snap->root_pid_start}, Signal::Term);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill_identified_process_tree({*snap->root_pid, snap->root_pid_start}, Signal::Kill);
  }
  {
    SnapshotFileLock lock(path);
    // The file lock was free during the kill, so the snapshot is read again: an end recorded in
    // the meantime wins, and other changes are kept rather than overwritten with the older copy.
    auto again = read_session_snapshot_file(path);
    if (!again || again->exit_code) return;
    // 137 is 128 + 9, the usual status of a process ended by SIGKILL. The worker can no longer
    // report how the session really ended.
    again->exit_code = 137;
    again->exited_at = common::unix_ms_now();
    again->background = false;
    if (auto w = write_session_snapshot_file(path, *again); !w) return;
  }
  emit_event(ctx.state, "worker_end_recorded", {{"session_id", id}, {"exit_code", 137}});
  std::error_code ec;
  fs::remove(spec_path(ctx.state, id), ec);
  session_flags::forget_session(ctx.flags, id);
}

namespace {

void spawn_worker_reap_thread(DaemonContext& ctx, std::string id,
                              std::shared_ptr<ravelproc::NativeProcess> worker, SessionSlot slot) {
  auto held = std::make_shared<SessionSlot>(std::move(slot));
  // Detached: it blocks in the wait for the worker's exit, which nothing can interrupt, and a
  // detachable worker outlives the daemon; the context it uses lives to the process end.
  std::thread([&ctx, id = std::move(id), worker, held] {
    common::set_thread_name("dorv-worker-reap");
    auto start = Clock::now();
    emit_event(ctx.state, "worker_reap_wait_started", {{"session_id", id}});
    auto r = worker->wait();
    {
      // The entry goes only if it still holds this very worker; a terminate or an interrupt may
      // have taken it out already.
      std::lock_guard lock(ctx.workers.mu);
      bool removed = false;
      if (auto it = ctx.workers.workers.find(id);
          it != ctx.workers.workers.end() && it->second == worker) {
        ctx.workers.workers.erase(it);
        removed = true;
      }
      emit_event(ctx.state, "worker_reaped",
                 {{"session_id", id},
                  {"removed", removed},
                  {"duration_ms", common::whole_ms(Clock::now() - start)},
                  {"wait_error", r ? ordered_json(nullptr) : ordered_json(r.error().message())}});
    }
    // A worker that ended without recording its session's end (killed with SIGKILL) gets it here.
    record_lost_worker_end(ctx, id);
    // Needed besides the call above, which returns early when the end was already recorded and
    // then leaves the session's flags in place.
    session_flags::forget_session(ctx.flags, id);
  }).detach();
}

// The daemon's own environment with `own` set over it.
std::vector<std::pair<std::string, std::string>> worker_environment(
    const std::vector<std::pair<std::string, std::string>>& own) {
  auto env = common::env::snapshot();
  for (const auto& [k, v] : own) env[k] = v;
  return {env.begin(), env.end()};
}

common::Result<std::string> own_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail(ec.message());
  return p.string();
}

// Creates a session by starting this same executable as a worker and waiting for its signs of
// life. The launch spec travels in a file, the snapshot file written by the worker is the answer,
// and an attachable session must also accept a connection. The call blocks its connection thread
// for the whole time.
common::Result<wire::SessionSnapshot> create_session(DaemonContext& ctx,
                                                     wire::WorkerLaunchSpec spec) {
  auto slot = SessionSlot::reserve();
  if (!slot) return std::unexpected(slot.error());
  const auto create_start = Clock::now();
  spec.login_env = login_env::current_login_env(ctx.child_env);
  log_create_step(ctx.state, "create_login_env", std::nullopt, create_start);
  for (const char* dir : {"specs", "sessions"})
    if (auto made = common::create_private_dirs(ctx.state / dir); !made)
      return common::fail(made.error().message());
  const std::string id = sessions::new_session_id();
  const fs::path spec_file = spec_path(ctx.state, id);
  // The worker finds its launch spec through the path on its command line, so the file has to be
  // complete before the process starts.
  if (auto w = write_worker_spec_file(spec_file, spec); !w)
    return common::fail(w.error().message());
  if (spec.detachable || spec.background_on_launch)
    handover_registry::register_pid(ctx.state, ctx.pid);
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());
  ravelproc::ProcessConfig cfg;
  cfg.command = ravelproc::ProcessCommand::args(
      {*exe, "__worker", "--state-dir", ctx.state.string(), "--session-id", id, "--daemon-pid",
       std::to_string(ctx.pid), "--spec-file", spec_file.string()});
  cfg.creation_flags = ravelproc::kCreateNoWindow;
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  cfg.env = worker_environment(ctx.child_env);
  auto worker = std::make_shared<ravelproc::NativeProcess>(std::move(cfg));
  if (auto s = worker->start(); !s) return common::fail(s.error().message());
  log_create_step(ctx.state, "create_worker_started", id, create_start);
  // From here a failure must not leave the started worker behind.
  auto fail = [&](std::string text) -> common::Result<wire::SessionSnapshot> {
    kill_worker_and_tree(*worker);
    return common::fail(std::move(text));
  };
  const std::uint64_t budget = worker_spawn_budget_secs();
  auto wait_start = Clock::now();
  std::optional<wire::SessionSnapshot> snap;
  for (;;) {
    // The snapshot is looked for before the exit status. A worker that wrote its snapshot and
    // ended at once has still created a session, and only one that ended without a snapshot is a
    // failure.
    if (auto s = read_session_snapshot_file(session_path(ctx.state, id))) {
      snap = std::move(*s);
      break;
    }
    if (auto rc = worker->returncode())
      return fail("worker for session " + id + " exited with status " + std::to_string(*rc) +
                  " before writing its snapshot");
    // The elapsed time is cut to whole seconds: with a budget of 15, a wait of 14.9 seconds counts
    // as 14 and goes on.
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - wait_start).count() >=
        static_cast<long long>(budget))
      return fail("worker for session " + id + " did not write its snapshot within " +
                  std::to_string(budget) +
                  "s; the spawn is slow rather than broken under load. Raise "
                  "DORV_DAEMON_WORKER_SPAWN_BUDGET_SECS to allow longer.");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  log_create_step(ctx.state, "create_snapshot_seen", id, create_start);
  // The snapshot can appear before the worker's port accepts connections, and a client told of the
  // session too early would be refused. This wait has a budget of its own, so a slow creation may
  // take about twice the budget in all.
  if (snap->attachable) {
    auto port_start = Clock::now();
    for (;;) {
      // A session that has already ended will not open its port. Its snapshot, exit code included,
      // is returned as a normal result.
      if (snap->exit_code) break;
      if (client::connect_loopback(snap->worker_port, client::Millis(200))) break;
      if (auto s = read_session_snapshot_file(session_path(ctx.state, id))) {
        snap = std::move(*s);
        if (snap->exit_code) break;
      }
      if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - port_start).count() >=
          static_cast<long long>(budget))
        return fail("worker wrote snapshot but TCP port " + std::to_string(snap->worker_port) +
                    " is not accepting connections after " + std::to_string(budget) + "s");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  log_create_step(ctx.state, "create_ready", id, create_start);
  {
    // The entry must exist before the reap thread starts. A worker that ends at once would
    // otherwise be reaped first and then entered, and an entry that nobody removes keeps the
    // worker count above zero and the daemon from ever going idle.
    std::lock_guard lock(ctx.workers.mu);
    ctx.workers.workers[id] = worker;
  }
  slot->hand_over();
  spawn_worker_reap_thread(ctx, id, worker, std::move(*slot));
  return *snap;
}

// Kills first and records afterwards, so the returned snapshot describes a session that has been
// stopped. The kill uses the snapshot as read at the start; if it cannot be read, nothing is
// killed and the error is the reply.
common::Result<wire::SessionSnapshot> terminate_session(DaemonContext& ctx, const std::string& id) {
  const fs::path path = session_path(ctx.state, id);
  auto snap = read_session_snapshot_file(path);
  if (!snap) return common::fail(snap.error().message());
  kill_session_processes(ctx, *snap);
  {
    // Re-read under the lock the worker rewrites with, so its last change is kept and ours is
    // not lost to its next rewrite.
    SnapshotFileLock lock(path);
    if (auto again = read_session_snapshot_file(path)) snap = std::move(*again);
    // 130 is 128 + 2, the usual status after Ctrl+C. It replaces an exit code that the worker may
    // have written while it was being ended.
    snap->exit_code = 130;
    snap->background = false;
    if (auto w = write_session_snapshot_file(path, *snap); !w)
      return common::fail(w.error().message());
  }
  std::error_code ec;
  fs::remove(spec_path(ctx.state, id), ec);
  session_flags::forget_session(ctx.flags, id);
  return *snap;
}

// The slow half of an interrupt, run as a job. It stamps the start of the kill, kills, and stamps
// the end, with the file lock released in between because the kill takes time and the worker may
// need the lock for its last write.
void run_interrupt_kill(DaemonContext& ctx, std::string id) {
  auto path = session_path(ctx.state, id);
  std::uint64_t started = common::unix_ms_now();
  std::optional<wire::SessionSnapshot> snap;
  {
    SnapshotFileLock lock(path);
    auto read = read_session_snapshot_file(path);
    if (!read) return;
    snap = std::move(*read);
    if (!snap->ctrl_c) snap->ctrl_c.emplace();
    // A start time that is already there is kept, so a second interrupt does not move the first
    // one's stamp.
    if (!snap->ctrl_c->daemon_kill_started_at_ms) snap->ctrl_c->daemon_kill_started_at_ms = started;
    snap->ctrl_c->fast_path = true;
    (void)write_session_snapshot_file(path, *snap);
  }
  kill_session_processes(ctx, *snap);
  std::uint64_t finished = common::unix_ms_now();
  SnapshotFileLock lock(path);
  if (auto again = read_session_snapshot_file(path)) {
    again->exit_code = 130;
    again->background = false;
    if (!again->ctrl_c) again->ctrl_c.emplace();
    if (!again->ctrl_c->daemon_kill_started_at_ms)
      again->ctrl_c->daemon_kill_started_at_ms = started;
    again->ctrl_c->daemon_kill_finished_at_ms = finished;
    // These are wall clock times, which can be set back during the kill; the difference would then
    // wrap around, so it becomes 0. A start at 1000 and an end at 1180 give 180.
    again->ctrl_c->daemon_kill_ms = finished > started ? finished - started : 0;
    again->ctrl_c->fast_path = true;
    (void)write_session_snapshot_file(path, *again);
  }
  std::error_code ec;
  fs::remove(spec_path(ctx.state, id), ec);
  session_flags::forget_session(ctx.flags, id);
}

common::Result<wire::SessionSnapshot> interrupt_session(DaemonContext& ctx, const std::string& id,
                                                        const wire::CtrlCProfile& p) {
  auto path = session_path(ctx.state, id);
  SnapshotFileLock lock(path);
  auto snap = read_session_snapshot_file(path);
  if (!snap) return common::fail(snap.error().message());
  std::uint64_t now = common::unix_ms_now();
  if (!snap->ctrl_c) snap->ctrl_c.emplace();
  auto& c = *snap->ctrl_c;
  // Only the times the client sent replace stored ones, so a second interrupt with a partial
  // profile keeps what the first one recorded.
  if (p.cli_observed_at_ms) c.cli_observed_at_ms = p.cli_observed_at_ms;
  if (p.cli_handoff_at_ms) c.cli_handoff_at_ms = p.cli_handoff_at_ms;
  if (p.cli_return_ready_at_ms) c.cli_return_ready_at_ms = p.cli_return_ready_at_ms;
  if (p.cli_handoff_ms) c.cli_handoff_ms = p.cli_handoff_ms;
  if (p.cli_pid) c.cli_pid = p.cli_pid;
  c.daemon_received_at_ms = p.daemon_received_at_ms.value_or(now);
  c.fast_path = true;
  // The end is on record before the kill begins. Readers see the session as ended at once, and
  // when the worker dies the reap thread finds an exit code and does not record a lost worker with
  // 137.
  snap->exit_code = 130;
  snap->background = false;
  if (auto w = write_session_snapshot_file(path, *snap); !w)
    return common::fail(w.error().message());
  // The reply must not wait for the kill.
  ctx.jobs.start("dorv-ctrl-c-kill", [&ctx, id] { run_interrupt_kill(ctx, id); });
  return *snap;
}

void run_adopt_kill(DaemonContext& ctx, std::vector<std::uint32_t> pids,
                    std::optional<std::string> reason) {
  emit_event(ctx.state, "adopt_kill_started", {{"pids", pids}, {"reason", opt_text(reason)}});
  auto start = Clock::now();
  // The predicate accepts every pid, so no member of these trees is spared.
  for (auto pid : pids) kill_process_tree_filtered(pid, [](std::uint32_t) { return true; });
  emit_event(ctx.state, "adopt_kill_finished",
             {{"pids", pids},
              {"killed", pids},
              {"reason", opt_text(reason)},
              {"duration_ms", common::whole_ms(Clock::now() - start)}});
}

rs::Gc serve_gc(DaemonContext& ctx, std::uint64_t request_id, const wire::GcOp& payload) {
  bool trace = common::env::is_one("DORV_DAEMON_TRACE_GC");
  if (trace) emit_event(ctx.state, "gc_started", {{"request_id", request_id}});
  auto start = Clock::now();
  // The reply starts out as the error for a daemon without a registry and is replaced once there
  // is one. A malformed operation is answered the same way, as a gc reply holding an error rather
  // than as a failed request.
  wire::GcReply reply = wire::GcReply::error("gc registry unavailable in this daemon");
  if (ctx.gc_registry) {
    auto op = gc::registry::read_gc_op_value(payload.value());
    if (!op) {
      reply = wire::GcReply::error("invalid gc operation: " + op.error().message());
    } else {
      auto answer = ctx.gc_registry->call(std::move(*op));
      reply.value() = nlohmann::ordered_json::parse(gc::registry::write_gc_reply(answer));
    }
  }
  emit_event(ctx.state, "gc_finished",
             {{"request_id", request_id},
              {"response_op", reply.op()},
              {"duration_ms", common::whole_ms(Clock::now() - start)}});
  return rs::Gc{std::move(reply)};
}

common::Result<void> terminate_api_session(DaemonContext& ctx, const std::string& id) {
  return api_sessions::terminate_api_session(*api_sessions::service_for(ctx.state, ctx.board), id);
}

}  // namespace

wire::DaemonResponse dispatch_daemon_request(DaemonContext& ctx, std::uint64_t request_id,
                                             wire::DaemonRequest request) {
  auto bad_id = [](const std::string& id) {
    return error_reply("invalid session id " + strict_json::quoted(id));
  };
  // One branch for each request type, chosen at compile time. The closing else takes whatever type
  // is not named before it and treats it as a lease release, so a new request type needs its own
  // branch above it.
  return std::visit(
      [&](auto& r) -> wire::DaemonResponse {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, rq::Create>) {
          auto s = create_session(ctx, std::move(r.spec));
          if (!s) return error_reply(s.error().message());
          return rs::Created{std::move(*s)};
        } else if constexpr (std::is_same_v<T, rq::Session>) {
          if (!sessions::valid_session_id(r.session_id)) return bad_id(r.session_id);
          auto s = read_session_snapshot_file(session_path(ctx.state, r.session_id));
          if (!s) return error_reply(s.error().message());
          return rs::Session{std::move(*s)};
        } else if constexpr (std::is_same_v<T, rq::ListLiveCwds>) {
          return rs::LiveCwds{commands::collect_live_session_cwds(ctx.state)};
        } else if constexpr (std::is_same_v<T, rq::Terminate>) {
          if (!sessions::valid_session_id(r.session_id)) return bad_id(r.session_id);
          auto s = terminate_session(ctx, r.session_id);
          if (!s) return error_reply(s.error().message());
          return rs::Terminated{std::move(*s)};
        } else if constexpr (std::is_same_v<T, rq::ApiSessionKill>) {
          auto s = terminate_api_session(ctx, r.session_id);
          if (!s) return error_reply(s.error().message());
          return rs::ApiSessionKilled{r.session_id};
        } else if constexpr (std::is_same_v<T, rq::Interrupt>) {
          if (!sessions::valid_session_id(r.session_id)) return bad_id(r.session_id);
          auto s = interrupt_session(ctx, r.session_id, r.profile);
          if (!s) return error_reply(s.error().message());
          return rs::Interrupted{std::move(*s)};
        } else if constexpr (std::is_same_v<T, rq::AdoptKill>) {
          emit_event(
              ctx.state, "adopt_kill_accepted",
              {{"request_id", request_id}, {"pids", r.pids}, {"reason", opt_text(r.reason)}});
          // The number of pids asked for, taken before the job starts; the kill itself reports
          // through its events.
          std::uint64_t n = r.pids.size();
          // The kill runs after the reply.
          ctx.jobs.start("dorv-adopt-kill", [&ctx, pids = r.pids, reason = r.reason] {
            // The connection's own guard ends with the reply. The job holds another one, so that
            // the idle check still sees work in progress.
            ActivityGuard g(ctx.activity);
            run_adopt_kill(ctx, pids, reason);
          });
          return rs::AdoptKillAck{n};
        } else if constexpr (std::is_same_v<T, rq::Gc>) {
          return serve_gc(ctx, request_id, r.payload);
        } else if constexpr (std::is_same_v<T, rq::Shutdown>) {
          // A client may name the daemon it means by pid and start time. If another daemon has
          // taken over since the client looked, the request is refused instead of stopping the
          // wrong one; without a name, whichever daemon receives the request stops.
          if (r.expected_daemon &&
              (r.expected_daemon->pid != ctx.pid || r.expected_daemon->start_time != ctx.pid_start))
            return error_reply(fmt::format(
                "refusing shutdown for a different daemon generation; running daemon is pid {} "
                "started at {}",
                ctx.pid, ctx.pid_start));
          // This only builds the reply. The connection or the frame lane starts the actual stop
          // once the reply has been written.
          return rs::ShutdownAck{ctx.pid};
        } else if constexpr (std::is_same_v<T, rq::ReapOrphans>) {
          emit_event(ctx.state, "reap_orphans_accepted", {{"request_id", request_id}});
          // The sweep reports through its own events.
          ctx.jobs.start("dorv-orphan-reap", [&ctx, request_id] {
            ActivityGuard g(ctx.activity);
            run_orphan_sweep(ctx.state, "request", request_id, nullptr);
          });
          // The sweep has only been handed to a job, so there are no counts to give yet.
          return rs::ReapOrphansAck{0, 0};
        } else if constexpr (std::is_same_v<T, rq::Metrics>) {
          return rs::Metrics{ctx.pid, sample_daemon_cpu_pct()};
        } else if constexpr (std::is_same_v<T, rq::ProcSnapshot>) {
          return rs::ProcSnapshot{
              proc_sampler::read_proc_snapshot(ctx.sampler, r.include_dead_since_ms)};
        } else if constexpr (std::is_same_v<T, rq::AcquireClientLease>) {
          auto n = acquire_lease(ctx.leases, r.identity);
          if (!n) return error_reply(n.error().message());
          emit_event(ctx.state, "client_lease_acquired",
                     {{"client_pid", r.identity.pid},
                      {"client_pid_start", r.identity.start_time},
                      {"lease_count", *n}});
          return rs::ClientLeaseAcquired{*n};
        } else {
          auto n = release_lease(ctx.leases, r.identity);
          emit_event(ctx.state, "client_lease_released",
                     {{"client_pid", r.identity.pid},
                      {"client_pid_start", r.identity.start_time},
                      {"lease_count", n}});
          return rs::ClientLeaseReleased{n};
        }
      },
      request);
}

// ---- connections ----

// The process at the other end of the connection is a hook the agent started for its own event.
bool peer_is_agent_hook(int fd) {
  auto peer = peer_uid::peer_socket(fd);
  // A peer that cannot be identified is not taken for a hook, so the caller refuses the request.
  if (!peer) return false;
  for (auto pid : peer_uid::socket_owner_pids(peer->inode))
    if (worktrees::is_agent_hook_process(pid)) return true;
  return false;
}

common::Result<void, common::IoError> write_response_frame(int fd,
                                                           const wire::DaemonResponse& response,
                                                           client::WireFormat format) {
  auto line = client::encode_response_line(response, format);
  if (!line)
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, line.error().message()));
  return client::write_all(fd, *line);
}

common::Result<void, common::IoError> handle_client_connection(DaemonContext& ctx, int fd,
                                                               std::chrono::milliseconds deadline,
                                                               std::size_t* line_bytes) {
  // The listener is a loopback port, which every user of the machine can connect to. The owner of
  // the other end is therefore compared with the daemon's own user before anything is read, and an
  // unknown owner is refused too.
  auto uid = client::peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    common::log::write_prefixed(
        "[dorv-daemon] ", common::log::Level::plain,
        "refusing a connection from " + (uid ? "uid " + std::to_string(*uid) : "an unknown peer"));
    return std::unexpected(
        common::IoError::custom(common::IoKind::PermissionDenied, "peer is another user"));
  }
  client::LineLimits limits;
  limits.deadline = deadline;
  limits.timeout_text = "no request line within the deadline";
  limits.size_text = "request line exceeds 16 MiB";
  limits.budget = &ctx.line_budget;
  limits.budget_text = "the daemon holds too many unfinished request lines; try again";
  // The size is passed out through a pointer because the caller needs it after the line itself is
  // gone, to decide whether memory should go back to the system.
  limits.bytes_read = line_bytes;
  auto line = client::read_line(fd, limits);
  // The order of these two calls matters. Once marked as answered, the socket can no longer be
  // chosen for dropping, so the question that follows has a final answer; asked the other way
  // round, a drop between the two would go unnoticed.
  ctx.connections.answered(fd);
  if (ctx.connections.dropped(fd))
    return std::unexpected(common::IoError::custom(common::IoKind::Other, "dropped to make room"));
  if (!line) {
    if (line.error().kind == common::IoKind::InvalidData)
      common::log::write_prefixed("[dorv-daemon] ", common::log::Level::warning,
                                  "refused a request line: " + line.error().message());
    return std::unexpected(line.error());
  }
  if (line->empty()) return {};
  if (!common::utf8::valid(*line))
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, "stream did not contain valid UTF-8"));
  // The three line formats are tried in turn, and a line that is no checkout claim or session flag
  // falls through to the next. Only the last step, the daemon request, treats an unreadable line
  // as an error.
  if (auto c = checkout_claims::parse_checkout_request(*line)) {
    std::uint64_t conn = daemon_events::next_sequence();
    auto answer = checkout_claims::handle_checkout_request(ctx.claims, *c, conn,
                                                           checkout_claims::peer_speaks_for(fd));
    auto w = client::write_all(fd, answer.line);
    if (answer.holds_presence) {
      // The session is present while its connection stays open: only end of stream or an
      // error ends it, never a quiet spell (the request line's read timeout may still be set).
      char buf[4096];
      // The poll wakes twice a second so that a stopping daemon is noticed. Whatever the peer
      // sends is read and thrown away: unread bytes would keep the socket readable and hide the
      // end of the stream behind them. If the answer could not be written the loop is skipped, and
      // the presence still ends below.
      while (w && !ctx.shutdown.load()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 500);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) break;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
          continue;
        break;
      }
      checkout_claims::end_presence(ctx.claims, conn);
    }
    return w;
  }
  // For the worktrees key only a value of exactly false, which withdraws consent, is taken from
  // any process. True, a missing value and a value of another type all need the hook as sender.
  if (auto f = session_flags::parse_session_flag_request(*line)) {
    // Consent to worktrees counts only from the hook the agent started for the user's own prompt;
    // any other process of the user could otherwise grant it by writing this line.
    if (const auto* set = std::get_if<session_flags::req::Set>(&*f);
        set && set->key == "worktrees" &&
        !(set->value && set->value->is_boolean() && !set->value->get<bool>()) &&
        !peer_is_agent_hook(fd))
      return client::write_all(fd, session_flags::refused_reply_line(
                                       "worktree consent is recorded only from the agent's own "
                                       "prompt hook"));
    auto reply = session_flags::handle_session_flag_request(ctx.flags, *f);
    if (!reply) return {};
    return client::write_all(fd, *reply);
  }
  auto decoded = client::decode_request_line(*line);
  if (!decoded)
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, decoded.error().message()));
  const std::uint64_t request_id = daemon_events::next_sequence();
  const std::string op(wire::request_op(decoded->request));
  emit_event(ctx.state, "request_received",
             {{"request_id", request_id},
              {"request_op", op},
              {"wire_format", std::string(client::wire_format_label(decoded->format))}});
  auto start = Clock::now();
  std::optional<ActivityGuard> guard;
  // These operations can outlast ordinary ones, so they also count as jobs. The guard lives until
  // this function returns, which is after the reply.
  if (op == "adopt_kill" || op == "gc" || op == "reap_orphans") guard.emplace(ctx.activity);
  auto response = dispatch_daemon_request(ctx, request_id, std::move(decoded->request));
  auto w = write_response_frame(fd, response, decoded->format);
  emit_event(ctx.state, "request_replied",
             {{"request_id", request_id},
              {"response_op", std::string(wire::response_op(response))},
              {"duration_ms", common::whole_ms(Clock::now() - start)},
              {"write_error", w ? ordered_json(nullptr) : ordered_json(w.error().message())}});
  // The flag comes last because it lets the main loop stop and shut down every connection, this
  // one included. The client has its reply and the end of the stream by then; a reply that could
  // not be written stops the daemon all the same.
  if (std::holds_alternative<rs::ShutdownAck>(response)) {
    ::shutdown(fd, SHUT_WR);
    ctx.shutdown.store(true);
  }
  return w;
}

std::pair<std::string, bool> serve_frame_lane_request(DaemonContext& ctx,
                                                      const ravelproc::broker::Frame& frame) {
  namespace pb = proto::dorv_v1;
  // The reply carries the frame's id as text, so frame 7 is answered with "rv-7".
  const std::string rid = "rv-" + std::to_string(frame.request_id);
  wire::DaemonResponse response;
  bool shutdown = false;
  auto req = pb::decode_client_to_daemon(frame.payload, wire::kProtobufPayload);
  if (!req) {
    // A payload that cannot be decoded is answered with an error reply, which keeps the lane open
    // for the frames after it.
    response = error_reply("malformed dorv frame payload: " + req.error().message());
  } else {
    response = dispatch_daemon_request(ctx, daemon_events::next_sequence(), std::move(*req));
    shutdown = std::holds_alternative<rs::ShutdownAck>(response);
  }
  auto member = pb::response_member(response);
  // A reply with a record that cannot be encoded is replaced by an error reply, so the client
  // still gets an answer to its frame.
  if (!member) {
    member = pb::response_member(
        error_reply("failed to encode daemon response: " + member.error().message()));
  }
  return {pb::encode_daemon_to_client({std::move(*member), rid}), shutdown};
}

// ---- the daemon process ----

namespace {

void publish_metrics(const fs::path& state, float cpu, bool& ok) {
  ok = static_cast<bool>(
      write_metrics_file(state / "metrics.json",
                         {static_cast<std::uint32_t>(::getpid()), cpu, common::unix_ms_now()}));
}

void run_cpu_publisher(DaemonContext& ctx, std::stop_token stop) {
  common::set_thread_name("dorv-cpu-publish");
  bool published = false;
  float last = 0;
  // Starts the file with a load of 0, which replaces figures left by an earlier daemon. If this
  // write fails, published stays false and the first load above 70 is the next one written.
  publish_metrics(ctx.state, 0, published);
  while (common::sleep_unless_stopped(stop, std::chrono::seconds(2))) {
    if (startup_phases::stderr_redirected()) startup_phases::redirect_stderr_to_log(ctx.state);
    float cpu = sample_daemon_cpu_pct();
    // Writes only on news: when the load crosses 70 in either direction, or moves by at least 10
    // while above it. After 72 was written, 78 is skipped, 83 is written and 60 is written; from
    // 60 down to 20 nothing is.
    bool publish = published
                       ? ((cpu > 70) != (last > 70)) || (cpu > 70 && std::abs(cpu - last) >= 10)
                       : cpu > 70;
    if (publish) {
      bool ok = false;
      publish_metrics(ctx.state, cpu, ok);
      // The comparison value moves only after a successful write, so a change that failed to reach
      // the file is still seen as a change at the next sample.
      if (ok) {
        published = true;
        last = cpu;
      }
    }
  }
}

void run_periodic_orphan_sweep(DaemonContext& ctx, std::chrono::milliseconds interval,
                               std::chrono::milliseconds grace, std::stop_token stop) {
  common::set_thread_name("dorv-orphan-sweep");
  // One state serves all passes of this thread, so what a pass notes is there for the next. A
  // sweep asked for by a request has no such state.
  GraceState state{{}, grace};
  while (common::sleep_unless_stopped(stop, interval))
    run_orphan_sweep(ctx.state, "periodic", std::nullopt, &state);
}

// A job guard for the GC threads (ticks, sweeps, probes); the context lives to the process end,
// so a detached probe may hold it to its own end.
std::shared_ptr<void> gc_job_guard(DaemonContext& ctx) {
  return std::make_shared<ActivityGuard>(ctx.activity);
}

// The remnant pass hands each trash row to the registry worker.
gc_service::RemnantPassServices remnant_pass_services(DaemonContext& ctx) {
  gc_service::RemnantPassServices services;
  services.submit_trash_row = [&ctx](const activity::CreatedPathRecord& r,
                                     std::function<void()> on_reply) {
    // False tells the remnant pass that nothing was queued, and on_reply is then not called. For a
    // queued row it is called on any reply, an error as much as a success.
    if (!ctx.gc_registry) return false;
    return ctx.gc_registry->submit(
        gc::registry::op::Insert{r.kind, r.path, r.repo_root, r.branch, r.agent_id,
                                 static_cast<std::int64_t>(r.created_unix)},
        [on_reply = std::move(on_reply)](const gc::registry::GcReply&) { on_reply(); });
  };
  return services;
}

// One GC tick: the worktree and extern purges, the safe-remove trash, then the registry steps on the registry worker's thread,
// the retirement of dead session records, the daily uv cache sweep and the stale act containers.
void run_gc_tick(DaemonContext& ctx) {
  const auto note = [](std::string_view line) { common::log::plain("{}", line); };
  if (ctx.gc_registry) {
    auto listed = ctx.gc_registry->call(gc::registry::op::List{});
    // The rows start out as a failure and become a list only on the matching reply, so a reply of
    // some other kind reaches the disk check as an error and not as an empty list.
    common::Result<std::vector<gc::registry::ListRow>> rows = common::fail("unexpected gc reply");
    if (auto* ok = std::get_if<gc::registry::reply::ListOk>(&listed)) rows = std::move(ok->rows);
    if (auto* e = std::get_if<gc::registry::reply::Error>(&listed)) rows = common::fail(e->message);
    const auto auto_purge = gc::registry::auto_purge_settings_from_env();
    // The purge threshold is passed only when automatic purging is switched on. Without it the
    // check has no limit below which a place would be due for purging.
    auto low = gc::registry::run_disk_check(
        rows, gc_service::warn_free_bytes(common::env::get("DORV_GC_WARN_FREE_GB")),
        auto_purge.enabled ? std::optional(auto_purge.free_bytes) : std::nullopt,
        gc_service::free_space_for_path, note);
    if (!low.empty()) {
      auto cutoff =
          gc::registry::auto_purge_cutoff(common::unix_seconds_now(), auto_purge.min_age_secs);
      note(gc::registry::report_auto_purge(low.size(), auto_purge.min_age_secs,
                                           ctx.gc_registry->purge_low_space(low, cutoff)));
    }
  }
  if (ctx.gc_registry)
    gc::registry::run_tick_purges([&ctx](gc::registry::GcOp op) { return ctx.gc_registry->call(std::move(op)); },
                                note);
  // Fresh verdicts of the tracked checkouts for the next purge, then the repository worktrees:
  // a fresh inventory unless the last one still runs.
  if (ctx.gc_registry) (void)ctx.gc_registry->start_verdict_probe();
  if (ctx.gc_registry) (void)ctx.gc_registry->start_repo_worktree_probe();
  gc_service::run_gc_tick_steps();
  // Taken once, so that the registry steps and the retirement of session records judge age by the
  // same moment.
  const std::int64_t now = common::unix_seconds_now();
  if (ctx.gc_registry)
    (void)ctx.gc_registry->run_with_database([now, note](gc::registry::Database& db) {
      gc::registry::run_registry_tick_steps(db, now, note);
    });
  auto retired = gc::registry::retire_session_records(
      ctx.state / "sessions", now,
      [](const fs::path& path) -> std::optional<gc::registry::SessionRecordFacts> {
        auto snap = read_session_snapshot_file(path);
        // A snapshot that cannot be read gives no facts, so the retirement is told nothing about
        // the session rather than something made up.
        if (!snap) return std::nullopt;
        return gc::registry::SessionRecordFacts{snap->worker_pid, snap->worker_pid_start,
                                                snap->root_pid,   snap->root_pid_start,
                                                snap->exit_code,  snap->created_at};
      },
      note);
  if (!retired) common::log::plain("gc tick: sessions error: {}", retired.error().message());
  gc::cli::uv_cache_sweep_tick();
  gc::act_containers::remove_stale_act_containers(gc::act_containers::container_cleanup_roots());
  gc::legacy_worktree_root::migrate_legacy_worktrees();
}

void run_connection_thread(DaemonContext& ctx, int fd) {
  common::set_thread_name("dorv-conn");
  // Activity is recorded at both ends of a connection, so the idle time runs from its end and not
  // from its start.
  ctx.activity.record(Clock::now());
  ++ctx.activity.connections;
  if (ctx.connections.add(fd)) {
    std::size_t line_bytes = 0;
    (void)handle_client_connection(ctx, fd, std::chrono::seconds(10), &line_bytes);
    // The entry must go before the descriptor is closed. The system may give the same number to a
    // new connection at once, and a later removal would delete the newcomer's entry.
    ctx.connections.remove(fd);
    // A large line was freed with the connection: once no large line is being read any more,
    // the memory goes back to the system instead of staying at its high-water mark.
    if (line_bytes >= (1u << 20) && ctx.line_budget.held() < (1u << 20)) ::malloc_trim(0);
  }
  ::close(fd);
  if (ctx.test) {
    runtime_config::touch_test_activity(*ctx.test, Clock::now());
    // Balances the increment that the accept loop made before it started this thread.
    --ctx.test->active_requests;
  }
  --ctx.activity.connections;
  ctx.activity.record(Clock::now());
}

void prune_ended_session_flags(DaemonContext& ctx) {
  for (const auto& id : session_flags::session_ids(ctx.flags)) {
    if (!sessions::valid_session_id(id)) continue;
    auto snap = read_session_snapshot_file(session_path(ctx.state, id));
    // Flags are dropped only for a session whose snapshot says that it ended. An unreadable
    // snapshot proves nothing, so its flags stay.
    if (snap && !commands::is_live_session(*snap)) session_flags::forget_session(ctx.flags, id);
  }
}

}  // namespace

// Returns 0 after a regular stop and a failure status when startup breaks off. As a child
// subreaper the daemon becomes the parent of descendants whose own parent has died, where they
// would otherwise go to the init process. The steps below are ordered so that the info file, which
// tells clients where to connect, is written once the parts a request relies on exist.
int run_daemon(const fs::path& state, std::atomic<bool>& interrupt) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Blocks of a mebibyte or more (long request lines) are mapped on their own, so freeing one
  // hands it back to the system at once rather than raising the heap's high-water mark.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto ctx_owner = std::make_unique<DaemonContext>();
  DaemonContext& ctx = *ctx_owner;  // lives to the process end: detached threads hold it
  ctx_owner.release();
  ctx.state = state;
  ctx.profile = runtime_config::load_runtime_profile();
  auto settings = runtime_config::load_daemon_settings();
  ctx.start = Clock::now();
  ctx.activity.record(ctx.start);
  if (ctx.profile.test_mode) {
    ctx.test = std::make_unique<runtime_config::TestRuntime>();
    // Set without the mutex, as no other thread knows of this object yet.
    ctx.test->last_activity = ctx.start;
  }
  ctx.pid = static_cast<std::uint32_t>(::getpid());
  ctx.pid_start = process_scan::process_start_secs(ctx.pid).value_or(0);
  std::error_code ec;
  if (auto made = state_paths::ensure_private_dir(state); !made) {
    common::log::plain("failed to create daemon state dir: {}", made.error().message());
    return 1;
  }
  // A folder made earlier by another program keeps its mode: the daemon's own is owner-only.
  fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace, ec);
  startup_phases::StartupPhases phases{state, ctx.start};
  emit_event(state, "daemon_starting");
  auto secs = [](const std::optional<std::chrono::seconds>& s) {
    return s ? ordered_json(s->count()) : ordered_json(nullptr);
  };
  emit_event(state, "daemon_runtime_profile",
             {{"test_mode", ctx.profile.test_mode},
              {"test_max_lifetime_secs", secs(ctx.profile.test_max_lifetime)},
              {"test_idle_timeout_secs", secs(ctx.profile.test_idle_timeout)},
              {"host_scans_enabled", ctx.profile.host_scans_enabled},
              {"periodic_maintenance_enabled", ctx.profile.periodic_maintenance_enabled},
              {"production_idle_timeout_secs", !ctx.profile.test_mode && settings.idle_timeout_secs
                                                   ? ordered_json(*settings.idle_timeout_secs)
                                                   : ordered_json(nullptr)}});
  daemon_client::clean_stale_daemon_state(state);
  // Launches killed before they could delete their settings file (SIGKILL) left it behind.
  foreground_runtime::sweep_leftover_launch_settings();
  startup_phases::phase_done(phases, "stale_state_cleanup");
  if (auto r = api_sessions::startup_pass(state); !r)
    emit_event(state, "api_session_reconcile_failed", {{"error", r.error().text}});
  startup_phases::phase_done(phases, "api_session_reconcile");

  asio::ip::tcp::acceptor acceptor(client::blocking_io());
  boost::system::error_code aec;
  acceptor.open(asio::ip::tcp::v4(), aec);
  // Port 0 lets the system pick a free port, which is read back below for the info file. Each step
  // runs only if the one before it succeeded, so a single check at the end reports the first
  // failure.
  if (!aec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, aec);
  if (!aec) acceptor.listen(asio::socket_base::max_listen_connections, aec);
  if (aec)
    return startup_phases::phase_failed(phases, "loopback_bind",
                                        "failed to bind daemon listener: " + aec.message());
  auto local = acceptor.local_endpoint(aec);
  if (aec)
    return startup_phases::phase_failed(phases, "loopback_bind",
                                        "failed to read daemon listener addr: " + aec.message());
  startup_phases::phase_done(phases, "loopback_bind");
  {
    gc::registry::WorkerServices gs;
    gs.state_dir = state;
    gs.self_pid = ctx.pid;
    // These callbacks outlive this block and may run on the registry worker's thread, so they hold
    // their own copy of the state path.
    gs.live_cwds = [state] {
      std::vector<std::string> out;
      for (const auto& p : commands::collect_live_session_cwds(state)) out.push_back(p.string());
      return out;
    };
    gs.published_daemon_pid = [state]() -> std::optional<std::uint32_t> {
      auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
      if (!info) return std::nullopt;
      return info->pid;
    };
    gs.stop_previous_daemon = [state] { (void)daemon_client::shutdown_daemon(state); };
    gs.roots = gc::purge::kind_roots_from_home();
    // The keep file lies beside the worktree folder, not in it: a root of /a/worktrees gives
    // /a/gc-keep.json.
    if (gs.roots.worktrees) gs.keep_file = gs.roots.worktrees->parent_path() / "gc-keep.json";
    gs.repo_worktree_probe = true;
    gs.begin_job = [&ctx] { return gc_job_guard(ctx); };
    ctx.gc_registry = std::make_unique<gc::registry::RegistryWorker>(std::move(gs));
  }
  startup_phases::phase_done(phases, "gc_registry_worker");
  auto dashboard_token = dashboard_auth::new_capability_token();
  auto api_token = dashboard_auth::new_capability_token();
  if (!dashboard_token || !api_token) {
    std::fputs("OS CSPRNG unavailable for dashboard capability\n", stderr);
    std::abort();
  }
  auto dashboard = start_dashboard_listener(ctx, *dashboard_token, *api_token);
  startup_phases::phase_done(phases, "dashboard_bind");
  // The dashboard is optional. Without it the daemon still runs, the workers get no server address
  // or token, and the dashboard fields of the info file stay unset.
  if (dashboard) {
    // Sessions' tools post to the dashboard with these; they travel in each worker's environment
    // block, set before any request can create a worker.
    ctx.child_env = {
        {"DORV_DAEMON_HTTP_SERVER", "http://127.0.0.1:" + std::to_string(dashboard->port)},
        {"DORV_DAEMON_HTTP_TOKEN", dashboard->dashboard_token}};
  }
  ctx.claims.grace_deadline = Clock::now() + std::chrono::seconds(2);
  // The daemon's background threads: each is stopped and joined here, on every way out.
  std::jthread login_refresh = login_env::start_login_env_refresh();
  // Process snapshots are sampled per request (no sampler thread), so no proc_sampler_started.
  acceptor.non_blocking(true, aec);
  // With a blocking listener the accept call would wait for the next client and none of the
  // periodic checks in the loop below would run, so the daemon does not start without this mode.
  if (aec) {
    common::log::plain("failed to configure daemon listener: {}", aec.message());
    return 1;
  }
  // Declared outside the condition because the stop sequence at the end goes through it either
  // way; a thread that was not started is simply not joinable.
  std::jthread sampler;
  if (ctx.profile.host_scans_enabled) {
    emit_event(state, "proc_sampler_started");
    auto running = proc_sampler::spawn_proc_sampler(state, ctx.scan_cache);
    ctx.sampler = std::move(running.handle);
    sampler = std::move(running.thread);
  }
  auto broker = start_ravelproc_integration(ctx);
  DaemonInfo info;
  info.pid = ctx.pid;
  info.pid_start = ctx.pid_start;
  info.port = local.port();
  info.version = std::string(common::kVersion);
  if (dashboard) {
    info.dashboard_port = dashboard->port;
    info.dashboard_token = dashboard->dashboard_token;
    info.api_token = dashboard->api_token;
  }
  // Writing this file announces the daemon. Clients find the port here, and an older daemon that
  // reads a foreign pid in it stops itself. Connections made before the accept loop starts wait in
  // the listener's queue.
  if (auto w = write_daemon_info_file(daemon_info_path(state), info); !w)
    return startup_phases::phase_failed(phases, "daemon_info_write",
                                        "failed to persist daemon info: " + w.error().message());
  startup_phases::phase_done(phases, "daemon_info_write");
  emit_event(state, "daemon_started",
             {{"port", info.port},
              {"dashboard_port", dashboard ? ordered_json(dashboard->port) : ordered_json(nullptr)},
              {"version", std::string(common::kVersion)},
              {"event_log", daemon_events::event_log_path(state).string()}});
  std::jthread sweeper;
  if (ctx.profile.host_scans_enabled) {
    emit_event(state, "orphan_sweeper_started");
    auto interval = orphan_sweep_interval();
    auto grace = std::chrono::milliseconds(settings.orphan_sweep_grace_ms);
    sweeper = std::jthread([&ctx, interval, grace](std::stop_token stop) {
      run_periodic_orphan_sweep(ctx, interval, grace, std::move(stop));
    });
  }
  std::jthread publisher([&ctx](std::stop_token stop) { run_cpu_publisher(ctx, std::move(stop)); });
  // The hourly GC tick and its maintenance sweeps (session-state folders, the trash cap).
  const auto gc_interval = gc_service::gc_tick_interval();
  // Held by pointer so that the stop sequence can end the ticker at a chosen moment, ahead of the
  // threads and services its callbacks use.
  auto gc_ticker = std::make_unique<gc_service::GcTicker>(
      gc_interval,
      [&ctx, state](std::uint64_t low_space_bytes) {
        // Managed worktree folders a removal left behind, proved against their receipts.
        gc_service::run_remnant_quarantine(commands::collect_live_session_cwds(state),
                                           remnant_pass_services(ctx));
        gc_service::run_maintenance_sweeps(
            low_space_bytes, [](const fs::path& dir, const auto& progress) {
              emit_event(dir, "session_tmp_sweep_progress",
                         gc::session_tmp_continuation::progress_event_fields(progress));
            });
        // The scratch root's size cap follows every sweep; its walk also sizes the root for the
        // launch's size warnings, which read what this measures.
        const auto tmp_bytes = rm_tool::apply_session_tmp_cap_and_report(
            [](const fs::path& dir, const gc::cli::TmpCapOutcome& o) {
              emit_event(dir, "session_tmp_cap", rm_tool::cap_event_fields(o));
            });
        if (auto home = common::home_dir())
          gc::usage_state::refresh_usage_caches(*home, tmp_bytes);
      },
      [&ctx] { run_gc_tick(ctx); }, [&ctx] { return gc_job_guard(ctx); });
  emit_event(state, "gc_tick_started", {{"interval_secs", gc_interval.count()}});
  ctx.activity.record(Clock::now());
  if (ctx.test) runtime_config::touch_test_activity(*ctx.test, Clock::now());

  auto last_supersede = Clock::now();
  auto last_prune = Clock::now();
  auto last_flag_prune = Clock::now();
  // Each round first takes a waiting connection and starts over; the checks further down run once
  // accept reports that none is left.
  for (;;) {
    asio::ip::tcp::socket sock(client::blocking_io());
    acceptor.accept(sock, aec);
    if (!aec) {
      sock.non_blocking(false, aec);
      if (aec) {
        common::log::write_prefixed(
            "[dorv-daemon] ", common::log::Level::plain,
            "dropping connection: cannot make it blocking: " + aec.message());
        // The socket object still owns the descriptor here and closes it on the way out.
        continue;
      }
      if (ctx.test) {
        runtime_config::touch_test_activity(*ctx.test, Clock::now());
        // Counted here and not in the new thread. Otherwise the idle check could run before the
        // thread does and stop the daemon with a request at hand.
        ++ctx.test->active_requests;
      }
      // Ownership passes to the connection thread, which closes the descriptor itself; the socket
      // object no longer does.
      int fd = sock.release();
      // Detached: a connection lasts as long as its peer keeps it (a checkout presence holds
      // its line open for a whole session); the daemon shuts the socket down when it stops.
      std::thread([&ctx, fd] { run_connection_thread(ctx, fd); }).detach();
      continue;
    }
    // Anything but an empty queue is a real failure, such as having no descriptors left. It may
    // last a while, so the pause keeps the loop from spinning and filling the log.
    if (aec != asio::error::would_block && aec != asio::error::try_again) {
      if (ctx.shutdown.load()) break;
      common::log::plain("daemon listener accept failed: {}", aec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (ctx.shutdown.load()) break;
    auto now = Clock::now();
    if (interrupt.load()) {
      emit_event(state, "daemon_signal_shutdown");
      ctx.shutdown.store(true);
      break;
    }
    if (now - last_supersede >= std::chrono::seconds(1)) {
      last_supersede = now;
      // Only a readable file with another pid counts as a successor. A missing or damaged file
      // does not stop the daemon.
      if (auto cur = read_daemon_info_file(daemon_info_path(state)); cur && cur->pid != ctx.pid) {
        emit_event(state, "daemon_superseded_shutdown");
        ctx.shutdown.store(true);
        break;
      }
    }
    if (now - last_prune >= std::chrono::seconds(1)) {
      for (const auto& d : prune_dead_leases(ctx.leases))
        emit_event(state, "client_lease_pruned",
                   {{"client_pid", d.pid},
                    {"client_pid_start", d.start_time},
                    {"lease_count", lease_count(ctx.leases)}});
      last_prune = now;
    }
    if (now - last_flag_prune >= std::chrono::seconds(30)) {
      prune_ended_session_flags(ctx);
      last_flag_prune = now;
    }
    const std::size_t workers = ctx.workers.count();
    auto idle = ctx.activity.idle(now);
    // While a worker runs, the activity time is renewed in every round, so the idle timeout starts
    // in full when the last worker has gone and not when the last request came in.
    if (workers > 0) {
      ctx.activity.record(now);
      if (ctx.test) runtime_config::touch_test_activity(*ctx.test, now);
    }
    std::uint64_t test_idle_ms = 0, active_requests = 0;
    if (ctx.test) {
      test_idle_ms = common::whole_ms(runtime_config::test_idle(*ctx.test, now));
      active_requests = ctx.test->active_requests.load();
    }
    auto uptime = now - ctx.start;
    auto test_event = [&](const char* op, std::chrono::seconds limit) {
      emit_event(state, op,
                 {{"timeout_secs", limit.count()},
                  {"uptime_ms", common::whole_ms(uptime)},
                  {"idle_ms", test_idle_ms},
                  {"worker_count", workers},
                  {"active_requests", active_requests}});
      ctx.shutdown.store(true);
    };
    // The lifetime limit holds even with workers or requests in progress, so a forgotten test
    // daemon ends in any case. The idle limit after it waits until both are gone.
    if (ctx.profile.test_max_lifetime && uptime >= *ctx.profile.test_max_lifetime) {
      test_event("daemon_test_max_lifetime_expired", *ctx.profile.test_max_lifetime);
      break;
    }
    if (ctx.profile.test_idle_timeout && active_requests == 0 && workers == 0 &&
        std::chrono::milliseconds(test_idle_ms) >= *ctx.profile.test_idle_timeout) {
      test_event("daemon_test_idle_expired", *ctx.profile.test_idle_timeout);
      break;
    }
    // The timeout works on whole seconds: with a setting of 600, an idle time of 599.9 counts as
    // 599 and the daemon stays. Leases, workers, open connections and jobs each prevent the stop
    // by themselves, so a checkout presence, which holds its connection open, keeps the daemon
    // running. Without the setting a production daemon does not stop for being idle.
    if (!ctx.profile.test_mode && settings.idle_timeout_secs) {
      auto leases = lease_count(ctx.leases);
      if (static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(idle).count()) >=
              *settings.idle_timeout_secs &&
          leases == 0 && workers == 0 && ctx.activity.connections == 0 && ctx.activity.jobs == 0) {
        emit_event(state, "daemon_idle_shutdown",
                   {{"timeout_secs", *settings.idle_timeout_secs},
                    {"idle_ms", common::whole_ms(idle)},
                    {"worker_count", workers},
                    {"lease_count", lease_count(ctx.leases)},
                    {"active_connections", ctx.activity.connections.load()},
                    {"active_jobs", ctx.activity.jobs.load()}});
        ctx.shutdown.store(true);
        break;
      }
    }
    // Waiting on the listener rather than sleeping: the checks above still run every 50 ms, and
    // a connection that arrives meanwhile is accepted at once.
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  gc_ticker.reset();  // stops the tick and waits for a sweep in progress
  // All threads are asked to stop before the first is joined, so their waits overlap instead of
  // adding up.
  for (auto* t : {&publisher, &sweeper, &sampler, &login_refresh}) t->request_stop();
  for (auto* t : {&publisher, &sweeper, &sampler, &login_refresh})
    if (t->joinable()) t->join();
  if (broker) stop_ravelproc_integration(*broker);
  if (dashboard) dashboard->server->stop();
  // Connection threads are detached and cannot be joined; this ends their reads and turns later
  // sockets away. The jobs are joined after it, since a connection may have started one until now.
  ctx.connections.shut_all();
  ctx.jobs.join_all();
  emit_event(state, "daemon_stopping");
  auto cur = read_daemon_info_file(daemon_info_path(state));
  // The info file is removed only if it names this daemon or cannot be read. After a takeover it
  // belongs to the successor, and removing it would hide that daemon from its clients.
  if (!cur || cur->pid == ctx.pid) fs::remove(daemon_info_path(state), ec);
  emit_event(state, "daemon_stopped");
  return 0;
}

}  // namespace dorv::daemon::server
