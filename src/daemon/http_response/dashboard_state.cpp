/*
 * Gathers session rows from four sources into one list, adds the GC registry's lists, recent
 * Ctrl+C events and the process tree, and joins them into one ordered JSON object. The small row
 * builders map each source's record onto the same row type, so sorting, counting and writing need
 * no knowledge of where a row came from. Order matters in the build: registry entries are compared
 * with the rows gathered before them, and the counters are taken once the list is complete. A GC
 * request is answered through a callback, and the caller blocks on a shared slot until the reply
 * or the time limit comes.
 */
#include "daemon/http_response/dashboard_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/read_file.hpp"
#include "common/version.hpp"
#include "core/launch_plan/read.hpp"
#include "core/process_scan/scan.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/state_files/state_files.hpp"
#include "entry/ctrlc_forensics.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::http_response {

namespace fs = std::filesystem;

namespace {

// Subtraction that stops at zero: 5 minus 9 gives 0, where plain unsigned arithmetic would wrap to
// a huge duration.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Entries of `dir` whose extension is exactly ".json", in listing order.
std::vector<fs::path> json_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error code overloads keep a missing folder from throwing: the result is then empty, and an
  // error midway keeps the paths found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") out.push_back(it->path());
  return out;
}

// Rows without a creation time go last, and rows that tie keep their order: times 5, none, 9
// become 9, 5, none. Two undated rows compare as equal, which the sort needs for a consistent
// ordering.
void sort_newest_first(std::vector<DashboardSessionRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.created_at && b.created_at) return *a.created_at > *b.created_at;
    return a.created_at.has_value() && !b.created_at.has_value();
  });
}

DashboardSessionRow daemon_row(const wire::SessionSnapshot& s) {
  DashboardSessionRow r;
  r.id = s.id;
  r.kind = s.kind == wire::SessionKind::Subprocess ? "subprocess" : "pty";
  r.source = "daemon";
  r.backend = s.backend;
  r.launch_mode = s.launch_mode;
  r.name = s.name;
  r.cwd = s.cwd;
  r.repo_root = s.repo_root;
  r.command = s.command;
  r.created_at = s.created_at;
  r.exited_at = s.exited_at;
  // A duration needs both times; an exit stamped before the creation counts as 0.
  if (s.created_at && s.exited_at) r.duration_ms = minus(*s.exited_at, *s.created_at);
  r.detachable = s.detachable;
  r.background = s.background;
  r.attachable = s.attachable;
  r.repeat_interval_secs = s.repeat_interval_secs;
  r.repeat_next_run_at = s.repeat_next_run_at;
  r.repeat_running = s.repeat_running;
  r.exit_code = s.exit_code;
  r.worker_port = s.worker_port;
  r.ctrl_c = s.ctrl_c;
  // A pid alone does not prove that the worker still runs, since the system reuses pids. The start
  // second must match the recorded one as well; a recorded start of 0 accepts whatever process has
  // the pid. A row with an exit code stays not live without a look at the process table.
  if (!s.exit_code) {
    auto start = process_scan::process_start_secs(s.worker_pid);
    r.live =
        s.worker_pid != 0 && start && (s.worker_pid_start == 0 || *start == s.worker_pid_start);
  }
  return r;
}

DashboardSessionRow launch_row(const launch_plan::LaunchRecord& l) {
  DashboardSessionRow r;
  // The prefix keeps a launch apart from a session with the same id, which matters because
  // `session_cwd_map` is keyed by row id.
  r.id = "launch-" + l.id;
  r.kind = l.source;
  r.source = l.source;
  r.backend = l.backend;
  r.name = l.backend;
  r.launch_mode = l.launch_mode;
  r.cwd = l.cwd;
  r.repo_root = l.repo_root;
  r.command = l.command;
  r.dorv_argv = l.dorv_argv;
  r.failure_reason = l.failure_reason;
  r.exit_code = l.exit_code;
  r.dorv_pid = l.dorv_pid;
  r.created_at = l.launched_at_ms;
  r.exited_at = l.exited_at_ms;
  // The launch time is not optional in this record, so the exit time alone decides whether there
  // is a duration.
  if (l.exited_at_ms) r.duration_ms = minus(*l.exited_at_ms, l.launched_at_ms);
  r.soul = l.soul;
  r.live = !l.exit_code && l.dorv_pid != 0 && process_scan::process_start_secs(l.dorv_pid);
  return r;
}

DashboardSessionRow api_row(const ApiSessionSummary& a) {
  DashboardSessionRow r;
  r.id = a.id;
  r.kind = "api";
  r.source = "api";
  r.backend = a.harness;
  r.launch_mode = "subprocess";
  r.name = a.name;
  r.cwd = a.cwd;
  r.created_at = a.created_at_ms;
  // The last error is shown even while the session is active, so a failure reason on an API row
  // does not mean that it has ended.
  r.failure_reason = a.last_error;
  r.live = a.active;
  return r;
}

std::string reply_debug(const wire::GcReply& reply) {
  return "GcReply " + reply.value().dump();
}

// Sends one operation without arguments and sorts the reply by its op word: `ok_word` yields the
// rows, "error" yields a failure with the worker's message, and any other word fails with the
// whole reply in the text.
common::Result<Json> gc_rows(const GcRegistrySender& gc, std::string_view op,
                             std::string_view ok_word) {
  wire::GcOp request;
  request.value() = Json{{"gc_op", std::string(op)}};
  auto reply = call_gc_registry(gc, request);
  if (!reply) return common::fail(reply.error().message());
  const std::string word = reply->op();
  if (word == ok_word) {
    auto rows = reply->value().find("rows");
    // A good reply whose rows are missing or not an array counts as an empty list, so callers can
    // take the size and iterate without checking.
    return rows != reply->value().end() && rows->is_array() ? *rows : Json::array();
  }
  if (word == "error")
    return common::fail("gc." + std::string(op) +
                        " failed: " + reply->value().value("message", std::string()));
  return common::fail("gc." + std::string(op) + " unexpected reply: " + reply_debug(*reply));
}

}  // namespace

// Turns the callback channel into a blocking call. The slot's mutex is not held while `sender`
// runs, so the callback may run at once on this thread or later on another.
common::Result<wire::GcReply> call_gc_registry(const GcRegistrySender& sender, wire::GcOp op,
                                               std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<wire::GcReply> reply;
  };
  // Shared with the callback, because after a timeout this function returns while the callback may
  // still be pending; a late reply then writes into a slot that still exists.
  auto slot = std::make_shared<Slot>();
  const bool sent = sender(std::move(op), [slot](wire::GcReply reply) {
    std::lock_guard lock(slot->mu);
    slot->reply = std::move(reply);
    slot->cv.notify_all();
  });
  if (!sent) return common::fail("gc registry worker stopped");
  std::unique_lock lock(slot->mu);
  // The predicate covers a reply that arrived before the wait began, whose notification nobody
  // heard, and wakeups without a reply.
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->reply.has_value(); }))
    return common::fail("gc registry worker timed out");
  return std::move(*slot->reply);
}

std::vector<launch_plan::LaunchRecord> load_recent_launch_records(const fs::path& state) {
  std::vector<launch_plan::LaunchRecord> out;
  for (const auto& file : json_files(state / "launches")) {
    auto text = common::read_file(file, 4 << 20);
    if (!text) continue;
    auto rec = launch_plan::launch_record_from_slice(*text);
    if (rec) out.push_back(std::move(*rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.launched_at_ms > b.launched_at_ms;
  });
  // The cut comes after the sort, since listing order says nothing about launch time. Every file
  // is therefore read, even when far more than 200 exist.
  if (out.size() > 200) out.resize(200);
  return out;
}

std::map<std::string, std::string> session_cwd_map(const std::vector<DashboardSessionRow>& rows) {
  std::map<std::string, std::string> out;
  // Rows without a folder leave no entry. If an id occurs twice, the later row wins.
  for (const auto& r : rows)
    if (r.cwd) out[r.id] = *r.cwd;
  return out;
}

common::Result<wire::ProcTreeSnapshot> fetch_own_proc_snapshot(const fs::path& state) {
  namespace rs = wire::response;
  // Asks for the last minute, in milliseconds; a clock reading below 60000 gives 0.
  const std::uint64_t since = minus(common::unix_ms_now(), 60000);
  auto reply = daemon_client::send_direct_tcp_request(state, wire::request::ProcSnapshot{since},
                                                      client::Millis(300));
  if (!reply) return common::fail(reply.error().message());
  if (auto* s = std::get_if<rs::ProcSnapshot>(&*reply)) return s->snapshot;
  if (auto* e = std::get_if<rs::Error>(&*reply)) return common::fail(e->message);
  return common::fail("unexpected daemon response: " + wire::describe_response(*reply));
}

common::Result<Json> build_dashboard_state(const DashboardStateInputs& in) {
  // Read once, so that `now_unix` and `uptime_secs` in the document agree with each other.
  const std::int64_t now = common::unix_seconds_now();

  std::vector<DashboardSessionRow> rows;
  for (const auto& file : json_files(in.state / "sessions")) {
    auto snap = state_files::read_session_snapshot_file(file);
    if (snap) rows.push_back(daemon_row(*snap));
  }
  sort_newest_first(rows);
  if (in.api_sessions)
    for (const auto& a : in.api_sessions()) rows.push_back(api_row(a));
  for (const auto& l : load_recent_launch_records(in.state)) rows.push_back(launch_row(l));
  for (const auto& reg : in.registry) {
    // Only launch rows and the direct rows added here carry a `dorv_pid`, so these are what can
    // hide a registry entry. The row must also be live: an ended launch with the same pid does not
    // hide a running process. A pid listed twice in the registry yields one row, as the first
    // becomes live here.
    const bool shown = std::any_of(rows.begin(), rows.end(),
                                   [&](const auto& r) { return r.live && r.dorv_pid == reg.pid; });
    if (shown) continue;
    DashboardSessionRow r;
    r.id = "direct-" + std::to_string(reg.pid);
    r.kind = "direct";
    r.source = "registry";
    r.backend = reg.backend;
    r.name = reg.backend;
    r.launch_mode = reg.launch_mode;
    r.cwd = reg.cwd;
    r.dorv_pid = reg.pid;
    // The registry counts in seconds and launch rows in milliseconds, so 1700000000 becomes
    // 1700000000000 to sort alongside them. A negative start is raised to 0 before the cast to
    // unsigned.
    r.created_at = static_cast<std::uint64_t>(std::max<std::int64_t>(reg.start_secs, 0)) * 1000;
    r.live = true;
    rows.push_back(std::move(r));
  }
  sort_newest_first(rows);

  Json gc = Json::array(), repos = Json::array();
  if (in.gc) {
    // Each call may wait for the default 30 seconds, so a stalled worker can hold the request for
    // about a minute. Without a sender both lists stay empty and nothing fails.
    gc = DORV_TRY(gc_rows(*in.gc, "list", "list_ok"));
    repos = DORV_TRY(gc_rows(*in.gc, "list_repo_visits", "repo_visits_ok"));
  }

  DashboardStats stats;
  stats.session_count = rows.size();
  stats.live_session_count = static_cast<std::uint64_t>(
      std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.live; }));
  stats.gc_count = gc.size();
  // A row without a text kind is counted in `gc_count` but not here, so the kinds can add up to
  // less: three rows, one without a kind, give 3 and a sum of 2.
  for (const auto& row : gc)
    if (row.is_object() && row.contains("kind") && row["kind"].is_string())
      ++stats.gc_by_kind[row["kind"].get<std::string>()];
  stats.repo_count = repos.size();

  Json ctrl_c = Json::array();
  for (const auto& e : ctrlc_forensics::load_recent_events(in.state, 20))
    ctrl_c.push_back(Json::parse(ctrlc_forensics::to_json(e)));

  Json tree = nullptr;
  if (in.proc_snapshot) {
    if (auto snap = in.proc_snapshot()) {
      strict_json::Writer w;
      w.value(*snap);
      // Parsed with exceptions off: text that does not parse comes back as discarded and is turned
      // into null, so a bad tree does not cost the rest of the document.
      tree = Json::parse(w.str(), nullptr, false);
      if (tree.is_discarded()) tree = nullptr;
    }
  }
  if (tree.is_object() && tree.contains("rows") && tree["rows"].is_array()) {
    auto cwds = session_cwd_map(rows);
    for (auto& row : tree["rows"]) {
      if (!row.is_object()) continue;
      // Each object row gets a folder, with "-" when it has no session id, or an id that no listed
      // row with a folder matches.
      std::string cwd = "-";
      auto sid = row.find("session_id");
      if (sid != row.end() && sid->is_string()) {
        auto hit = cwds.find(sid->get<std::string>());
        if (hit != cwds.end()) cwd = hit->second;
      }
      row["cwd"] = cwd;
    }
  }

  DashboardDaemonView daemon;
  daemon.pid = static_cast<std::uint32_t>(::getpid());
  daemon.ipc_port = in.ipc_port;
  if (auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(in.state)))
    daemon.dashboard_port = info->dashboard_port;
  daemon.started_at_unix = in.started_at_unix;
  daemon.now_unix = now;
  // A clock set back to before the start gives 0 instead of a wrapped value.
  daemon.uptime_secs =
      now > in.started_at_unix ? static_cast<std::uint64_t>(now - in.started_at_unix) : 0;
  daemon.version = std::string(common::kVersion);

  Json sessions = Json::array();
  for (const auto& r : rows) sessions.push_back(write_session_row_view(r));

  // The lists are moved in here, which is why the counters had to be taken from them earlier.
  Json doc{{"daemon", write_daemon_status_view(daemon)},
           {"sessions", std::move(sessions)},
           {"gc", std::move(gc)},
           {"repos", std::move(repos)},
           {"ctrl_c_events", std::move(ctrl_c)},
           {"stats", write_stats_view(stats)},
           {"process_tree", std::move(tree)},
           {"board_repos", in.board_repos ? in.board_repos() : Json::array()}};
  // The key is left out when there is nothing to show, unlike `process_tree`, which is then null.
  if (in.souls)
    if (auto souls = in.souls()) doc["souls"] = std::move(*souls);
  return doc;
}

}  // namespace dorv::daemon::http_response
