#pragma once
// One decision of the process reaper about what an exited tool shell left behind, and the line
// of the reap log that records it. Shared by the launch's reaper and the daemon's bookkeeping.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::reap_log {

enum class ReapAction { Reap, Spare, Handoff };
enum class ReapReason {
  LeakedToolClient,
  GitBashReexec,
  NestedShellDetach,
  DeclaredDaemon,
  ConsoleHostNeverTargeted,
  OutsideJobObject,
  ServiceSession,
  SessionLeader,
  ForeignTokenOwner,
  ListeningEndpoint,
  ActiveDesktopShell,
  DockerDesktopProcessFamily,
  ConfiguredSpareList,
  SparedAncestor,
  CandidateIdentityChanged,
  NoLiveClients,
};
enum class ReapTrigger { Runtime, Exit };

std::string_view reason_text(ReapReason r);
std::string_view action_text(ReapAction a);
std::string_view trigger_text(ReapTrigger t);

struct ReapDecision {
  std::optional<std::uint32_t> foreground_pid;
  std::optional<std::uint32_t> trigger_shell_pid;
  std::optional<std::string> trigger_shell_image;
  std::optional<std::string> trigger_role;
  std::optional<std::uint32_t> candidate_root_pid;
  std::optional<std::uint32_t> candidate_root_parent_pid;
  std::optional<std::string> candidate_root_image;
  std::optional<std::uint64_t> candidate_root_start_time;
  ReapAction action = ReapAction::Spare;
  ReapReason reason = ReapReason::NoLiveClients;
};

// One line of "reap.jsonl".
struct ReapLogEntry {
  std::uint64_t ts_ms = 0;  // the reaper's monotonic clock
  std::optional<std::uint32_t> pid, parent_pid;
  std::optional<std::uint64_t> start_time;
  std::optional<std::string> image_name;
  std::string action;  // "reaped", "spared" or "abandoned"
  std::string reason;
  std::string phase;  // "runtime" or "exit"
};

// The compact object with the keys in their fixed order, absent values as null.
std::string entry_line(const ReapLogEntry& e);
// The line of a reap or spare decision (a handoff has none).
ReapLogEntry decision_entry(const ReapDecision& d, ReapTrigger trigger, std::uint64_t now_ms);

}  // namespace dorv::reap_log
