#pragma once
// The JSON forms of the records the dashboard polls: the daemon summary, the counters, the
// uniform session row, the Ctrl+C hand-off profile, the tool-run rows and activity windows, and
// the telemetry entries and summaries. Each view is an object with its members in a fixed order.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/launch_plan/records.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::daemon::http_response {

using Json = nlohmann::ordered_json;

struct DashboardDaemonView {
  std::uint32_t pid = 0;
  std::uint16_t ipc_port = 0;
  std::optional<std::uint16_t> dashboard_port;
  std::int64_t started_at_unix = 0;
  std::int64_t now_unix = 0;
  std::uint64_t uptime_secs = 0;
  std::string version;
};

struct DashboardStats {
  std::uint64_t session_count = 0;
  std::uint64_t live_session_count = 0;
  std::uint64_t gc_count = 0;
  std::map<std::string, std::uint64_t> gc_by_kind;
  std::uint64_t repo_count = 0;
};

struct DashboardSessionRow {
  std::string id;
  std::string kind;
  std::string source;
  std::optional<std::string> backend;
  std::optional<std::string> launch_mode;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::optional<std::string> repo_root;
  std::vector<std::string> command;
  std::vector<std::string> dorv_argv;
  std::optional<std::uint32_t> dorv_pid;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> exited_at;
  std::optional<std::uint64_t> duration_ms;
  bool detachable = false;
  bool background = false;
  bool attachable = false;
  std::optional<std::uint64_t> repeat_interval_secs;
  std::optional<std::uint64_t> repeat_next_run_at;
  bool repeat_running = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> failure_reason;
  std::uint16_t worker_port = 0;
  bool live = false;
  std::optional<wire::CtrlCProfile> ctrl_c;
  std::optional<launch_plan::SoulSessionSummary> soul;
};

Json write_daemon_status_view(const DashboardDaemonView& v);
Json write_stats_view(const DashboardStats& s);
Json write_session_row_view(const DashboardSessionRow& r);
Json write_ctrl_c_profile_view(const wire::CtrlCProfile& p);
Json write_tool_event_view(const telemetry_store::ToolEntry& e);
Json write_tool_bucket_view(const telemetry_store::ToolActivityBucket& b);
Json write_telemetry_entry_view(const telemetry_store::TelemetryEntry& e);
Json write_telemetry_summary_view(const telemetry_store::TelemetrySummary& s);

// The reap route's filter: never a process the scan marked as a daemon, the sampler or the
// daemon itself.
bool may_reap_pid(const std::set<std::uint32_t>& protected_pids, std::uint32_t sampler_pid,
                  std::uint32_t daemon_pid, std::uint32_t pid);

}  // namespace dorv::daemon::http_response
