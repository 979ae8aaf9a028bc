/*
 * Implements the list, show, kill and logs commands, whose return values are process exit codes.
 * Listing joins three sources (session snapshots, API session records and a process scan) into a
 * census of stale sessions and orphaned children, then prints tables or JSON. Killing goes through
 * the daemon, choosing the API or the plain route by whether a record file exists for the id. Log
 * viewing prints a tail and can then poll the file from a byte offset until the session has an
 * exit code or the interrupt flag is set. That offset is handed from each read to the next, so
 * output continues where the last read stopped.
 */
#include "daemon/commands/commands.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "daemon/api_sessions/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/process_scan/scan.hpp"
#include "core/claim_record.hpp"
#include "daemon/checkout_claims/checkout_claims.hpp"
#include "daemon/commands/sessions.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/orphan_sweep/orphan_sweep.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/state_files/state_files.hpp"
#include "strict_json/document.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::commands {

namespace fs = std::filesystem;

// Units are cut off, not rounded: 59999 gives "59s", 60000 gives "1m", and 7500000 gives "2h5m"
// (7500 s, remainder 300 s, 5 minutes).
std::string format_duration_ms(std::uint64_t d) {
  if (d <= 59999) return std::to_string(d / 1000) + "s";
  if (d <= 3599999) return std::to_string(d / 60000) + "m";
  return std::to_string(d / 3600000) + "h" + std::to_string((d / 1000 % 3600) / 60) + "m";
}

namespace {

void table_line(const std::vector<std::pair<std::string, std::size_t>>& cols,
                const std::string& last) {
  std::string line;
  for (const auto& [v, w] : cols) {
    line += v;
    // Widths are counted in bytes and are minimums: a longer value is printed whole and pushes the
    // rest of its row to the right.
    if (v.size() < w) line.append(w - v.size(), ' ');
    line += ' ';
  }
  line += last;
  std::printf("%s\n", line.c_str());
}

bool is_api_session(const fs::path& state, const std::string& id) {
  // The id becomes part of a file name, so it must pass validation before the path is built. A
  // failed existence check counts as "not an API session".
  if (!sessions::valid_session_id(id)) return false;
  std::error_code ec;
  return fs::exists(state / "api-sessions" / (id + ".json"), ec);
}

}  // namespace

// Builds a pid-to-session map from the snapshots first, then the set of API session ids, and
// finally assigns each scanned process to an owner through them. The last loop depends on both
// being complete.
Census collect_session_inventory(const fs::path& state,
                                 const std::vector<api_sessions::SessionRecord>& api) {
  Census c;
  auto snaps = state_files::read_session_snapshots(state, false);
  auto scan = process_scan::scan_originated_processes("DORV");
  std::map<std::uint32_t, std::string> owner;
  auto live = [&](std::uint32_t pid, std::uint64_t start) {
    auto it = scan.running.find(pid);
    // A start time of 0 on either side means it is not known, and then the pid alone decides.
    // Otherwise both times must agree, so a reused pid does not pass for the recorded process.
    return it != scan.running.end() && (start == 0 || it->second == 0 || it->second == start);
  };
  for (const auto& s : snaps) {
    // Recorded before the exit check, so children left behind by a finished session can still be
    // traced to it.
    owner[s.worker_pid] = s.id;
    if (s.exit_code) continue;
    if (live(s.worker_pid, s.worker_pid_start)) continue;
    // A session whose worker is gone is still not stale while its root process runs.
    if (s.root_pid && live(*s.root_pid, s.root_pid_start)) continue;
    c.stale_sessions.push_back(s.id);
  }
  std::set<std::string, std::less<>> api_ids;
  for (const auto& r : api) {
    api_ids.insert(r.id);
    using api_sessions::SessionState;
    // A session in another state has no turn that should be running, so it cannot be stale. A busy
    // one without a current turn or a recorded root process does count as stale.
    if (r.state != SessionState::Running && r.state != SessionState::Interrupting) continue;
    // A busy API session is alive while the root process of its current turn runs as recorded.
    const api_sessions::TurnRecord* turn =
        r.current_turn_id ? r.find_turn(*r.current_turn_id) : nullptr;
    if (turn && turn->root_identity &&
        live(turn->root_identity->pid, turn->root_identity->start_time))
      continue;
    c.stale_sessions.push_back(r.id);
  }
  for (const auto& o : scan.originated) {
    if (scan.daemons.count(o.pid)) continue;
    std::optional<std::string> key;
    // A board id naming a listed API session takes precedence; the originator's pid is consulted
    // only when that fails.
    if (auto board = scan.board_ids.find(o.pid);
        board != scan.board_ids.end() && api_ids.count(board->second)) {
      key = board->second;
    } else if (auto it = owner.find(o.originator_pid); it != owner.end()) {
      // If the originator is dead but its pid is running, the number now belongs to another
      // process, and the owner map entry for it cannot be relied on.
      bool reused =
          !scan.running.empty() && !o.originator_alive && scan.running.count(o.originator_pid);
      if (!reused) key = it->second;
    }
    // An orphan without a known session is counted under its own marker, and the next line also
    // lists its pid as unregistered, so one process can appear in both places.
    if (scan.orphaned.count(o.pid)) ++c.orphans_by_session[key.value_or(o.marker)];
    if (!key) c.unregistered_children.push_back(o.pid);
  }
  // Plain and API sessions were appended in separate passes; sorting gives output that does not
  // depend on scan order.
  std::sort(c.stale_sessions.begin(), c.stale_sessions.end());
  std::sort(c.unregistered_children.begin(), c.unregistered_children.end());
  return c;
}

std::string serialize_census(const Census& c) {
  strict_json::Writer w;
  w.begin_object();
  w.field("orphans_by_session", c.orphans_by_session);
  w.field("stale_sessions", c.stale_sessions);
  w.field("unregistered_children", c.unregistered_children);
  w.end_object();
  return w.take();
}

nlohmann::ordered_json api_session_json(const api_sessions::SessionRecord& r) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["id"] = r.id;
  // A missing name or model is written as null, so every row has the same keys.
  row["name"] = r.name ? nlohmann::ordered_json(*r.name) : nullptr;
  row["state"] = std::string(api_sessions::state_value(r.state));
  row["origin"] = std::string(api_sessions::origin_value(r.origin));
  row["backend"] = std::string(api_sessions::backend_value(r.backend));
  const auto& model = r.resolved_settings.model;
  row["model"] = model ? nlohmann::ordered_json(*model) : nullptr;
  row["cwd"] = r.cwd;
  row["created_at_ms"] = r.created_at_ms;
  return row;
}

nlohmann::ordered_json api_sessions_json(const std::vector<api_sessions::SessionRecord>& records,
                                         const std::optional<std::string>& origin) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : records)
    if (!origin || api_sessions::origin_value(r.origin) == *origin)
      rows.push_back(api_session_json(r));
  return rows;
}

void print_api_session_table(const std::vector<api_sessions::SessionRecord>& records) {
  table_line({{"API SESSION", 30}, {"STATUS", 12}, {"ORIGIN", 8}}, "CWD");
  for (const auto& r : records)
    table_line({{r.id, 30},
                {std::string(api_sessions::state_value(r.state)), 12},
                {std::string(api_sessions::origin_value(r.origin)), 8}},
               r.cwd);
}

std::pair<std::vector<wire::SessionSnapshot>, std::vector<wire::SessionSnapshot>>
split_repeat_sessions(const std::vector<wire::SessionSnapshot>& live) {
  std::pair<std::vector<wire::SessionSnapshot>, std::vector<wire::SessionSnapshot>> out;
  // The presence of a repeat interval decides the group, whether or not a run is in progress.
  for (const auto& s : live) (s.repeat_interval_secs ? out.first : out.second).push_back(s);
  return out;
}

namespace {

// The listing only reads: a folder that cannot be read lists nothing and is not reported.
std::vector<api_sessions::SessionRecord> api_records_or_none(const fs::path& state) {
  auto records = api_sessions::list_session_records(api_sessions::Store{state});
  if (!records) return {};
  return std::move(*records);
}

std::vector<std::pair<checkout_claims::CheckoutKey, claim_record::CheckoutOccupant>>
checkouts_or_none(const fs::path& state) {
  std::vector<std::pair<checkout_claims::CheckoutKey, claim_record::CheckoutOccupant>> checkouts;
  // No reply from the daemon quietly means no checkouts; only a reply that cannot be parsed is
  // worth a warning.
  if (auto reply = checkout_claims::send_checkout_request(
          state, claim_record::checkout_request_line(claim_record::req::WhoAll{}))) {
    if (auto all = checkout_claims::parse_who_all_reply(*reply))
      checkouts = std::move(*all);
    else
      common::log::warning("the daemon's list of checkouts is unreadable ({}): none are shown",
                           all.error().message());
  }
  return checkouts;
}

}  // namespace

std::string session_census_json(const fs::path& state) {
  return serialize_census(collect_session_inventory(state, api_records_or_none(state)));
}

int run_list_command(const fs::path& state, bool json, const std::optional<std::string>& origin) {
  // JSON output or an origin filter restricts the listing to API sessions: live sessions and
  // checkouts are not queried on this path.
  if (json || origin) {
    std::vector<api_sessions::SessionRecord> kept;
    for (auto& r : api_records_or_none(state))
      if (!origin || api_sessions::origin_value(r.origin) == *origin) kept.push_back(std::move(r));
    if (json) {
      // The census sees only the kept records, which is enough here because only the orphan counts
      // of those rows are read from it.
      const auto census = collect_session_inventory(state, kept);
      nlohmann::ordered_json rows = nlohmann::ordered_json::array();
      for (const auto& r : kept) {
        auto row = api_session_json(r);
        auto n = census.orphans_by_session.find(r.id);
        // Sessions without orphans have no entry in the map, so absence means 0.
        row["orphaned_children"] = n == census.orphans_by_session.end() ? 0 : n->second;
        rows.push_back(std::move(row));
      }
      std::printf("%s\n", rows.dump().c_str());
    } else if (!kept.empty()) {
      print_api_session_table(kept);
    } else {
      std::printf("No API sessions.\n");
    }
    return 0;
  }
  auto live = list_live_sessions(state);
  const auto api = api_records_or_none(state);
  auto census = collect_session_inventory(state, api);
  // The sum includes orphans filed under a marker, not just those tied to a session. It is printed
  // before the empty check, so leftovers show even when no session exists.
  std::uint64_t total = 0;
  for (const auto& [k, n] : census.orphans_by_session) total += n;
  std::printf("Orphaned children: %llu\n", static_cast<unsigned long long>(total));
  const auto checkouts = checkouts_or_none(state);
  if (live.empty() && api.empty() && checkouts.empty()) {
    std::printf("No background sessions.\n");
    return 0;
  }
  const auto [repeats, plain] = split_repeat_sessions(live);
  const std::uint64_t now = common::unix_ms_now();
  if (!repeats.empty()) {
    table_line({{"TASK", 53}, {"STATUS", 10}, {"NEXT RUN", 18}}, "ID");
    for (const auto& s : repeats) {
      std::string next = "-";
      // A run time already reached prints "now"; the comparison also keeps the unsigned
      // subtraction from wrapping. A run 90000 ms ahead prints "in 1m".
      if (s.repeat_next_run_at)
        next = *s.repeat_next_run_at <= now
                   ? "now"
                   : "in " + format_duration_ms(*s.repeat_next_run_at - now);
      table_line({{s.name.value_or(s.id), 53},
                  {s.repeat_running ? "running" : "sleeping", 10},
                  {next, 18}},
                 s.id);
    }
  }
  if (!plain.empty()) {
    if (!repeats.empty()) std::printf("\n");
    table_line({{"SESSION", 30}, {"PID", 8}, {"UPTIME", 8}}, "CWD");
    for (const auto& s : plain) {
      std::string label = s.name ? s.id + " (" + *s.name + ")" : s.id;
      std::string up = "-";
      // A creation time ahead of the clock shows as "0s" instead of wrapping to a huge uptime.
      if (s.created_at) up = format_duration_ms(now > *s.created_at ? now - *s.created_at : 0);
      table_line({{label, 30}, {s.root_pid ? std::to_string(*s.root_pid) : "-", 8}, {up, 8}},
                 s.cwd.value_or("-"));
    }
  }
  if (!api.empty()) {
    // Each section prints a blank line first only if an earlier section printed something, so the
    // output never starts a table with a stray gap.
    if (!live.empty()) std::printf("\n");
    print_api_session_table(api);
  }
  if (!checkouts.empty()) {
    if (!live.empty() || !api.empty()) std::printf("\n");
    table_line({{"LIVE SESSION", 30}, {"PID", 8}, {"CLAIM", 9}}, "CHECKOUT");
    // Worktree paths are raw bytes and need not be UTF-8, so they are converted lossily before
    // printing.
    for (const auto& [k, o] : checkouts)
      table_line(
          {{o.session_id, 30}, {std::to_string(o.pid), 8}, {o.claimed ? "claimed" : "present", 9}},
          common::utf8::lossy(k.worktree.native()));
  }
  return 0;
}

int run_session_show_command(const fs::path& state, const std::string& id, bool json) {
  auto rec = api_sessions::load_session_record(api_sessions::Store{state}, id);
  if (!rec) {
    common::log::plain("{}", rec.error().message());
    return 1;
  }
  if (json) {
    std::printf("%s\n", api_session_json(*rec).dump().c_str());
    return 0;
  }
  const auto& model = rec->resolved_settings.model;
  // Labels are padded to nine columns so the values line up. The temporary strings behind c_str()
  // live until the whole printf call has finished.
  std::printf("%-9s%s\n%-9s%s\n%-9s%s\n%-9s%s\n%-9s%s\n%-9s%s\n", "id:", rec->id.c_str(),
              "state:", std::string(api_sessions::state_value(rec->state)).c_str(),
              "origin:", std::string(api_sessions::origin_value(rec->origin)).c_str(),
              "backend:", std::string(api_sessions::backend_value(rec->backend)).c_str(),
              "model:", model ? model->c_str() : "-", "cwd:", rec->cwd.c_str());
  return 0;
}

int run_kill_command(const fs::path& state, const std::optional<std::string>& ref, bool all) {
  // Both kill paths need the daemon, so it is started or reached before the arguments are looked
  // at.
  if (auto r = daemon_client::ensure_daemon_running(state); !r) {
    common::log::plain("failed to reach daemon: {}", r.error().message());
    return 1;
  }
  // One failed kill does not stop the others; it only makes the final exit code 1.
  if (all) {
    auto live = list_live_sessions(state);
    int failures = 0;
    for (const auto& s : live) {
      if (auto r = daemon_client::terminate_session(state, s.id)) {
        common::log::plain("killed session {}", s.id);
      } else {
        common::log::plain("failed to kill session {}: {}", s.id, r.error().message());
        ++failures;
      }
    }
    // The sweep runs after the kills and regardless of their failures. Its count decides only
    // whether to say there was nothing to kill; it does not affect the exit code.
    auto sweep = orphan_sweep::sweep_orphans_now({false, false, false});
    if (live.empty() && sweep.found == 0) {
      std::printf("No active sessions or orphans to kill.\n");
      return 0;
    }
    return failures ? 1 : 0;
  }
  if (!ref) {
    std::fprintf(stderr, "Usage: dorv kill <session_id> or dorv kill --all\n");
    return 1;
  }
  // An exact API session id is recognised before reference resolution, which is left for anything
  // else the user typed.
  if (is_api_session(state, *ref)) {
    if (auto r = daemon_client::kill_api_session(state, *ref); !r) {
      common::log::plain("failed to kill API session {}: {}", ref->c_str(), r.error().message());
      return 1;
    }
    common::log::plain("killed API session {}", ref->c_str());
    return 0;
  }
  auto id = sessions::resolve_session_ref(state, *ref);
  if (!id) {
    common::log::plain("{}", id.error().message());
    return 1;
  }
  common::Result<void, common::IoError> r;
  // A reference can resolve to an API session as well, so the route is chosen again for the
  // resolved id. The default-constructed result above means success unless one of the calls
  // replaces it.
  if (is_api_session(state, *id)) {
    r = daemon_client::kill_api_session(state, *id);
  } else if (auto t = daemon_client::terminate_session(state, *id); !t) {
    r = std::unexpected(t.error());
  }
  if (!r) {
    common::log::plain("failed to kill session {}: {}", id->c_str(), r.error().message());
    return 1;
  }
  common::log::plain("killed session {}", id->c_str());
  return 0;
}

// ---- logs ----

std::vector<fs::path> list_log_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing or unreadable folder ends the loop with an empty or partial list. Directory order is
  // arbitrary, so callers that need an order must sort.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".log") out.push_back(it->path());
  return out;
}

// The result is a view into the given text, which must outlive it. For "a\nb\nc\n" and 2 lines,
// the closing line feed is skipped, the scan meets the ones at indexes 3 and 1, and "b\nc\n" is
// returned.
std::string_view log_tail(std::string_view text, std::optional<std::uint64_t> lines) {
  if (!lines) return text;
  if (*lines == 0) return text.substr(text.size());
  // Count line ends from the back; a final line without a line feed is a line too.
  std::size_t end = text.size();
  if (end && text[end - 1] == '\n') --end;
  std::uint64_t seen = 0;
  for (std::size_t i = end; i > 0; --i) {
    if (text[i - 1] == '\n' && ++seen == *lines) return text.substr(i);
  }
  // Fewer lines than asked for: the whole text is the tail.
  return text;
}

common::Result<std::uint64_t, common::IoError> print_log_tail(const fs::path& path,
                                                              std::optional<std::uint64_t> lines) {
  auto text = state_files::read_text_file(path, state_files::kLogFileLimit);
  if (!text) return std::unexpected(text.error());
  auto tail = log_tail(*text, lines);
  // The flush belongs to the check, because a write error on buffered output may only surface
  // there.
  if (std::fwrite(tail.data(), 1, tail.size(), stdout) != tail.size() || std::fflush(stdout) != 0)
    return std::unexpected(common::IoError::os_error(errno));
  // This is the size of the whole text, not of the printed tail, so that following can start after
  // everything already read.
  return text->size();
}

// Returns the offset for the next call together with the new bytes. From offset 100 in a file of
// 150 bytes, the result is 150 and the last 50 bytes.
common::Result<std::pair<std::uint64_t, std::string>, common::IoError> read_log_from_offset(
    const fs::path& path, std::uint64_t offset) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(common::IoError::os_error(errno));
  std::uint64_t len = static_cast<std::uint64_t>(st.st_size);
  // A file shorter than the offset was truncated or replaced, so the old position means nothing
  // and reading starts again at the beginning.
  if (len < offset) {
    auto all = state_files::read_text_file(path, state_files::kLogFileLimit);
    if (!all) return std::unexpected(all.error());
    return std::pair{static_cast<std::uint64_t>(all->size()), std::move(*all)};
  }
  if (len == offset) return std::pair{offset, std::string()};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::os_error(errno));
  std::string out;
  char buf[16384];
  ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  // Reads to the current end, which may lie past the size seen by stat if the file is still
  // growing.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The new offset counts the bytes actually read, not the size from stat, so nothing is skipped
  // or repeated on the next call.
  return std::pair{offset + out.size(), std::move(out)};
}

std::optional<std::int32_t> session_exit_status(const fs::path& state, const std::string& id) {
  auto s = state_files::read_session_snapshot_file(state / "sessions" / (id + ".json"));
  // An unreadable snapshot and a session without an exit code look the same to the caller: no
  // status yet.
  if (!s) return std::nullopt;
  return s->exit_code;
}

int run_logs_command(const fs::path& state, const std::optional<std::string>& ref, bool follow,
                     std::optional<std::uint64_t> lines, const std::atomic<bool>& interrupt) {
  const fs::path folder = state / "logs";
  if (!ref) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      std::printf("No log files. Start a session with: dorv --detach -p <prompt>\n");
      return 0;
    }
    auto files = list_log_files(folder);
    if (files.empty()) {
      std::printf("No log files in %s\n", folder.c_str());
      return 0;
    }
    std::sort(files.begin(), files.end());
    std::printf("%-30s %10s %s\n", "SESSION", "BYTES", "LAST LINE");
    for (const auto& f : files) {
      std::string stem = f.stem().string();
      if (!common::utf8::valid(stem)) continue;
      struct stat st {};
      std::uint64_t bytes = ::stat(f.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
      std::string last;
      // Only the last 4096 bytes are searched, which keeps large logs cheap: a file of 10000 bytes
      // is read from offset 5904. A longer last line therefore shows only its end.
      if (auto text = read_log_from_offset(f, bytes > 4096 ? bytes - 4096 : 0)) {
        // The cut at 4096 bytes can fall inside a multi-byte character, which the lossy conversion
        // tolerates.
        std::string t = common::utf8::lossy(text->second);
        std::size_t end = t.size();
        // Walks back line by line until one is not empty. For "a\n\n" the first two candidates are
        // empty and the third is "a".
        while (end) {
          std::size_t start = t.rfind('\n', end - 1);
          std::size_t b = start == std::string::npos ? 0 : start + 1;
          std::string cand = t.substr(b, end - b);
          while (!cand.empty() && (cand.back() == '\r' || cand.back() == '\n')) cand.pop_back();
          if (!cand.empty()) {
            last = cand;
            break;
          }
          if (start == std::string::npos) break;
          // The line feed itself is left out of the next search, so end shrinks on each round and
          // the loop terminates.
          end = start;
        }
      }
      std::printf("%-30s %10llu %s\n", stem.c_str(), static_cast<unsigned long long>(bytes),
                  last.c_str());
    }
    return 0;
  }
  std::string id;
  if (auto r = sessions::resolve_session_ref(state, *ref)) {
    id = *r;
  } else {
    std::error_code ec;
    // A log can still be shown when its session no longer resolves. The reference is validated
    // first because it becomes a file name.
    if (sessions::valid_session_id(*ref) && fs::exists(folder / (*ref + ".log"), ec)) {
      id = *ref;
    } else {
      common::log::plain("no session or log found for {}", ref->c_str());
      return 1;
    }
  }
  const fs::path path = folder / (id + ".log");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    common::log::plain("no log file for session {}: {}", id, path.c_str());
    return 1;
  }
  auto len = print_log_tail(path, lines);
  if (!len) {
    common::log::plain("failed to read log {}: {}", path.c_str(), len.error().message());
    return 1;
  }
  if (!follow) {
    // Without following, the status line appears only if an exit code is already recorded; a
    // missing one is not an error.
    if (auto code = session_exit_status(state, id))
      common::log::plain("session {} exited with status {}", id, *code);
    return 0;
  }
  std::uint64_t offset = *len;
  // Flushed after each chunk, so followed output appears promptly even when stdout is a pipe.
  auto emit = [&](const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  };
  for (;;) {
    if (interrupt.load()) {
      common::log::plain("interrupted: logs_follow");
      // By shell convention, 130 is 128 plus the number of SIGINT.
      return 130;
    }
    // A missing file is tolerated and retried with the same offset, while any other error ends the
    // follow.
    if (auto more = read_log_from_offset(path, offset)) {
      emit(more->second);
      offset = more->first;
    } else if (more.error().kind != common::IoKind::NotFound) {
      common::log::plain("follow error: {}", more.error().message());
      return 1;
    }
    if (auto code = session_exit_status(state, id)) {
      // The session may have written between the read above and its exit being recorded, so one
      // more read picks up those last bytes before the status line.
      if (auto more = read_log_from_offset(path, offset)) emit(more->second);
      common::log::plain("session {} exited with status {}", id, *code);
      return 0;
    }
    // The pause also bounds how long an interrupt can go unnoticed between rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace dorv::daemon::commands
