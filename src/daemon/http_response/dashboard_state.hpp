#pragma once
// "/state.json": one document with everything the dashboard shows, gathered on every request from
// the state folder, the daemon's own services and the session registry. Only the GC registry's
// failures fail the document; every other source degrades to empty or null.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "daemon/http_response/dashboard_views.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::daemon::http_response {

// The GC registry worker's request channel: hands over one operation with the callback that
// takes its reply; false when the worker is gone.
using GcRegistrySender = std::function<bool(wire::GcOp, std::function<void(wire::GcReply)>)>;

// Waits at most `limit` for the reply ("gc registry worker stopped", "gc registry worker timed
// out").
common::Result<wire::GcReply> call_gc_registry(
    const GcRegistrySender& sender, wire::GcOp op,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// A process the session registry knows of (a direct launch).
struct RegistrySession {
  std::uint32_t pid = 0;
  std::string backend;
  std::string launch_mode;
  std::string cwd;
  std::int64_t start_secs = 0;
};

// An API session as the dashboard lists it.
struct ApiSessionSummary {
  std::string id;
  std::string harness;  // "claude", "codex" or "antigravity"
  std::optional<std::string> name;
  std::string cwd;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> last_error;
  bool active = false;  // starting, running or interrupting
};

struct DashboardStateInputs {
  std::filesystem::path state;
  std::optional<GcRegistrySender> gc;
  std::uint16_t ipc_port = 0;
  std::int64_t started_at_unix = 0;
  std::vector<RegistrySession> registry;
  // Sources owned by other services; an absent one yields nothing.
  std::function<common::Result<wire::ProcTreeSnapshot>()> proc_snapshot;
  std::function<std::vector<ApiSessionSummary>()> api_sessions;
  std::function<Json()> board_repos;
  std::function<std::optional<Json>()> souls;
};

common::Result<Json> build_dashboard_state(const DashboardStateInputs& in);

// Up to 200 `launches/*.json` records, newest launch first; unreadable files are skipped.
std::vector<launch_plan::LaunchRecord> load_recent_launch_records(
    const std::filesystem::path& state);
std::map<std::string, std::string> session_cwd_map(const std::vector<DashboardSessionRow>& rows);

// The current process tree from the daemon's own wire port, within 300 ms.
common::Result<wire::ProcTreeSnapshot> fetch_own_proc_snapshot(const std::filesystem::path& state);

}  // namespace dorv::daemon::http_response
