#pragma once
// Bookkeeping of the process reaper's decisions: the pids a pass must leave alone, the predicate
// the subtree reap consults, the daemon event of every decision, and its counters and log line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/reap_log/decision.hpp"
#include "core/reap_log/records.hpp"

namespace dorv::daemon::reap_decisions {

using reap_log::action_text;
using reap_log::ReapAction;
using reap_log::ReapDecision;
using reap_log::ReapReason;
using reap_log::ReapTrigger;
using reap_log::reason_text;
using reap_log::trigger_text;

// The reaper's state shared between passes, behind its mutex.
struct ReaperShared {
  std::mutex mu;
  reap_log::ReapCounters counters;
  // Appends one line to the reap log; absent when the session keeps no reap log.
  std::function<void(std::string_view line)> log_writer;
};

std::set<std::uint32_t> protected_pids(const std::vector<ReapDecision>& decisions,
                                       std::set<std::uint32_t> held);
bool is_unprotected_pid(const std::set<std::uint32_t>& protected_set, std::uint32_t pid);
// Appends "foreground_tool_shell_decision" to the event log of `state`, or of the resolved state
// folder when `state` is empty; silent when neither is known.
void log_decision_event(const ReapDecision& d, const std::filesystem::path& state = {});
void record_decision(ReaperShared& shared, const ReapDecision& d, ReapTrigger trigger,
                     std::uint64_t now_ms);

// The reaper's handling of one decision: log and count it, then carry out a reap whose candidate
// still has its recorded creation time; a candidate that changed is spared instead.
void execute_reap_decision(ReaperShared& shared, ReapDecision d, ReapTrigger trigger,
                           const std::set<std::uint32_t>& protected_set, std::uint64_t now_ms,
                           const std::filesystem::path& state = {});

}  // namespace dorv::daemon::reap_decisions
