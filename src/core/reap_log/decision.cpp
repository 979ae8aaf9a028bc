/*
 * Turns reaper decisions into lines of the reap log. A decision is first flattened by
 * decision_entry into a ReapLogEntry with its enums already spelled as text, and entry_line then
 * serialises that entry without interpreting it. The split lets an entry be filled in by other
 * means and still share one line format.
 */
#include "core/reap_log/decision.hpp"

#include <nlohmann/json.hpp>

namespace dorv::reap_log {

namespace {
// The explicit null keeps the key in the object, so a line has the same keys whether or not a
// value is known.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string_view reason_text(ReapReason r) {
  // Indexed by the enumerator's value, so the order here must match ReapReason exactly:
  // GitBashReexec is 1 and picks "git_bash_reexec". A reason added to the enum needs its text at
  // the same position, or later ones shift and the last reads past the end.
  static constexpr std::string_view kTexts[] = {"leaked_tool_client",
                                                "git_bash_reexec",
                                                "nested_shell_detach",
                                                "declared_daemon",
                                                "console_host_never_targeted",
                                                "outside_job_object",
                                                "service_session",
                                                "session_leader",
                                                "foreign_token_owner",
                                                "listening_endpoint",
                                                "active_desktop_shell",
                                                "docker_desktop_process_family",
                                                "configured_spare_list",
                                                "spared_ancestor",
                                                "candidate_identity_changed",
                                                "no_live_clients"};
  return kTexts[static_cast<int>(r)];
}

std::string_view action_text(ReapAction a) {
  switch (a) {
    case ReapAction::Reap:
      return "reap";
    case ReapAction::Spare:
      return "spare";
    default:
      return "handoff";
  }
}

std::string_view trigger_text(ReapTrigger t) {
  return t == ReapTrigger::Runtime ? "runtime" : "exit";
}

std::string entry_line(const ReapLogEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ts_ms"] = e.ts_ms;
  j["pid"] = opt(e.pid);
  j["parent_pid"] = opt(e.parent_pid);
  j["start_time"] = opt(e.start_time);
  j["image_name"] = opt(e.image_name);
  j["action"] = e.action;
  j["reason"] = e.reason;
  j["phase"] = e.phase;
  // An indent of -1 keeps the object on one line, and the replace handler substitutes invalid
  // UTF-8, for instance in an image name, where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ReapLogEntry decision_entry(const ReapDecision& d, ReapTrigger trigger, std::uint64_t now_ms) {
  ReapLogEntry e;
  e.ts_ms = now_ms;
  e.pid = d.candidate_root_pid;
  e.parent_pid = d.candidate_root_parent_pid;
  e.start_time = d.candidate_root_start_time;
  e.image_name = d.candidate_root_image;
  // Everything except Reap becomes "spared" here, Handoff included, so callers must not pass a
  // handoff.
  e.action = d.action == ReapAction::Reap ? "reaped" : "spared";
  e.reason = std::string(reason_text(d.reason));
  e.phase = std::string(trigger_text(trigger));
  return e;
}

}  // namespace dorv::reap_log
