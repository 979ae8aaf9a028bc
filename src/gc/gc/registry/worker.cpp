#include "gc/gc/registry/worker.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "entry/main/checkout.hpp"
#include "gc/daemon/gc_service/age_duration.hpp"
#include "gc/daemon/gc_service/keep_file.hpp"
#include "guards/worktrees/porcelain.hpp"

namespace dorv::gc::registry {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kKeptReason = "pinned: kept by user (dorv gc keep)";
constexpr std::string_view kVerificationPending = "pinned: source verification pending";

bool path_exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

std::optional<fs::path> canonical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool within(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi)
    if (pi == p.end() || *pi != *bi) return false;
  return true;
}

std::string known_kinds_text() {
  std::string out;
  for (auto k : kKnownKinds) out += (out.empty() ? "" : ", ") + std::string(k);
  return out;
}

reply::Error unknown_kind(std::string_view kind) {
  return {fmt::format("unknown gc kind `{}`; known kinds: {}", kind, known_kinds_text())};
}

std::int64_t system_now() {
  auto t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

// The linked worktrees of a repository (the main checkout left out), with their branches.
common::Result<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string>
linked_worktrees(const std::string& repo_root) {
  auto out = main::run_git(repo_root, {"worktree", "list", "--porcelain"});
  if (!out) return std::unexpected(out.error());
  std::vector<std::pair<std::string, std::optional<std::string>>> found;
  auto entries = worktrees::parse_worktree_porcelain(*out);
  for (std::size_t i = 1; i < entries.size(); ++i)
    found.push_back({entries[i].path.string(), entries[i].branch});
  return found;
}

}  // namespace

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

Result<Database> open_registry_with_handover(const WorkerServices& s,
                                             std::chrono::milliseconds deadline,
                                             const std::function<bool()>& stopping) {
  auto db = open_default_registry();
  if (db) return db;
  if (db.error().kind == RegistryError::Kind::NoDefaultPath || !is_lock_conflict(db.error()))
    return db;
  auto pid = s.published_daemon_pid ? s.published_daemon_pid() : std::nullopt;
  if (pid && *pid != s.self_pid && s.stop_previous_daemon) {
    if (s.note) s.note("data.redb is locked; asking the previous daemon to stop");
    s.stop_previous_daemon();
  }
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

ListRow evaluate_row(const TrackedEntry& e, const std::vector<std::string>& live_cwds,
                     const std::map<std::int64_t, std::string>& spared,
                     const std::optional<fs::path>& keep_file) {
  ListRow row{e.id,           e.kind, e.path,        e.repo_root,  e.branch, e.agent_id,
              e.created_unix, false,  "reclaimable", std::nullopt, true,     std::nullopt};
  auto set = [&](std::string state, std::optional<std::string> reason) {
    row.reclaimable = state == "reclaimable";
    row.state = std::move(state);
    row.reason = std::move(reason);
  };
  if (!path_exists(e.path)) {
    set("dangling", "dangling: path missing");
    return row;
  }
  if (auto base = canonical(e.path)) {
    for (const auto& cwd : live_cwds) {
      auto c = canonical(cwd);
      if (c && within(*c, *base)) row.live_locked = true;
    }
  }
  if (row.live_locked) {
    set("pinned", "spared: live session");
    return row;
  }
  if (auto it = spared.find(e.id); it != spared.end()) {
    set("pinned", it->second);
  } else if (e.kind == "worktree" || e.kind == "sibling-clone" || e.kind == "extern-repo") {
    set("pinned", std::string(kVerificationPending));
  }
  // A pin holds for every kind: the keep file promises that nothing reclaims the path.
  if (keep_file &&
      daemon::gc_service::is_path_kept(daemon::gc_service::load_gc_keep(*keep_file), e.path))
    set("pinned", std::string(kKeptReason));
  return row;
}

RegistryWorker::RegistryWorker(WorkerServices services) : s_(std::move(services)) {
  if (!s_.note)
    s_.note = [](std::string_view t) { common::log::write(common::log::Level::plain, t); };
  if (!s_.now_unix) s_.now_unix = system_now;
  thread_ = std::jthread([this](std::stop_token st) {
    common::set_thread_name("dorv-gc-registry-worker");
    main_loop(st);
  });
}

RegistryWorker::~RegistryWorker() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  pool_.reset();
}

bool RegistryWorker::submit(GcOp op, std::function<void(GcReply)> reply) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(Request{std::move(op), std::move(reply)});
  }
  cv_.notify_all();
  return true;
}

bool RegistryWorker::run_with_database(std::function<void(Database&)> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(DatabaseTask(std::move(task)));
  }
  cv_.notify_all();
  return true;
}

GcReply RegistryWorker::call(GcOp op, std::chrono::milliseconds limit) {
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
      db = first ? open_registry_with_handover(s_, s_.handover_deadline, stopping)
                 : open_default_registry();
      first = false;
      if (db) break;
      auto message =
          fmt::format("gc registry unavailable ({}); the daemon is retrying", db.error().message());
      auto until = Clock::now() + s_.retry_interval;
      while (Clock::now() < until) {
        auto item = take(until);
        if (!item) break;
        if (auto* r = std::get_if<Request>(&*item)) r->reply(reply::Error{message});
      }
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
      }
    }
    s_.note("note: gc registry opened after retry");
  }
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

void RegistryWorker::on_outcome(Database& db, purge::EntryDeleteOutcome o) {
  if (o.spared) {
    spared_[o.id] = *o.spared;
    return;
  }
  if (!o.deleted) {
    s_.note(fmt::format("warning: gc purge of {} failed: {}", o.path, o.deleted.error()));
    return;
  }
  spared_.erase(o.id);
  if (auto d = delete_tracked_entry(db, o.id); !d)
    s_.note(fmt::format("warning: gc registry row {} stays: {}", o.id, d.error().message()));
}

GcReply RegistryWorker::handle(Database& db, const GcOp& request) {
  auto fail = [](const RegistryError& e) -> GcReply { return reply::Error{e.message()}; };
  auto live = [&] { return s_.live_cwds ? s_.live_cwds() : std::vector<std::string>(); };
  return std::visit(
      [&](const auto& op) -> GcReply {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, op::Watch>) {
          return reply::Error{"the gc watch service is not available in this build"};
        } else if constexpr (std::is_same_v<T, op::List>) {
          std::vector<ListRow> rows;
          if (op.kind && *op.kind == "repo-worktree") return reply::ListOk{};
          auto entries = list_tracked_entries(db, op.kind);
          if (!entries) return fail(entries.error());
          auto cwds = live();
          for (const auto& e : *entries)
            rows.push_back(evaluate_row(e, cwds, spared_, s_.keep_file));
          return reply::ListOk{std::move(rows)};
        } else if constexpr (std::is_same_v<T, op::Purge>) {
          if (op.kind && !is_known_kind(*op.kind)) return unknown_kind(*op.kind);
          std::optional<std::uint64_t> age;
          if (op.duration) {
            auto d = daemon::gc_service::parse_age_duration(*op.duration);
            if (!d) return reply::Error{"invalid duration: " + d.error()};
            age = *d;
          }
          auto entries = list_tracked_entries(db, op.kind);
          if (!entries) return fail(entries.error());
          auto now = s_.now_unix();
          auto cwds = live();
          std::vector<TrackedEntry> chosen;
          std::uint64_t skipped = 0;
          for (const auto& e : *entries) {
            if (!is_known_kind(e.kind)) continue;
            if (age && (now - e.created_unix < 0 ||
                        static_cast<std::uint64_t>(now - e.created_unix) < *age))
              continue;
            auto row = evaluate_row(e, cwds, {}, s_.keep_file);
            // Source trees are verified by the purge worker itself (checkout state, processes
            // and containers inside, hidden work) just before it would remove them.
            bool verify = row.state == "pinned" && !row.live_locked &&
                          row.reason == std::optional<std::string>(kVerificationPending);
            // A dry run answers what the purge would do, so it verifies here.
            if (verify && op.dry_run) verify = !purge::preview_spare_reason(e, s_.roots);
            if (row.reclaimable || verify)
              chosen.push_back(e);
            else
              ++skipped;
          }
          if (op.dry_run) return reply::PurgeOk{chosen.size(), skipped};
          std::uint64_t dispatched = 0;
          for (auto& e : chosen) {
            if (!pool_ || !pool_->dispatch(e))
              return reply::Error{
                  fmt::format("gc purge pool stopped after dispatching {} of {} removals",
                              dispatched, chosen.size())};
            ++dispatched;
          }
          return reply::PurgeStarted{dispatched, skipped};
        } else if constexpr (std::is_same_v<T, op::Reconcile>) {
          auto found = linked_worktrees(op.repo_root);
          if (!found) return reply::Error{found.error()};
          std::uint64_t inserted = 0;
          for (const auto& [path, branch] : *found) {
            auto ok = insert_tracked_entry(db, "worktree", path, op.repo_root, branch, std::nullopt,
                                           s_.now_unix());
            if (!ok) return fail(ok.error());
            if (*ok) ++inserted;
          }
          return reply::ReconcileOk{inserted};
        } else if constexpr (std::is_same_v<T, op::Insert>) {
          if (!is_known_kind(op.kind)) return unknown_kind(op.kind);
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
          if (it == entries->end()) return reply::PurgeOk{0, 0};
          auto row = evaluate_row(*it, live(), {}, s_.keep_file);
          if (row.live_locked || row.reason == kKeptReason) return reply::PurgeOk{0, 1};
          auto done = purge::delete_tracked_entry_audited(*it, purge::kDeleteByIdReason, s_.roots);
          if (!done) return reply::Error{done.error()};
          spared_.erase(it->id);
          if (auto d = delete_tracked_entry(db, it->id); !d) return fail(d.error());
          return reply::PurgeOk{1, 0};
        } else if constexpr (std::is_same_v<T, op::InsertCreated>) {
          auto ok = insert_created_entry(db, op.entry);
          if (!ok) return fail(ok.error());
          return reply::CreatedInsertOk{*ok};
        } else {
          auto rows = query_created_entries(db, op.session_id, op.path);
          if (!rows) return fail(rows.error());
          return reply::CreatedRowsOk{std::move(*rows)};
        }
      },
      request);
}

}  // namespace dorv::gc::registry
