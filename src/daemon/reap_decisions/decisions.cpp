/*
 * Carries a reaper decision from its last check to its effect. A reap is first tested against the
 * process that now has the candidate's pid, then the decision in its final form is written to the
 * event log and counted, and only then is the subtree killed, leaving out the protected pids. The
 * counters and the reap log are shared between passes under one mutex.
 */
#include "daemon/reap_decisions/decisions.hpp"

#include <nlohmann/json.hpp>

#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "daemon/daemon_events/daemon_events.hpp"
#include "daemon/http_response/reap.hpp"

namespace dorv::daemon::reap_decisions {

namespace {
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::set<std::uint32_t> protected_pids(const std::vector<ReapDecision>& decisions,
                                       std::set<std::uint32_t> held) {
  // The set arrives by value, so the caller's own copy stays as it was. A spared candidate without
  // a root pid adds nothing.
  for (const auto& d : decisions)
    if (d.action == ReapAction::Spare && d.candidate_root_pid) held.insert(*d.candidate_root_pid);
  return held;
}

bool is_unprotected_pid(const std::set<std::uint32_t>& protected_set, std::uint32_t pid) {
  return !protected_set.contains(pid);
}

void log_decision_event(const ReapDecision& d, const std::filesystem::path& state) {
  std::filesystem::path dir = state;
  if (dir.empty()) {
    auto resolved = state_paths::state_dir();
    if (!resolved) return;
    dir = *resolved;
  }
  daemon::daemon_events::emit_event(
      dir, "foreground_tool_shell_decision",
      {{"foreground_pid", opt(d.foreground_pid)},
       {"trigger_shell_pid", opt(d.trigger_shell_pid)},
       {"trigger_shell_image", opt(d.trigger_shell_image)},
       {"trigger_role", opt(d.trigger_role)},
       {"candidate_root_pid", opt(d.candidate_root_pid)},
       {"candidate_root_parent_pid", opt(d.candidate_root_parent_pid)},
       {"candidate_root_image", opt(d.candidate_root_image)},
       {"candidate_root_start_time", opt(d.candidate_root_start_time)},
       {"action", std::string(action_text(d.action))},
       {"reason", std::string(reason_text(d.reason))}});
}

void record_decision(ReaperShared& shared, const ReapDecision& d, ReapTrigger trigger,
                     std::uint64_t now_ms) {
  // A handoff has its daemon event by now, but it is neither counted nor written to the reap log.
  if (d.action == ReapAction::Handoff) return;
  std::lock_guard lock(shared.mu);
  ++shared.counters.decisions_emitted;
  if (d.action == ReapAction::Spare)
    ++shared.counters.spared;
  else if (trigger == ReapTrigger::Runtime)
    ++shared.counters.reaped_runtime;
  else
    ++shared.counters.reaped_at_exit;
  // The writer runs with the mutex held, which keeps lines and counters in the same order; it must
  // not lock the same mutex again.
  if (!shared.log_writer) return;
  shared.log_writer(reap_log::entry_line(reap_log::decision_entry(d, trigger, now_ms)));
}

void execute_reap_decision(ReaperShared& shared, ReapDecision d, ReapTrigger trigger,
                           const std::set<std::uint32_t>& protected_set, std::uint64_t now_ms,
                           const std::filesystem::path& state) {
  // A pid can be reused between the decision and this call. A candidate recorded with start 1700
  // whose pid now starts at 1712 is spared, and so is one that has ended, because an empty start
  // time does not equal 1700.
  if (d.action == ReapAction::Reap) {
    // A creation time of 0 is an unreadable one: it can never prove the process is the same.
    const bool same =
        d.candidate_root_pid && d.candidate_root_start_time && *d.candidate_root_start_time != 0 &&
        process_scan::process_start_secs(*d.candidate_root_pid) == d.candidate_root_start_time;
    if (!same) {
      d.action = ReapAction::Spare;
      d.reason = ReapReason::CandidateIdentityChanged;
    }
  }
  // Logged after the check, so a reap turned into a spare is reported and counted as spared.
  log_decision_event(d, state);
  record_decision(shared, d, trigger, now_ms);
  if (d.action != ReapAction::Reap) return;
  daemon::http_response::reap_process_subtree(
      *d.candidate_root_start_time, *d.candidate_root_pid,
      [&](std::uint32_t pid) { return is_unprotected_pid(protected_set, pid); });
}

}  // namespace dorv::daemon::reap_decisions
