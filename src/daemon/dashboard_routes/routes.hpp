#pragma once
// Every path of the dashboard port outside /v1/, served once the Host and capability checks have
// passed: the dashboard page, /state.json, the telemetry and tool-run routes, the GC purge, the
// process reap and the GitHub-broker routes. The server core hands each request in as method,
// path and a body reader and writes the reply; broker reads and watches are taken over by a
// thread of their own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "daemon/http/gh_dispatch.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http_response/dashboard_state.hpp"
#include "daemon/http_response/reap.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::daemon::dashboard_routes {

struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

struct Request {
  std::string_view method;
  std::string_view path;
  // Reads at most 16384 bytes of the body.
  std::function<common::Result<std::string>()> read_body;
  // Hands the request to a broker thread: the reply is then written by that thread.
  std::function<http::GhBrokerRequest()> take_over;
};

struct Context {
  std::filesystem::path state;
  std::optional<http_response::GcRegistrySender> gc;
  std::shared_ptr<telemetry_store::TelemetryStore> telemetry =
      std::make_shared<telemetry_store::TelemetryStore>();
  std::shared_ptr<telemetry_store::ToolTelemetryStore> tools =
      std::make_shared<telemetry_store::ToolTelemetryStore>();
  std::shared_ptr<http::GhBroker> broker = http::unavailable_gh_broker();
  std::uint16_t ipc_port = 0;
  std::int64_t started_at_unix = 0;
  std::uint32_t daemon_pid = 0;
  // The session registry's rows; an unreadable registry gives none.
  std::function<std::vector<http_response::RegistrySession>()> registry_sessions;
  std::function<common::Result<wire::ProcTreeSnapshot>()> proc_snapshot;
  std::function<std::vector<http_response::ApiSessionSummary>()> api_sessions;
  std::function<http_response::Json()> board_repos;
  std::function<std::optional<http_response::Json>()> souls;
  // Pids whose environment marks them as daemons (RAVELPROC_IS_DAEMON).
  std::function<std::set<std::uint32_t>()> daemon_pids;
  // Opened when a broker request starts and closed when it ends; none without idle tracking.
  std::function<std::shared_ptr<void>()> activity_mark;
  const http_response::ReapPlatform* reap_platform = &http_response::system_reap_platform();
};

// Fills the sources a running daemon has: its own wire port for the process tree and the
// process scan for daemon pids.
void use_daemon_sources(Context& ctx);

// The reply, or none when the request was taken over by a broker thread.
std::optional<Reply> serve(Context& ctx, Request& request);

// The dashboard page: one self-contained HTML document.
std::string_view dashboard_page();

// Registers every dashboard-side route of a running daemon with the router; `ctx` carries the
// daemon's own facts (state, pid, start, activity mark) and gets the daemon's sources.
void register_routes(http::Router& router, std::shared_ptr<Context> ctx);

}  // namespace dorv::daemon::dashboard_routes
