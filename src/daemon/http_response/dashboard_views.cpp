/*
 * Turns the dashboard's plain records into ordered JSON objects, keeping the members in the order
 * they are written here. Absent values take one of two forms: the daemon, session and Ctrl+C views
 * write null so that the key stays present, while tool events and a session's soul leave the key
 * out. The functions depend on their arguments alone and keep no state. The pid filter at the end
 * is a plain set and equality test that produces no JSON.
 */
#include "daemon/http_response/dashboard_views.hpp"

#include <nlohmann/json.hpp>

#include "core/launch_plan/write.hpp"

namespace dorv::daemon::http_response {

namespace {
// Both branches build a `Json`, so an empty optional becomes null while a stored 0, false or empty
// text is still written as a value.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json write_daemon_status_view(const DashboardDaemonView& v) {
  return Json{{"pid", v.pid},
              {"ipc_port", v.ipc_port},
              {"dashboard_port", opt(v.dashboard_port)},
              {"started_at_unix", v.started_at_unix},
              {"now_unix", v.now_unix},
              {"uptime_secs", v.uptime_secs},
              {"version", v.version}};
}

Json write_stats_view(const DashboardStats& s) {
  // Starts as an object, because a default `Json` is null: with no kinds counted the member is
  // then {} and a reader can still iterate over it. The map supplies the kinds in sorted order.
  Json by_kind = Json::object();
  for (const auto& [kind, n] : s.gc_by_kind) by_kind[kind] = n;
  return Json{{"session_count", s.session_count},
              {"live_session_count", s.live_session_count},
              {"gc_count", s.gc_count},
              {"gc_by_kind", std::move(by_kind)},
              {"repo_count", s.repo_count}};
}

// Each time and duration is independently optional, so a hand-off that stopped halfway shows the
// steps it reached and null for the rest. The durations are copied as recorded, not computed from
// the times beside them.
Json write_ctrl_c_profile_view(const wire::CtrlCProfile& p) {
  return Json{{"cli_pid", opt(p.cli_pid)},
              {"cli_observed_at_ms", opt(p.cli_observed_at_ms)},
              {"cli_handoff_at_ms", opt(p.cli_handoff_at_ms)},
              {"cli_return_ready_at_ms", opt(p.cli_return_ready_at_ms)},
              {"cli_handoff_ms", opt(p.cli_handoff_ms)},
              {"daemon_received_at_ms", opt(p.daemon_received_at_ms)},
              {"daemon_kill_started_at_ms", opt(p.daemon_kill_started_at_ms)},
              {"daemon_kill_finished_at_ms", opt(p.daemon_kill_finished_at_ms)},
              {"daemon_kill_ms", opt(p.daemon_kill_ms)},
              {"fast_path", p.fast_path}};
}

// The row has the same keys whatever its source, apart from the soul. Fields that a source does
// not fill show their defaults, such as null, false, an empty list or a worker port of 0.
Json write_session_row_view(const DashboardSessionRow& r) {
  Json o{{"id", r.id},
         {"kind", r.kind},
         {"source", r.source},
         {"backend", opt(r.backend)},
         {"launch_mode", opt(r.launch_mode)},
         {"name", opt(r.name)},
         {"cwd", opt(r.cwd)},
         {"repo_root", opt(r.repo_root)},
         {"command", r.command},
         {"dorv_argv", r.dorv_argv},
         {"dorv_pid", opt(r.dorv_pid)},
         {"created_at", opt(r.created_at)},
         {"exited_at", opt(r.exited_at)},
         {"duration_ms", opt(r.duration_ms)},
         {"detachable", r.detachable},
         {"background", r.background},
         {"attachable", r.attachable},
         {"repeat_interval_secs", opt(r.repeat_interval_secs)},
         {"repeat_next_run_at", opt(r.repeat_next_run_at)},
         {"repeat_running", r.repeat_running},
         {"exit_code", opt(r.exit_code)},
         {"failure_reason", opt(r.failure_reason)},
         {"worker_port", r.worker_port},
         {"live", r.live},
         {"ctrl_c", r.ctrl_c ? write_ctrl_c_profile_view(*r.ctrl_c) : Json(nullptr)}};
  // Added last and only when present, so a reader must test for the key itself and not for null.
  if (r.soul) o["soul"] = launch_plan::write_soul_session_summary(*r.soul);
  return o;
}

Json write_tool_event_view(const telemetry_store::ToolEntry& e) {
  Json o{{"id", e.id}, {"name", e.name}, {"start_time_ms", e.start_time_ms}};
  // An entry without an end, exit code or stderr text gives an object of just three members. An
  // exit code of 0 is present and is written, since the test is for the optional and not for its
  // value.
  if (e.end_time_ms) o["end_time_ms"] = *e.end_time_ms;
  if (e.exit_code) o["exit_code"] = *e.exit_code;
  if (e.stderr_tail) o["stderr_tail"] = *e.stderr_tail;
  return o;
}

Json write_tool_bucket_view(const telemetry_store::ToolActivityBucket& b) {
  return Json{{"label", b.label},    {"start_ms", b.start_ms}, {"end_ms", b.end_ms},
              {"total", b.total},    {"success", b.success},   {"failed", b.failed},
              {"running", b.running}};
}

Json write_telemetry_entry_view(const telemetry_store::TelemetryEntry& e) {
  // An entry without variables writes {} and not null.
  Json env = Json::object();
  for (const auto& [k, v] : e.env) env[k] = v;
  return Json{{"parent_pid", e.parent_pid},
              {"time_ms", e.time_ms},
              {"received_at_ms", e.received_at_ms},
              {"cmd", e.cmd},
              {"cwd", e.cwd},
              {"env", std::move(env)}};
}

Json write_telemetry_summary_view(const telemetry_store::TelemetrySummary& s) {
  return Json{
      {"parent_pid", s.parent_pid}, {"entry_count", s.entry_count}, {"last_at_ms", s.last_at_ms}};
}

// A pid must pass all three tests: with 10 protected, sampler 20 and daemon 30, those three are
// refused and 40 is accepted. It says nothing about whether the process exists.
bool may_reap_pid(const std::set<std::uint32_t>& protected_pids, std::uint32_t sampler_pid,
                  std::uint32_t daemon_pid, std::uint32_t pid) {
  return !protected_pids.contains(pid) && pid != sampler_pid && pid != daemon_pid;
}

}  // namespace dorv::daemon::http_response
