#include "daemon/orphan_sweep/orphan_sweep.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "core/process_scan/scan.hpp"
#include "daemon/daemon_events/daemon_events.hpp"
#include "daemon/handover_registry/handover_registry.hpp"
#include "daemon/runtime_config/runtime_config.hpp"
#include "daemon/state_files/state_files.hpp"
#include "strict_json/document.hpp"

namespace dorv::daemon::orphan_sweep {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using daemon_events::emit_event;
using nlohmann::ordered_json;
using state_files::read_session_snapshots;
using state_files::write_state_file;

std::chrono::milliseconds orphan_sweep_interval() {
  std::uint64_t ms = runtime_config::load_daemon_settings().orphan_sweep_interval_ms;
  if (auto v = common::env::get("DORV_ORPHAN_SWEEP_INTERVAL_MS"))
    if (auto n = runtime_config::parse_env_number(std::string_view(*v))) ms = *n;
  return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 5000));
}

namespace {

std::uint64_t count_of(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

LastSweepReading read_last_sweep(const fs::path& state) {
  LastSweepReading out;
  const fs::path last_path = state / "orphan-sweep.last";
  if (auto text = state_files::read_text_file(last_path)) {
    auto j = strict_json::parse_document(*text);
    if (!j) {
      out.problems.push_back(fmt::format("{}: {}", last_path.string(), j.error().message()));
    } else if (auto ts = j->find("ts_ms");
               j->is_object() && ts != j->end() && ts->is_number_unsigned()) {
      out.last = LastSweep{ts->get<std::uint64_t>(), count_of(*j, "found"), count_of(*j, "reaped")};
      return out;
    } else {
      out.problems.push_back(fmt::format("{}: no sweep stamp `ts_ms`", last_path.string()));
    }
  } else if (text.error().kind != common::IoKind::NotFound) {
    out.problems.push_back(fmt::format("{}: {}", last_path.string(), text.error().message()));
  }
  for (const char* name : {"daemon-events.jsonl", "daemon-events.jsonl.1"}) {
    const fs::path path = state / name;
    auto text = state_files::read_text_file(path);
    if (!text) {
      if (text.error().kind != common::IoKind::NotFound)
        out.problems.push_back(fmt::format("{}: {}", path.string(), text.error().message()));
      continue;
    }
    std::size_t bad = 0, first_bad_line = 0, line_no = 0;
    std::string first_error;
    std::string_view rest(*text);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      ++line_no;
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      auto j = strict_json::parse_document(line);
      if (!j) {
        if (bad++ == 0) {
          first_bad_line = line_no;
          first_error = j.error().message();
        }
        continue;
      }
      auto op = j->is_object() ? j->find("op") : j->end();
      if (op == j->end() || !op->is_string() || *op != "orphan_sweep_finished") continue;
      LastSweep c{count_of(*j, "ts_ms"), count_of(*j, "found"), count_of(*j, "reaped")};
      if (!out.last || c.ts_ms >= out.last->ts_ms) out.last = c;
    }
    if (bad)
      out.problems.push_back(fmt::format("{}: {} unreadable line{} skipped (line {}: {})",
                                         path.string(), bad, bad == 1 ? "" : "s", first_bad_line,
                                         first_error));
  }
  return out;
}

namespace {

SweepResult reap(const process_scan::Scan& scan, const ReaperSettings& settings,
                 const std::set<std::uint32_t>& spared,
                 const std::function<bool(std::uint32_t)>& eligible) {
  SweepResult r;
  auto table = process_scan::process_table();
  for (const auto& o : scan.originated) {
    r.originators.insert(o.originator_pid);
    if (o.originator_alive || spared.count(o.originator_pid) || !eligible(o.pid)) continue;
    r.candidate_pids.push_back(o.pid);
    if (auto it = table.find(o.pid); it != table.end()) r.pid_labels[o.pid] = it->second.comm;
  }
  r.found = static_cast<std::uint32_t>(r.candidate_pids.size());
  if (!settings.keep_alive) {
    for (auto pid : r.candidate_pids) {
      auto start = scan.running.find(pid);
      if (start == scan.running.end()) continue;
      if (!process_scan::identity_runs(pid, start->second)) continue;
      if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) r.reaped_pids.push_back(pid);
    }
  }
  r.reaped = static_cast<std::uint32_t>(r.reaped_pids.size());
  if (!settings.quiet && r.found) {
    std::string text = "orphan sweep (dead originator):";
    for (auto pid : r.candidate_pids)
      text += fmt::format(
          "\n  {} pid {} ({})",
          std::count(r.reaped_pids.begin(), r.reaped_pids.end(), pid) ? "killed" : "spared", pid,
          r.pid_labels[pid]);
    common::log::plain("{}", text);
  }
  return r;
}

}  // namespace

SweepResult sweep_orphans_now(const ReaperSettings& settings) {
  auto scan = process_scan::scan_originated_processes("DORV");
  return reap(scan, settings, {}, [](std::uint32_t) { return true; });
}

void run_orphan_sweep(const fs::path& state, std::string_view trigger,
                      std::optional<std::uint64_t> request_id, GraceState* grace) {
  ordered_json rid = request_id ? ordered_json(*request_id) : ordered_json(nullptr);
  emit_event(state, "orphan_sweep_started",
             {{"trigger", std::string(trigger)}, {"request_id", rid}});
  auto start = Clock::now();
  SweepResult result;
  std::vector<std::uint32_t> deferred;
  if (!grace) {
    result = sweep_orphans_now({});
  } else {
    auto spared = handover_registry::load(state);
    auto now = Clock::now();
    std::set<std::uint32_t> seen;
    auto scan = process_scan::scan_originated_processes("DORV");
    bool any_orphan = std::any_of(scan.originated.begin(), scan.originated.end(),
                                  [](const auto& o) { return !o.originator_alive; });
    if (any_orphan) {
      for (const auto& s : read_session_snapshots(state, true)) {
        auto live = [&](std::uint32_t pid, std::uint64_t st) {
          auto it = scan.running.find(pid);
          return it != scan.running.end() && (st == 0 || it->second == 0 || it->second == st);
        };
        if (live(s.worker_pid, s.worker_pid_start) ||
            (s.root_pid && live(*s.root_pid, s.root_pid_start)))
          spared.insert(s.worker_pid);
      }
    }
    result = reap(scan, {}, spared, [&](std::uint32_t pid) {
      seen.insert(pid);
      auto [it, fresh] = grace->first_seen.emplace(pid, now);
      if (now - it->second < grace->grace) {
        deferred.push_back(pid);
        return false;
      }
      return true;
    });
    std::erase_if(grace->first_seen, [&](const auto& e) { return !seen.count(e.first); });
    handover_registry::retain(state, result.originators);
  }
  ordered_json last = ordered_json::object();
  last["ts_ms"] = common::unix_ms_now();
  last["found"] = result.found;
  last["reaped"] = result.reaped;
  std::error_code ec;
  fs::create_directories(state, ec);
  (void)write_state_file(state / "orphan-sweep.last", last.dump());
  std::vector<std::uint32_t> skipped;
  for (auto pid : result.candidate_pids)
    if (!std::count(result.reaped_pids.begin(), result.reaped_pids.end(), pid))
      skipped.push_back(pid);
  ordered_json labels = ordered_json::object();
  for (const auto& [pid, label] : result.pid_labels) labels[std::to_string(pid)] = label;
  emit_event(state, "orphan_sweep_finished",
             {{"trigger", std::string(trigger)},
              {"request_id", rid},
              {"found", result.found},
              {"reaped", result.reaped},
              {"candidate_pids", result.candidate_pids},
              {"reaped_pids", result.reaped_pids},
              {"pid_labels", labels},
              {"skipped_pids", skipped},
              {"deferred_pids", deferred},
              {"reason", "dead_originator"},
              {"duration_ms", common::whole_ms(Clock::now() - start)}});
}

}  // namespace dorv::daemon::orphan_sweep
