#pragma once
// The GC registry worker: the one thread ("dorv-gc-registry-worker") that opens `data.redb` and
// serves every `GcOp` one at a time. While the file is held by an earlier daemon it answers
// each request at once with the unavailable message and retries.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "gc/daemon/gc_service/maintenance_pass.hpp"
#include "gc/daemon/gc_service/watch_service.hpp"
#include "gc/gc/purge.hpp"
#include "gc/gc/registry/database.hpp"
#include "gc/gc/registry/ops.hpp"
#include "gc/reclaim/reclaim.hpp"
#include "guards/worktrees/list_rows.hpp"

namespace dorv::gc::registry {

// What the worker needs from the daemon around it.
struct WorkerServices {
  std::filesystem::path state_dir;
  // Working directories of the live sessions.
  std::function<std::vector<std::string>()> live_cwds;
  // The pid that `daemon.json` of the state directory names; none when unreadable.
  std::function<std::optional<std::uint32_t>()> published_daemon_pid;
  std::uint32_t self_pid = 0;
  // Asks the daemon of the state directory to stop; its outcome is not examined.
  std::function<void()> stop_previous_daemon;
  // One "[dorv] ..." line to standard error.
  std::function<void(std::string_view)> note;
  // One "[gc] ..." line to standard error: the purge outcome lines keep the registry's voice.
  std::function<void(std::string_view)> gc_note;
  // A job guard of the daemon's activity tracker, held while a probe works so that the daemon
  // does not stop for idleness in the middle of one; none outside the daemon.
  std::function<std::shared_ptr<void>()> begin_job;
  std::chrono::milliseconds retry_interval{30000};
  std::chrono::milliseconds handover_deadline{12000};
  std::function<std::int64_t()> now_unix;
  purge::KindRoots roots;
  std::optional<std::filesystem::path> keep_file;
  std::size_t purge_workers = 0;  // 0: purge_concurrency()
  // The repository-worktree probe at start and on each tick (the daemon's; tests leave it off).
  bool repo_worktree_probe = false;
};

// DORV_GC_PURGE_CONCURRENCY when it is a positive count, else the machine's parallelism up to 8.
std::size_t purge_concurrency();

// The open-with-hand-over of the first retry: on a lock conflict ask the earlier daemon (named
// by daemon.json, unless that is this process) to stop, then poll every 100 ms until `deadline`.
// `stopping` ends the polling early (the daemon is shutting down).
Result<Database> open_registry_with_handover(const WorkerServices& s,
                                             std::chrono::milliseconds deadline,
                                             const std::function<bool()>& stopping = {});

class RegistryWorker {
 public:
  explicit RegistryWorker(WorkerServices services);
  ~RegistryWorker();  // closes the queue and joins the worker and its purge pool
  RegistryWorker(const RegistryWorker&) = delete;
  RegistryWorker& operator=(const RegistryWorker&) = delete;

  // Queues one request; false when the worker has stopped.
  bool submit(GcOp op, std::function<void(GcReply)> reply);
  // Queues work that needs the open database (the GC tick's registry steps), run on the worker
  // thread between requests; false when the worker has stopped. Dropped while the database is
  // unavailable.
  bool run_with_database(std::function<void(Database&)> task);
  // The low-space purge of a tick: the "worktree" and "sibling-clone" rows created before
  // `cutoff` under a low root that the creation ledger shows this program made, oldest first,
  // through the same eligibility and purge pool as a purge request.
  GcReply purge_low_space(std::vector<std::string> low_roots, std::int64_t cutoff,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Starts the repository-worktree probe unless one runs or its mode is off; false when the
  // worker has stopped.
  bool start_repo_worktree_probe();
  // Whether a probe runs now (set at its start, cleared when its report arrives).
  bool repo_worktree_probe_running();
  // A probe's report: it replaces the listed worktrees, and the reclaimable ones are removed
  // (mode on) or named (mode observe) on the worker thread.
  bool report_worktree_candidates(
      std::vector<daemon::gc_service::scan_queue::RepoWorktreeCandidate> list);
  // Hands the tracked "worktree", "sibling-clone" and "extern-repo" rows to the verdict probe
  // (at most one runs; a request while one runs is dropped); false when the worker has stopped.
  bool start_verdict_probe();
  // Whether a verdict probe runs now (set at its start, cleared when its verdicts arrive).
  bool verdict_probe_running();
  // Submits and waits up to `limit`: "gc registry worker stopped" / "gc registry worker timed out".
  GcReply call(GcOp op, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Request {
    GcOp op;
    std::function<void(GcReply)> reply;
  };
  using DatabaseTask = std::function<void(Database&)>;
  using Item = std::variant<Request, purge::EntryDeleteOutcome, DatabaseTask>;

  void main_loop(std::stop_token st);
  std::optional<Item> take(std::optional<std::chrono::steady_clock::time_point> until);
  void serve(Database& db);
  GcReply handle(Database& db, const GcOp& op);
  void on_outcome(Database& db, purge::EntryDeleteOutcome o);
  GcReply purge_entries(std::vector<TrackedEntry> entries, bool dry_run, std::uint64_t skipped);
  // Starts the watch service on the first registration and hands it each one.
  void watch(const op::Watch& w);
  // The folders the watch service saw change, registered again.
  void rescan(Database& db, const std::vector<daemon::gc_service::WatchRegistration>& regs);
  void probe(Database& db);
  // The verdict probe over the given rows, on the thread "dorv-gc-extern-probe"; an empty list
  // clears the verdicts (unless a probe runs).
  void spawn_verdict_probe(std::vector<TrackedEntry> rows);
  void verdict_probe_from(Database& db, std::string_view failure_prefix);
  void store_repo_verdicts(std::vector<std::pair<std::string, worktrees::Verdict>> list);
  // What the list and the purge guards know now: locks, live sessions, verdicts, spares, the
  // worktree inventory and the keep pins.
  worktrees::GcListContext list_context();
  std::vector<ListRow> list_rows(const std::vector<TrackedEntry>& entries,
                                 const worktrees::GcListContext& context);
  void record_hints(Database& db, const daemon::gc_service::RepoHints& hints);
  void store_candidates(std::vector<daemon::gc_service::scan_queue::RepoWorktreeCandidate> list);
  std::vector<ListRow> candidate_rows(const std::vector<ListRow>& tracked, bool all);
  void apply_worktree_candidates();
  void on_worktree_outcome(const std::string& path, const reclaim::ReclaimOutcome& outcome);

  WorkerServices s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool closed_ = false;
  // Reasons the purge pool gave for paths it spared at delete time.
  std::map<std::string, std::string> spared_;
  // The verdict probe's latest results by path; only the worker thread touches them.
  std::map<std::string, worktrees::SourceVerdict> verdicts_;
  std::atomic<bool> verdict_probe_running_{false};
  std::unique_ptr<purge::PurgePool> pool_;
  // The watch service and the probe reach the worker through this link, cleared when the worker
  // goes (their threads may outlive it).
  struct Link {
    std::mutex mu;
    RegistryWorker* worker = nullptr;
    // Runs `task` on the worker thread when the worker still takes work.
    bool post(std::function<void(Database&)> task);
  };
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::atomic<bool> probe_running_{false};
  std::vector<daemon::gc_service::scan_queue::RepoWorktreeCandidate> candidates_;
  std::int64_t candidates_unix_ = 0;
  bool removal_dispatched_ = false;
  std::set<std::string> removals_in_flight_;
  std::optional<daemon::gc_service::WatchChannel::Sender> watch_sender_;
  std::jthread thread_;
};

}  // namespace dorv::gc::registry
