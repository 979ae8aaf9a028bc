/*
 * Serves garbage-collection requests on one thread that owns the registry database. Requests,
 * database tasks and deletion outcomes pass through a single mutex-guarded queue, and serve()
 * takes them in order, so the verdicts, candidates and spared reasons need no lock of their own.
 * Slow work runs elsewhere: pooled deletions on a purge pool, git probes on detached threads, file
 * watching in a service thread. Their results come back as queue items, and the detached threads
 * reach the worker only through Link, which the destructor clears. While the database cannot be
 * opened, requests are answered with an error.
 */
#include "gc/gc/registry/worker.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "core/state_paths.hpp"
#include "gc/daemon/gc_service/age_duration.hpp"
#include "gc/daemon/gc_service/keep_file.hpp"
#include "gc/daemon/gc_service/maintenance_sweeps.hpp"
#include "gc/gc/build_output_prune.hpp"
#include "gc/gc/cli/target_sizes.hpp"
#include "gc/gc/registry/repo_watch.hpp"
#include "gc/gc/registry/tick_purge.hpp"
#include "guards/worktrees/in_use.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::gc::registry {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Besides being shown to the user, this text is compared with a row's reason when an entry is
// deleted by id, so it has to equal the reason tracked_list_rows gives a kept row.
constexpr std::string_view kKeptReason = "pinned: kept by user (dorv gc keep)";

// Kinds that hold a checkout. They get a verdict from the verdict probe, and purge_entries skips
// them without a reclaimable one.
bool is_source_kind(std::string_view kind) {
  return kind == "worktree" || kind == "sibling-clone" || kind == "extern-repo";
}

// True only when the system says the path does not exist. A denied permission or another error is
// no proof and gives false, and a link with a missing target still counts as present.
bool positively_missing(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

std::string known_kinds_text() {
  std::string out;
  for (auto k : kKnownKinds) out += (out.empty() ? "" : ", ") + std::string(k);
  return out;
}

reply::Error unknown_kind(std::string_view kind) {
  return {fmt::format("unknown gc kind `{}`; known kinds: {}", kind, known_kinds_text())};
}

// std::time reports failure as -1, which becomes 0 here.
std::int64_t system_now() {
  auto t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

}  // namespace

// A whole positive number in the environment wins and is not capped: " +4 " gives 4. An empty
// value, "0" or "4x" falls through to the hardware count, limited to 8, so 16 threads give 8; an
// unknown count gives 1.
std::size_t purge_concurrency() {
  if (auto v = common::env::get("DORV_GC_PURGE_CONCURRENCY")) {
    std::string_view t = common::ascii::trim(*v);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size() && n > 0 &&
        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return static_cast<std::size_t>(n);
  }
  auto hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : std::min<std::size_t>(hw, 8);
}

// Opens the registry, and on a lock conflict asks the daemon that published its pid to stop, then
// polls until the lock is free, `deadline` passes or `stopping` returns true. It blocks the
// calling thread meanwhile. On failure the caller gets the error of the latest attempt.
Result<Database> open_registry_with_handover(const WorkerServices& s,
                                             std::chrono::milliseconds deadline,
                                             const std::function<bool()>& stopping) {
  auto db = open_default_registry();
  if (db) return db;
  // Waiting can only help against a lock that someone else holds, so other errors go back at once.
  if (db.error().kind == RegistryError::Kind::NoDefaultPath || !is_lock_conflict(db.error()))
    return db;
  auto pid = s.published_daemon_pid ? s.published_daemon_pid() : std::nullopt;
  // The published pid may be this process itself, which must not be asked to stop.
  if (pid && *pid != s.self_pid && s.stop_previous_daemon) {
    if (s.note) s.note("data.redb is locked; asking the previous daemon to stop");
    s.stop_previous_daemon();
  }
  // The clock starts after the stop request, so time spent in that call does not shorten the wait.
  auto until = Clock::now() + deadline;
  auto latest = db.error();
  while (Clock::now() < until && !(stopping && stopping())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto again = open_default_registry();
    if (again) return again;
    latest = again.error();
  }
  return std::unexpected(latest);
}

// Holding the mutex over the whole enqueue keeps the destructor from clearing `worker` between the
// test and the call. False means the worker is gone or closed and the task will not run.
bool RegistryWorker::Link::post(std::function<void(Database&)> task) {
  std::lock_guard lock(mu);
  return worker && worker->run_with_database(std::move(task));
}

// The link and the default callbacks are set before the thread starts, because main_loop uses them
// at once and calls `note`, `gc_note` and `now_unix` without testing them.
RegistryWorker::RegistryWorker(WorkerServices services) : s_(std::move(services)) {
  link_->worker = this;
  if (!s_.note)
    s_.note = [](std::string_view t) { common::log::write(common::log::Level::plain, t); };
  if (!s_.gc_note)
    s_.gc_note = [](std::string_view t) {
      common::log::write_prefixed("[gc] ", common::log::Level::plain, t);
    };
  if (!s_.now_unix) s_.now_unix = system_now;
  thread_ = std::jthread([this](std::stop_token st) {
    common::set_thread_name("dorv-gc-registry-worker");
    main_loop(st);
  });
}

// The order matters. Closing stops new submissions and wakes the thread, which is joined before
// the link is cleared, so a task that is still running never sees a half-destroyed worker.
RegistryWorker::~RegistryWorker() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    // The worker thread has ended; the watch service and a probe may still call through here.
    std::lock_guard lock(link_->mu);
    link_->worker = nullptr;
  }
  // The pool's callback uses the queue, its mutex and the condition variable directly, not through
  // the link, so the pool goes while those members still exist.
  pool_.reset();
}

// Queues a request for the worker thread, where `reply` will be called. On false the worker is
// closed and `reply` is never called, so the caller has to answer by itself.
bool RegistryWorker::submit(GcOp op, std::function<void(GcReply)> reply) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(Request{std::move(op), std::move(reply)});
  }
  cv_.notify_all();
  return true;
}

// True means queued, not done. The task runs on the worker thread in queue order, and one taken
// from the queue while the database cannot be opened is dropped.
bool RegistryWorker::run_with_database(std::function<void(Database&)> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(DatabaseTask(std::move(task)));
  }
  cv_.notify_all();
  return true;
}

// Turns the queued request into a blocking call. It must not run on the worker thread, which would
// wait for its own queue until `limit` expires.
GcReply RegistryWorker::call(GcOp op, std::chrono::milliseconds limit) {
  // Shared between caller and callback, since the reply may arrive after the caller has timed out
  // and returned. A timeout does not cancel the operation.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<GcReply> reply;
  };
  auto slot = std::make_shared<Slot>();
  bool sent = submit(std::move(op), [slot](GcReply r) {
    std::lock_guard lock(slot->mu);
    slot->reply = std::move(r);
    slot->cv.notify_all();
  });
  if (!sent) return reply::Error{"gc registry worker stopped"};
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->reply.has_value(); }))
    return reply::Error{"gc registry worker timed out"};
  return std::move(*slot->reply);
}

// Takes the next item, waiting without limit when `until` is empty. None means that the time ran
// out or that the worker is closed with an empty queue; items queued before closing are still
// handed out.
std::optional<RegistryWorker::Item> RegistryWorker::take(std::optional<Clock::time_point> until) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !queue_.empty(); };
  if (until) {
    if (!cv_.wait_until(lock, *until, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  if (queue_.empty()) return std::nullopt;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

// Opens the database, retrying for as long as the worker is open, then starts the first probes and
// the pool and serves the queue until it is closed and empty.
void RegistryWorker::main_loop(std::stop_token) {
  auto db = open_default_registry();
  if (!db) {
    s_.note(
        fmt::format("note: gc registry unavailable ({}); retrying every {}s", db.error().message(),
                    std::chrono::duration_cast<std::chrono::seconds>(s_.retry_interval).count()));
    bool first = true;
    for (;;) {
      auto stopping = [this] {
        std::lock_guard lock(mu_);
        return closed_;
      };
      // Only the first retry may ask a previous daemon to stop and wait for it; later rounds make
      // a single attempt each.
      db = first ? open_registry_with_handover(s_, s_.handover_deadline, stopping)
                 : open_default_registry();
      first = false;
      if (db) break;
      auto message =
          fmt::format("gc registry unavailable ({}); the daemon is retrying", db.error().message());
      // The pause between attempts is spent on the queue, so that callers get an error now instead
      // of waiting for the database. Items other than requests are taken out and dropped.
      auto until = Clock::now() + s_.retry_interval;
      while (Clock::now() < until) {
        auto item = take(until);
        if (!item) break;
        if (auto* r = std::get_if<Request>(&*item)) r->reply(reply::Error{message});
      }
      {
        // take() also returns none on a timeout, so closing has to be tested separately before the
        // next attempt.
        std::lock_guard lock(mu_);
        if (closed_) return;
      }
    }
    s_.note("note: gc registry opened after retry");
  }
  // Both probes may start before the pool exists: no candidates are stored yet, so probe() has
  // nothing to dispatch, and results that arrive early wait in the queue until serve() runs.
  verdict_probe_from(*db, "gc: initial extern-repo list failed: ");
  probe(*db);
  // A configured worker count of 0 means purge_concurrency() decides. The callback only queues the
  // outcome, because the database and spared_ belong to the worker thread.
  pool_ =
      std::make_unique<purge::PurgePool>(s_.purge_workers ? s_.purge_workers : purge_concurrency(),
                                         s_.roots, [this](purge::EntryDeleteOutcome o) {
                                           {
                                             std::lock_guard lock(mu_);
                                             queue_.push_back(std::move(o));
                                           }
                                           cv_.notify_all();
                                         });
  serve(*db);
}

void RegistryWorker::serve(Database& db) {
  for (;;) {
    auto item = take(std::nullopt);
    // Without a time limit, none can only mean closed and drained.
    if (!item) return;
    if (auto* r = std::get_if<Request>(&*item)) {
      r->reply(handle(db, r->op));
    } else if (auto* task = std::get_if<DatabaseTask>(&*item)) {
      (*task)(db);
    } else {
      on_outcome(db, std::get<purge::EntryDeleteOutcome>(std::move(*item)));
    }
  }
}

// Finishes on the worker thread what a pool thread began. The registry row is deleted only after
// the directory is gone, so a spared or failed entry stays listed and can be purged again.
void RegistryWorker::on_outcome(Database& db, purge::EntryDeleteOutcome o) {
  if (o.spared) {
    s_.note(fmt::format("gc purge: spared {} ({}) at delete time \u2014 {}", o.path, o.kind,
                        *o.spared));
    // list_context() hands this reason to the listing as a pin reason. It stays until a later
    // outcome for the same path, or a deletion by id, clears it.
    spared_[o.path] = *o.spared;
    return;
  }
  spared_.erase(o.path);
  if (!o.deleted) {
    s_.gc_note(fmt::format("purge: failed to remove {} ({}): {}", o.path, o.kind,
                           o.deleted.error().message()));
    return;
  }
  // If this fails, the directory is gone but its row remains, and the note gives the id and path
  // needed to find it.
  if (auto d = delete_tracked_entry(db, o.id); !d) {
    s_.gc_note(
        fmt::format("purge: removed dir but failed to delete redb row id={} path={} ({}): {}", o.id,
                    o.path, o.kind, d.error().message()));
    return;
  }
  s_.gc_note(fmt::format("purge: removed {} ({})", o.path, o.kind));
}

// Starts the watch service on the first registration and reuses its sender for later ones.
void RegistryWorker::watch(const op::Watch& w) {
  namespace svc = dorv::daemon::gc_service;
  if (!watch_sender_) {
    // Runs outside the worker thread, so it touches `this` only inside the posted task. The result
    // of post() tells the service whether the worker still takes work.
    auto notify = [link = link_, this](const std::vector<svc::WatchRegistration>& regs) {
      return link->post([this, regs](Database& db) { rescan(db, regs); });
    };
    auto relevant = [](const fs::path& changed, const svc::WatchRegistration& r) {
      return path_in_watch(r.kind, changed,
                           r.repo_root ? std::optional<fs::path>(*r.repo_root) : std::nullopt,
                           r.watch_dir);
    };
    try {
      auto [thread, sender] = svc::spawn_watch_service(std::move(notify), std::move(relevant));
      // The file-system watcher keeps a sender of its own, so the service's channel never
      // closes: the thread lives to the process end, and the link stops it from reaching a
      // worker that is gone.
      thread.detach();
      watch_sender_.emplace(std::move(sender));
    } catch (const std::system_error&) {
      return;  // later registrations are lost, as a thread that cannot start loses them
    }
  }
  (void)watch_sender_->send(svc::WatchRegistration{w.kind, w.watch_dir, w.repo_root});
}

void RegistryWorker::rescan(Database& db,
                            const std::vector<daemon::gc_service::WatchRegistration>& regs) {
  for (const auto& r : regs) {
    // A registration whose kind does not parse is skipped and the others are still scanned.
    auto kind = parse_repo_kind(r.kind);
    if (!kind) continue;
    (void)scan_watch_dir(db, r.watch_dir,
                         r.repo_root ? std::optional<fs::path>(*r.repo_root) : std::nullopt, *kind,
                         s_.now_unix());
  }
}

// True says only that the request was queued; probe() may still decline, for instance when the
// mode is off or a probe is running.
bool RegistryWorker::start_repo_worktree_probe() {
  return run_with_database([this](Database& db) { probe(db); });
}

// Stays true until the worker has stored the report, which is later than the end of the pass
// itself.
bool RegistryWorker::repo_worktree_probe_running() {
  return probe_running_.load();
}

// Gathers the inputs on the worker thread, where the database and candidates may be read, and
// hands them to a detached thread for the slow pass. The report returns through
// store_candidates().
void RegistryWorker::probe(Database& db) {
  namespace svc = dorv::daemon::gc_service;
  if (!s_.repo_worktree_probe) return;
  svc::ProbeInputs in;
  in.mode = svc::repo_worktrees_mode();
  if (in.mode == svc::RepoWorktreesMode::off) return;
  auto visits = list_repo_visits(db);
  if (!visits) {
    s_.note(fmt::format("gc: repo-visit list failed: {}", visits.error().message()));
    return;
  }
  // At most one probe, and none while repository worktree removals run; the report in hand is
  // acted on first (a removal deferred or failed waits for the next report).
  if (probe_running_ || !removals_in_flight_.empty()) return;
  // If this hands out removals, no new pass starts, since it would look at worktrees while they
  // are being deleted.
  apply_worktree_candidates();
  if (!removals_in_flight_.empty()) return;
  // Set before the thread exists, so no second probe can start in between. store_candidates()
  // clears it, or the catch below when no thread could be started.
  probe_running_ = true;
  for (const auto& v : *visits) in.visit_roots.push_back(v.repo_root);
  if (s_.live_cwds)
    for (auto& d : s_.live_cwds()) in.live_dirs.emplace_back(std::move(d));
  // The earlier report goes along as input for the new pass.
  in.previous = candidates_;
  if (!s_.state_dir.empty()) {
    in.scan_queue_path = s_.state_dir / "gc" / "scan-queue.json";
    in.crawl_state_path = s_.state_dir / "gc" / "fs-crawl.json";
    in.shim_hints = state_paths::shim_hint_paths(s_.state_dir);
  }
  in.worktrees_root = s_.roots.worktrees;
  in.home = common::home_dir();
  try {
    // Detached: a pass can take minutes (git and gh under their time limits), and the daemon
    // must not wait for it to stop; it reaches the worker only through the link.
    // The thread may outlive the worker: it holds copies of what it uses, and `this` only inside
    // tasks the link runs on a live worker.
    std::thread([link = link_, this, in = std::move(in), state_dir = s_.state_dir, note = s_.note,
                 now_unix = s_.now_unix, begin_job = s_.begin_job] {
      common::set_thread_name("dorv-gc-repo-worktree-probe");
      // Held until the report is handed over: the daemon is busy for the whole pass.
      const auto job = begin_job ? begin_job() : nullptr;
      // The pass calls back on its own thread. Hints need the database and are therefore posted to
      // the worker, while the size snapshot and the build-output pruning work from captured
      // copies.
      auto list = svc::run_repo_worktree_probe(
          in,
          [&link, this](svc::RepoHints hints) {
            (void)link->post(
                [this, hints = std::move(hints)](Database& db) { record_hints(db, hints); });
          },
          [&](const auto& found, const worktrees::ForeignProcessPaths& foreign) {
            // With no state directory there is nowhere to write the snapshot. Worktrees already
            // marked as removed are left out of it, and a failed write is noted without stopping
            // the pass.
            if (!state_dir.empty()) {
              std::vector<std::pair<std::string, std::string>> pairs;
              for (const auto& c : found)
                if (!c.removed) pairs.emplace_back(c.row.repo, c.row.path);
              if (auto w = cli::write_target_sizes_snapshot(state_dir, std::move(pairs),
                                                            static_cast<std::uint64_t>(now_unix()));
                  !w)
                note("gc: target size snapshot failed: " + w.error().message());
            }
            // The last argument is true only in the on mode; observe mode passes false.
            build_output_prune::prune_old_worktree_build_outputs(
                in.worktrees_root, found, in.live_dirs, foreign,
                in.mode == svc::RepoWorktreesMode::on);
          });
      // A report that cannot be posted is dropped, and no state of the worker is touched.
      if (!link->post([this, list = std::move(list)](Database&) mutable {
            store_candidates(std::move(list));
          }))
        return;  // the worker is gone, and the report with it
    }).detach();
  } catch (const std::system_error&) {
    // No thread started, so nothing else would clear the flag and later probes would be refused.
    probe_running_ = false;
  }
}

// Seeds one repository visit per hint. A hint that fails is noted and the rest go on; the total
// counts only those for which seed_repo_visit returned true.
void RegistryWorker::record_hints(Database& db, const daemon::gc_service::RepoHints& hints) {
  const auto now = s_.now_unix();
  std::uint64_t added = 0;
  for (const auto& [root, dir] : hints) {
    auto ok = seed_repo_visit(db, root, dir, now);
    if (!ok)
      s_.note(fmt::format("gc: shim repo hint {} failed: {}", root, ok.error().message()));
    else if (*ok)
      ++added;
  }
  if (added) s_.note(fmt::format("gc: registered {} repo(s) seen by the git/gh shim", added));
}

// Replaces the report and acts on it at once. Both flags must be cleared first: with
// removal_dispatched_ still set, apply_worktree_candidates() would return without looking at the
// new list.
void RegistryWorker::store_candidates(
    std::vector<daemon::gc_service::scan_queue::RepoWorktreeCandidate> list) {
  probe_running_ = false;
  removal_dispatched_ = false;
  candidates_ = std::move(list);
  candidates_unix_ = s_.now_unix();
  apply_worktree_candidates();
}

// Feeds in a report from outside the built-in probe; it takes the same path on the worker thread.
bool RegistryWorker::report_worktree_candidates(
    std::vector<daemon::gc_service::scan_queue::RepoWorktreeCandidate> list) {
  return run_with_database(
      [this, list = std::move(list)](Database&) mutable { store_candidates(std::move(list)); });
}

namespace {

// DORV_GC_DELETE_REMOTE_BRANCHES when set (anything but a yes word is no), else the user's
// `gc.delete_remote_branches`, else no.
bool delete_remote_branches() {
  if (auto v = common::env::get("DORV_GC_DELETE_REMOTE_BRANCHES"))
    return daemon::gc_service::env_flag(*v, false);
  auto home = common::home_dir();
  if (!home) return false;
  auto setting = settings::gc_delete_remote_branches(*home);
  return setting && *setting;
}

}  // namespace

// Hands the reclaimable worktrees of the current report to the pool, unless they are kept, in use
// or already being removed. A report is acted on once: after a dispatch, removal_dispatched_
// blocks further rounds until a new report is stored.
void RegistryWorker::apply_worktree_candidates() {
  namespace svc = dorv::daemon::gc_service;
  if (removal_dispatched_) return;
  const auto mode = svc::repo_worktrees_mode();
  if (mode == svc::RepoWorktreesMode::off) return;
  std::vector<fs::path> live;
  // Both sides are canonicalised before comparing, so a process that entered through a link is
  // still found. A live directory /w/a/src spares the worktree /w/a.
  if (s_.live_cwds)
    for (const auto& d : s_.live_cwds()) live.push_back(worktrees::canonical_or_raw(d));
  std::optional<daemon::gc_service::KeepPins> keep;
  // The pins are read from beside the worktrees root: for /h/worktrees that is /h/gc-keep.json.
  // Without a root no pins apply here.
  if (s_.roots.worktrees)
    keep = svc::load_gc_keep(s_.roots.worktrees->parent_path() / "gc-keep.json");
  // Filled at the first worktree that is really to be removed, so the setting is read at most once
  // per round and not at all in observe mode.
  std::optional<bool> remote;
  for (const auto& c : candidates_) {
    if (keep && svc::is_path_kept(*keep, c.row.path)) continue;
    if (removals_in_flight_.count(c.row.path) ||
        c.row.status != worktrees::ReclaimClass::reclaimable)
      continue;
    const auto base = worktrees::canonical_or_raw(c.row.path);
    if (std::any_of(live.begin(), live.end(),
                    [&](const fs::path& d) { return worktrees::path_inside(d, base); }))
      continue;
    // Nothing is dispatched here, so the report stays open and the same note can appear again in
    // the next round.
    if (mode == svc::RepoWorktreesMode::observe) {
      s_.note(fmt::format("gc tick: observe mode, would remove repo worktree {} ({})", c.row.path,
                          c.row.reason));
      continue;
    }
    if (!remote) remote = delete_remote_branches();
    reclaim::ReclaimRequest request{c.row, live, s_.roots.worktrees, *remote};
    // Runs on a pool thread, with 20 seconds given to the pull-request lookup. The outcome is
    // posted back because the candidates and the in-flight set belong to the worker thread.
    auto task = [link = link_, this, request = std::move(request)] {
      auto outcome = reclaim::reclaim_worktree_locked(request, [](const std::string& repo) {
        return svc::scan_queue::lookup_pull_requests(repo, std::chrono::seconds(20));
      });
      (void)link->post([this, path = request.row.path, outcome = std::move(outcome)](Database&) {
        on_worktree_outcome(path, outcome);
      });
    };
    // A missing or stopped pool ends the round. Worktrees not yet dispatched keep their status.
    if (!pool_ || !pool_->dispatch(std::function<void()>(std::move(task)))) return;
    // Marking after the dispatch is no race: the outcome is handled on this same thread and has to
    // wait until this method has returned.
    removal_dispatched_ = true;
    removals_in_flight_.insert(c.row.path);
  }
}

// Records the end of a removal. The path leaves the in-flight set in each case, since probe()
// starts no new pass while that set holds an entry.
void RegistryWorker::on_worktree_outcome(const std::string& path,
                                         const reclaim::ReclaimOutcome& outcome) {
  removals_in_flight_.erase(path);
  // The list may have been replaced through report_worktree_candidates() during the removal, so
  // the path need not be found.
  auto first = std::find_if(candidates_.begin(), candidates_.end(),
                            [&](const auto& c) { return c.row.path == path; });
  switch (outcome.kind) {
    case reclaim::ReclaimOutcome::Kind::Removed: {
      std::erase_if(candidates_, [&](const auto& c) { return c.row.path == path; });
      std::string notes;
      for (const auto& n : outcome.notes) notes += (notes.empty() ? "" : "; ") + n;
      s_.note(fmt::format("gc: removed repo worktree {} ({})", path, notes));
      return;
    }
    case reclaim::ReclaimOutcome::Kind::Spared:
      if (first != candidates_.end()) {
        // Pinning keeps the worktree from counting as reclaimable for the rest of this report and
        // shows the reason in listings. The next report judges it afresh.
        first->row.status = worktrees::ReclaimClass::pinned;
        first->row.reason = "removal deferred: " + outcome.text;
      }
      s_.note(fmt::format("gc: spared repo worktree {} at delete time: {}", path, outcome.text));
      return;
    case reclaim::ReclaimOutcome::Kind::Failed:
      if (first != candidates_.end()) {
        first->row.status = worktrees::ReclaimClass::pinned;
        first->row.reason = "removal failed: " + outcome.text;
      }
      s_.note(fmt::format("gc: failed to remove repo worktree {}: {}", path, outcome.text));
      return;
  }
}

// Builds list rows from the probe's report, which has no rows in the database. With `all` false, a
// path that is already among `tracked` is left out, so a combined listing shows it once.
std::vector<ListRow> RegistryWorker::candidate_rows(const std::vector<ListRow>& tracked, bool all) {
  std::vector<ListRow> out;
  const auto live =
      worktrees::canonical_live_dirs(s_.live_cwds ? s_.live_cwds() : std::vector<std::string>());
  std::optional<daemon::gc_service::KeepPins> keep;
  if (s_.keep_file) keep = daemon::gc_service::load_gc_keep(*s_.keep_file);
  for (const auto& c : candidates_) {
    if (!all && std::any_of(tracked.begin(), tracked.end(),
                            [&](const ListRow& t) { return t.path == c.row.path; }))
      continue;
    ListRow row;
    row.kind = "repo-worktree";
    row.path = c.row.path;
    if (!c.row.repo.empty()) row.repo_root = c.row.repo;
    row.branch = c.row.branch;
    row.created_unix = static_cast<std::int64_t>(c.row.modified_unix);
    // The rows share the time at which the report was stored.
    row.evaluated_unix = candidates_unix_;
    row.live_locked = worktrees::path_in_live_session(c.row.path, live);
    // The order decides which reason is shown: a process inside comes before a user's pin, and
    // both override the probe's status.
    if (row.live_locked) {
      row.state = "pinned";
      row.reason = "process inside";
    } else if (keep && daemon::gc_service::is_path_kept(*keep, c.row.path)) {
      row.state = "pinned";
      row.reason = std::string(kKeptReason);
    } else {
      row.state = std::string(worktrees::class_name(c.row.status));
      row.reason = c.row.reason;
    }
    row.reclaimable = row.state == "reclaimable";
    out.push_back(std::move(row));
  }
  return out;
}

// Filters the entries and sends the rest to the pool. `skipped` starts with what the caller has
// already left out and grows with each entry refused here. A dry run stops after the filter and
// returns the counts.
GcReply RegistryWorker::purge_entries(std::vector<TrackedEntry> entries, bool dry_run,
                                      std::uint64_t skipped) {
  // The checkouts go only on a reclaimable verdict of the probe; the purge worker judges each
  // again just before it removes anything (processes and containers inside, hidden work).
  auto context = list_context();
  std::vector<TrackedEntry> chosen;
  for (auto& e : entries) {
    bool removable = true;
    if (e.kind == "worktree" && context.locked_worktrees.count(e.path))
      removable = false;
    else if (positively_missing(e.path) ||
             worktrees::path_in_live_session(e.path, context.live_dirs))
      removable = false;
    else if (context.is_kept(e.path))
      removable = false;
    else if (is_source_kind(e.kind)) {
      // A checkout without a verdict, for example before the first probe has finished, is skipped
      // just like one judged not reclaimable.
      auto it = verdicts_.find(e.path);
      removable = it != verdicts_.end() && it->second.cls == worktrees::VerdictClass::reclaimable;
    }
    if (removable)
      chosen.push_back(std::move(e));
    else
      ++skipped;
  }
  if (dry_run) return reply::PurgeOk{chosen.size(), skipped};
  std::uint64_t dispatched = 0;
  for (auto& e : chosen) {
    // Entries already dispatched are not recalled. The second number is the position of the
    // refused entry: a refusal at the start reads "0 of 1 entry", one after two dispatches "2 of 3
    // entries".
    if (!pool_ || !pool_->dispatch(e))
      return reply::Error{fmt::format("gc purge pool stopped after dispatching {} of {} entr{}",
                                      dispatched, dispatched + 1, dispatched == 0 ? "y" : "ies")};
    ++dispatched;
  }
  // The deletions are only under way at this point; their results arrive later in on_outcome().
  return reply::PurgeStarted{dispatched, skipped};
}

// Collects in one place what a listing or a purge needs for its decision, so that both judge by
// the same locks, live directories, verdicts and pins.
worktrees::GcListContext RegistryWorker::list_context() {
  worktrees::GcListContext c;
  c.locked_worktrees = pid_locked_worktrees();
  c.live_dirs =
      worktrees::canonical_live_dirs(s_.live_cwds ? s_.live_cwds() : std::vector<std::string>());
  c.source_verdicts = verdicts_;
  c.pin_reasons = spared_;
  for (const auto& cand : candidates_) c.reclaim_rows.emplace(cand.row.path, cand.row);
  // The report time is set only when there are candidates for it to describe.
  if (!candidates_.empty()) c.reclaim_rows_unix = candidates_unix_;
  // Loaded once per decision, so a pin takes effect at the next one.
  std::optional<daemon::gc_service::KeepPins> keep;
  if (s_.keep_file) keep = daemon::gc_service::load_gc_keep(*s_.keep_file);
  // The closure owns the pins, so the context stays usable after this method returns. Without a
  // keep file no path counts as kept.
  c.is_kept = [keep = std::move(keep)](std::string_view p) {
    return keep && daemon::gc_service::is_path_kept(*keep, fs::path(p));
  };
  return c;
}

// Joins each registry entry with its verdict by position, so tracked_list_rows has to return one
// verdict per reference in the same order.
std::vector<ListRow> RegistryWorker::list_rows(const std::vector<TrackedEntry>& entries,
                                               const worktrees::GcListContext& context) {
  std::vector<worktrees::RegistryRowRef> refs;
  refs.reserve(entries.size());
  for (const auto& e : entries) refs.push_back({e.kind, e.path});
  auto verdicts = worktrees::tracked_list_rows(refs, context);
  std::vector<ListRow> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto& v = verdicts[i];
    out.push_back(ListRow{e.id, e.kind, e.path, e.repo_root, e.branch, e.agent_id, e.created_unix,
                          v.live_locked, std::move(v.state), std::move(v.reason), v.reclaimable,
                          v.evaluated_unix});
  }
  return out;
}

bool RegistryWorker::start_verdict_probe() {
  return run_with_database(
      [this](Database& db) { verdict_probe_from(db, "gc tick: extern-repo list failed: "); });
}

bool RegistryWorker::verdict_probe_running() {
  return verdict_probe_running_.load();
}

// `failure_prefix` lets the note tell a failure at startup from one in a later tick. Only the
// kinds that hold a checkout go on to the probe.
void RegistryWorker::verdict_probe_from(Database& db, std::string_view failure_prefix) {
  auto entries = list_tracked_entries(db, std::nullopt);
  if (!entries) {
    s_.note(std::string(failure_prefix) + entries.error().message());
    return;
  }
  std::erase_if(*entries, [](const TrackedEntry& e) { return !is_source_kind(e.kind); });
  spawn_verdict_probe(std::move(*entries));
}

void RegistryWorker::spawn_verdict_probe(std::vector<TrackedEntry> rows) {
  if (rows.empty()) {
    // With no checkouts left, the old verdicts are cleared directly. If a probe is running, its
    // result will replace them anyway.
    if (!verdict_probe_running_) store_repo_verdicts({});
    return;
  }
  // exchange() tests and claims the flag in one step. A request made during a running probe is
  // dropped, not queued.
  if (verdict_probe_running_.exchange(true)) return;
  const auto max_age = std::chrono::seconds(worktrees::extern_repo_max_age_secs());
  std::vector<std::pair<std::string, std::string>> copy;
  copy.reserve(rows.size());
  for (auto& r : rows) copy.emplace_back(std::move(r.kind), std::move(r.path));
  try {
    // Detached: git can take long on a big checkout and the daemon must not wait for it at
    // exit; the thread reaches the worker only through the link, which the worker clears.
    std::thread([link = link_, this, rows = std::move(copy), max_age, begin_job = s_.begin_job] {
      common::set_thread_name("dorv-gc-extern-probe");
      // Held until the verdicts are sent: the daemon does not stop for idleness meanwhile.
      const auto job = begin_job ? begin_job() : nullptr;
      std::vector<worktrees::RegistryRowRef> refs;
      for (const auto& [kind, path] : rows) refs.push_back({kind, path});
      auto verdicts = worktrees::verdict_rows(refs, max_age);
      std::vector<std::pair<std::string, worktrees::Verdict>> list;
      // Verdict i belongs to row i.
      for (std::size_t i = 0; i < rows.size(); ++i) list.emplace_back(rows[i].second, verdicts[i]);
      (void)link->post([this, list = std::move(list)](Database&) mutable {
        store_repo_verdicts(std::move(list));
      });
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread no verdicts will arrive to reset the flag, so it is reset here.
    verdict_probe_running_ = false;
  }
}

// Replaces the whole set, so a path missing from `list` loses its verdict and purge_entries() will
// not remove it as a checkout. If a path occurs twice, the later verdict wins.
void RegistryWorker::store_repo_verdicts(
    std::vector<std::pair<std::string, worktrees::Verdict>> list) {
  verdict_probe_running_ = false;
  verdicts_.clear();
  const auto now = std::max<std::int64_t>(0, s_.now_unix());
  for (auto& [path, v] : list)
    verdicts_.insert_or_assign(std::move(path),
                               worktrees::SourceVerdict{std::string(v.reason), v.cls, now});
}

// Purges entries picked by auto_purge_candidate and waits for the reply, which says how many
// deletions were dispatched. As with call(), it must not run on the worker thread, and a timeout
// does not stop a purge already queued.
GcReply RegistryWorker::purge_low_space(std::vector<std::string> low_roots, std::int64_t cutoff,
                                        std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<GcReply> reply;
  };
  auto slot = std::make_shared<Slot>();
  bool sent =
      run_with_database([this, slot, low_roots = std::move(low_roots), cutoff](Database& db) {
        // The inner lambda turns each early return into a reply, so the waiting caller is answered
        // on failure too.
        GcReply r = [&]() -> GcReply {
          auto entries = list_tracked_entries(db, std::nullopt);
          if (!entries) return reply::Error{entries.error().message()};
          auto ledger = list_created_entries(db);
          if (!ledger) return reply::Error{ledger.error().message()};
          // Oldest first, so these are dispatched to the pool first; entries of equal age keep
          // their order.
          std::stable_sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
            return a.created_unix < b.created_unix;
          });
          std::vector<TrackedEntry> chosen;
          for (auto& e : *entries)
            if (auto_purge_candidate(e, low_roots, cutoff, *ledger)) chosen.push_back(std::move(e));
          return purge_entries(std::move(chosen), false, 0);
        }();
        std::lock_guard lock(slot->mu);
        slot->reply = std::move(r);
        slot->cv.notify_all();
      });
  if (!sent) return reply::Error{"gc registry worker stopped"};
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->reply.has_value(); }))
    return reply::Error{"gc registry worker timed out"};
  return std::move(*slot->reply);
}

// Runs one request on the worker thread and returns its reply. Purge only dispatches its
// deletions, whereas DeleteById removes the entry right here and holds up the queue until it is
// done.
GcReply RegistryWorker::handle(Database& db, const GcOp& request) {
  auto fail = [](const RegistryError& e) -> GcReply { return reply::Error{e.message()}; };
  return std::visit(
      [&](const auto& op) -> GcReply {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, op::Watch>) {
          watch(op);
          return reply::WatchOk{};
        } else if constexpr (std::is_same_v<T, op::List>) {
          std::vector<ListRow> rows;
          // This kind exists only in the probe's report, so the database is not asked; `rows` is
          // still empty, and `all` lists each candidate.
          if (op.kind && *op.kind == "repo-worktree")
            return reply::ListOk{candidate_rows(rows, true)};
          auto entries = list_tracked_entries(db, op.kind);
          if (!entries) return fail(entries.error());
          rows = list_rows(*entries, list_context());
          // Only a listing without a kind filter is completed with the probe's worktrees that the
          // registry does not track.
          if (!op.kind) {
            auto extra = candidate_rows(rows, false);
            rows.insert(rows.end(), std::make_move_iterator(extra.begin()),
                        std::make_move_iterator(extra.end()));
          }
          return reply::ListOk{std::move(rows)};
        } else if constexpr (std::is_same_v<T, op::Purge>) {
          if (op.kind && !is_known_kind(*op.kind)) return unknown_kind(*op.kind);
          std::optional<std::uint64_t> age;
          if (op.duration) {
            auto d = daemon::gc_service::parse_age_duration(*op.duration);
            if (!d) return reply::Error{"invalid duration: " + d.error().message()};
            age = *d;
          }
          auto entries = list_tracked_entries(db, op.kind);
          if (!entries) return fail(entries.error());
          auto now = s_.now_unix();
          std::vector<TrackedEntry> aged;
          for (auto& e : *entries) {
            // Rows of a kind this program does not know are left alone, even by a purge without a
            // filter.
            if (!is_known_kind(e.kind)) continue;
            // The sign is tested before the cast, because a negative age would become a huge
            // unsigned one. With now 10000 and an age of 3600, an entry created at 6400 is taken,
            // while one at 6401 or in the future stays.
            if (age && (now - e.created_unix < 0 ||
                        static_cast<std::uint64_t>(now - e.created_unix) < *age))
              continue;
            aged.push_back(std::move(e));
          }
          return purge_entries(std::move(aged), op.dry_run, 0);
        } else if constexpr (std::is_same_v<T, op::Reconcile>) {
          auto added = register_repo_watches(db, op.repo_root, s_.now_unix());
          if (!added) return fail(added.error());
          return reply::ReconcileOk{*added};
        } else if constexpr (std::is_same_v<T, op::Insert>) {
          if (!is_known_kind(op.kind)) return unknown_kind(op.kind);
          // A relative path would mean something else in each working directory, and the stored
          // path is later used for deletion.
          if (op.path.empty() || !fs::path(op.path).is_absolute())
            return reply::Error{fmt::format("gc insert needs an absolute path, got {}",
                                            strict_json::quoted(op.path))};
          auto ok = insert_tracked_entry(db, op.kind, op.path, op.repo_root, op.branch, op.agent_id,
                                         op.created_unix.value_or(s_.now_unix()));
          if (!ok) return fail(ok.error());
          return reply::InsertOk{*ok};
        } else if constexpr (std::is_same_v<T, op::RecordRepoVisit>) {
          auto ok =
              record_repo_visit(db, op.repo_root, op.cwd, op.now_unix.value_or(s_.now_unix()));
          if (!ok) return fail(ok.error());
          return reply::RepoVisitOk{};
        } else if constexpr (std::is_same_v<T, op::ListRepoVisits>) {
          auto rows = list_repo_visits(db);
          if (!rows) return fail(rows.error());
          return reply::RepoVisitsOk{std::move(*rows)};
        } else if constexpr (std::is_same_v<T, op::DeleteById>) {
          auto entries = list_tracked_entries(db, std::nullopt);
          if (!entries) return fail(entries.error());
          auto it = std::find_if(entries->begin(), entries->end(),
                                 [&](const auto& e) { return e.id == op.id; });
          // An unknown id is no error: nothing removed, nothing skipped.
          if (it == entries->end()) return reply::PurgeOk{0, 0};
          // Judged by the same rules as the listing. A process inside or a user's pin refuses the
          // deletion and is reported as one skipped; other pin reasons do not stop an explicit
          // request by id.
          auto row = list_rows({*it}, list_context()).front();
          if (row.live_locked || row.reason == kKeptReason) return reply::PurgeOk{0, 1};
          auto done = purge::delete_tracked_entry_audited(*it, purge::kDeleteByIdReason, s_.roots);
          if (!done) return reply::Error{done.error().message()};
          // Once the entry is deleted, an old reason for sparing it must not show up if the path
          // is registered again.
          spared_.erase(it->path);
          if (auto d = delete_tracked_entry(db, it->id); !d) return fail(d.error());
          return reply::PurgeOk{1, 0};
        } else if constexpr (std::is_same_v<T, op::InsertCreated>) {
          auto ok = insert_created_entry(db, op.entry);
          if (!ok) return fail(ok.error());
          return reply::CreatedInsertOk{*ok};
        } else {
          // Takes whatever operation is left, so a new one needs its own branch above; it would
          // compile here only if it also had `session_id` and `path`.
          auto rows = query_created_entries(db, op.session_id, op.path);
          if (!rows) return fail(rows.error());
          return reply::CreatedRowsOk{std::move(*rows)};
        }
      },
      request);
}

}  // namespace dorv::gc::registry
