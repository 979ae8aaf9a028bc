#pragma once
// The background daemon of one state directory: its shared state, the loopback line port, the
// request dispatcher, session supervision and the background threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "daemon/board/service.hpp"
#include "daemon/checkout_claims/checkout_claims.hpp"
#include "daemon/client/lines.hpp"
#include "daemon/client/net.hpp"
#include "daemon/proc_sampler/sampler.hpp"
#include "daemon/runtime_config/runtime_config.hpp"
#include "daemon/session_flags/session_flags.hpp"
#include "daemon/wire/records.hpp"
#include "gc/gc/registry/worker.hpp"
#include "ravelproc/broker_messages.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::daemon::server {

using Clock = std::chrono::steady_clock;

struct ActivityTracker {
  std::mutex mu;
  Clock::time_point last;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> jobs{0};
  void record(Clock::time_point now) {
    std::lock_guard lock(mu);
    last = now;
  }
  Clock::duration idle(Clock::time_point now) {
    std::lock_guard lock(mu);
    return now > last ? now - last : Clock::duration{};
  }
};

// Counts a request as an active job while it runs.
class ActivityGuard {
 public:
  explicit ActivityGuard(ActivityTracker& t) : t_(t) {
    t_.record(Clock::now());
    ++t_.jobs;
  }
  ~ActivityGuard() {
    --t_.jobs;
    t_.record(Clock::now());
  }
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;

 private:
  ActivityTracker& t_;
};

struct WorkerTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ravelproc::NativeProcess>> workers;
  std::size_t count() {
    std::lock_guard lock(mu);
    return workers.size();
  }
};

struct ClientLeaseTable {
  std::mutex mu;
  std::set<std::pair<std::uint32_t, std::uint64_t>> leases;  // (pid, start_time)
};
common::Result<std::uint64_t> acquire_lease(ClientLeaseTable& t, const wire::ProcessIdentity& id);
std::uint64_t release_lease(ClientLeaseTable& t, const wire::ProcessIdentity& id);
std::uint64_t lease_count(ClientLeaseTable& t);
// Removes the leases whose process is gone and returns them.
std::vector<wire::ProcessIdentity> prune_dead_leases(ClientLeaseTable& t);

// The sockets of the live connection threads. The threads are not joined (a peer may hold its
// connection open for as long as it likes); the daemon shuts these sockets down when it stops,
// so every blocking read ends and each thread leaves on its own.
// At most `max_waiting` of them wait for their first line at once: a new connection past that
// drops the one that has waited longest, so a flood of silent clients never locks others out.
class ConnectionSockets {
 public:
  explicit ConnectionSockets(std::size_t max_waiting = 128) : max_waiting_(max_waiting) {}
  // False once the daemon is stopping: the caller drops the connection instead of serving it.
  bool add(int fd);
  // Its first line is in: it no longer counts as waiting (a presence line holds on for a session).
  void answered(int fd);
  // True when it was shut down to make room for a newer one.
  bool dropped(int fd);
  // Before the socket is closed, so a stop never shuts down a descriptor number reused since.
  void remove(int fd);
  // Shuts every registered socket down (both directions) and refuses later ones.
  void shut_all();

 private:
  struct Entry {
    std::uint64_t order = 0;
    bool waiting = true;
    bool dropped = false;
  };
  std::mutex mu_;
  std::map<int, Entry> fds_;
  std::uint64_t next_order_ = 0;
  std::size_t max_waiting_;
  bool closed_ = false;
};

// The short jobs a request starts to run after its reply (kills, a requested sweep). Each is a
// named thread kept here; the daemon joins them all before it exits, so a stop never cuts a kill
// short. Finished ones are joined as new ones start.
class RequestJobs {
 public:
  // Runs `job` on a thread named `name`; on the caller's thread when the daemon is already
  // stopping or no thread can start.
  void start(std::string name, std::function<void()> job);
  void join_all();

 private:
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Job> jobs_;
  bool closed_ = false;
};

// Everything a connection, the dispatcher and the background threads share.
struct DaemonContext {
  std::filesystem::path state;
  std::atomic<bool> shutdown{false};
  runtime_config::DaemonRuntimeProfile profile;
  Clock::time_point start = Clock::now();
  ActivityTracker activity;
  std::unique_ptr<runtime_config::TestRuntime> test;
  WorkerTable workers;
  ClientLeaseTable leases;
  checkout_claims::CheckoutClaims claims;
  // The board of agent cards and messages, served under /v1/board/.
  std::shared_ptr<board::BoardService> board = std::make_shared<board::BoardService>();
  session_flags::SessionFlags flags;
  std::shared_ptr<process_scan::ScanCache> scan_cache = std::make_shared<process_scan::ScanCache>();
  // Without host scans no thread updates it: requests get its empty snapshot.
  proc_sampler::ProcSamplerHandle sampler = proc_sampler::new_proc_sampler_handle(2000);
  std::uint32_t pid = 0;
  std::uint64_t pid_start = 0;
  ConnectionSockets connections;
  // Unfinished request lines of all connections together.
  client::LineBudget line_budget{64u << 20};
  RequestJobs jobs;
  // Variables the daemon hands its workers (the dashboard's address and capability): given to
  // each child in its environment block, never set in the daemon's own environment.
  std::vector<std::pair<std::string, std::string>> child_env;
  // The GC registry worker, the only opener of data.redb; none until start-up reaches it.
  std::unique_ptr<gc::registry::RegistryWorker> gc_registry;
};

// One request in, one reply out; failures are the `error` reply.
wire::DaemonResponse dispatch_daemon_request(DaemonContext& ctx, std::uint64_t request_id,
                                             wire::DaemonRequest request);

// Serves one accepted connection: the first line decides the family (checkout claim, session
// flag, daemon request). Only peers of this user are served; the first line must arrive within
// `first_line_deadline` and is bounded at 16 MiB.
// `line_bytes`, when given, gets how many bytes of the first line were read (also when the
// read failed).
common::Result<void, common::IoError> handle_client_connection(
    DaemonContext& ctx, int fd, std::chrono::milliseconds first_line_deadline,
    std::size_t* line_bytes = nullptr);

common::Result<void, common::IoError> write_response_frame(int fd,
                                                           const wire::DaemonResponse& response,
                                                           client::WireFormat format);

// The frame lane's service of one broker frame: the reply payload and whether it acknowledged a
// shutdown.
std::pair<std::string, bool> serve_frame_lane_request(DaemonContext& ctx,
                                                      const ravelproc::broker::Frame& frame);

// Session supervision.
std::uint64_t worker_spawn_budget_secs();

// A session whose worker is gone without recording the end (a worker killed with SIGKILL) while
// this daemon runs: its agent's tree is ended and the snapshot gets exit code 137 and an end
// time. Nothing happens to a session that has its end. (At the start, the stale-state pass does
// the same for workers of earlier daemons.)
void record_lost_worker_end(DaemonContext& ctx, const std::string& id);

// The daemon's whole life on `state`; 0 after an orderly stop, 1 when start-up failed.
int run_daemon(const std::filesystem::path& state, std::atomic<bool>& interrupt);

// The daemon process's own CPU use since the previous call (either caller), in percent.
float sample_daemon_cpu_pct();

}  // namespace dorv::daemon::server
