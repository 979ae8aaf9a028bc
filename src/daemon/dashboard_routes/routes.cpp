#include "daemon/dashboard_routes/routes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "core/assets.hpp"
#include "core/process_scan/scan.hpp"
#include "daemon/http/route_bodies.hpp"
#include "daemon/http_response/dashboard_views.hpp"
#include "daemon/http_response/reply.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/state_files/state_files.hpp"
#include "sessions/session_registry/registry.hpp"
#include "tools/tool_run/tool_event.hpp"

namespace dorv::daemon::dashboard_routes {

namespace {
using http_response::Json;

constexpr std::string_view kJson = "application/json";

std::string dump(const Json& j) {
  // Texts from the state folder may hold bytes that are not UTF-8; they are replaced, never
  // allowed to fail the reply.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply json(unsigned status, const Json& body) {
  return {status, std::string(kJson), dump(body)};
}

Reply error(unsigned status, std::string text) {
  return json(status, Json{{"error", std::move(text)}});
}

Reply not_found() {
  return {404, "text/plain; charset=utf-8", "not found"};
}

std::optional<std::uint32_t> parse_pid(std::string_view rest) {
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;  // leading zeros are fine, a larger value is not
  }
  return static_cast<std::uint32_t>(v);
}

common::Result<std::string> body_of(Request& r) {
  return r.read_body ? r.read_body() : common::Result<std::string>(std::string());
}

Reply state_json(Context& ctx) {
  http_response::DashboardStateInputs in;
  in.state = ctx.state;
  in.gc = ctx.gc;
  in.ipc_port = ctx.ipc_port;
  if (in.ipc_port == 0)  // the listener starts before daemon.json names the wire port
    if (auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(ctx.state)))
      in.ipc_port = info->port;
  in.started_at_unix = ctx.started_at_unix;
  if (ctx.registry_sessions) in.registry = ctx.registry_sessions();
  in.proc_snapshot = ctx.proc_snapshot;
  in.api_sessions = ctx.api_sessions;
  in.board_repos = ctx.board_repos;
  in.souls = ctx.souls;
  auto doc = http_response::build_dashboard_state(in);
  if (!doc) return error(500, doc.error().message());
  return json(200, *doc);
}

Reply tools_view(Context& ctx) {
  auto v = ctx.tools->view(common::unix_ms_now());
  Json entries = Json::array(), aggregate = Json::array();
  for (const auto& e : v.entries) entries.push_back(http_response::write_tool_event_view(e));
  for (const auto& b : v.aggregate) aggregate.push_back(http_response::write_tool_bucket_view(b));
  return json(200, Json{{"entries", std::move(entries)}, {"aggregate", std::move(aggregate)}});
}

Reply telemetry_summaries(Context& ctx) {
  Json rows = Json::array();
  for (const auto& s : telemetry_store::telemetry_summary(*ctx.telemetry))
    rows.push_back(http_response::write_telemetry_summary_view(s));
  return json(200, rows);
}

Reply telemetry_by_pid(Context& ctx, std::string_view rest) {
  auto pid = parse_pid(rest);
  if (!pid) return error(400, "invalid pid: " + std::string(rest));
  Json entries = Json::array();
  if (auto list = telemetry_store::telemetry_entries_for(*ctx.telemetry, *pid))
    for (const auto& e : *list) entries.push_back(http_response::write_telemetry_entry_view(e));
  return json(200, Json{{"parent_pid", *pid}, {"entries", std::move(entries)}});
}

Reply tool_event(Context& ctx, Request& r) {
  auto body = body_of(r);
  if (!body) return error(400, "read body failed: " + body.error().message());
  auto event = tool_run::read_tool_event(*body);
  if (!event) return error(400, "invalid JSON: " + event.error().message());
  ctx.tools->apply(*event);
  return json(200, Json::object());
}

Reply telemetry_log(Context& ctx, Request& r) {
  auto body = body_of(r);
  if (!body) return error(400, "read body failed: " + body.error().message());
  auto ingest = http::read_telemetry_ingest(*body);
  if (!ingest) return error(400, "invalid JSON: " + ingest.error().message());
  telemetry_store::telemetry_ingest(
      *ctx.telemetry, {ingest->parent_pid, ingest->time_ms, common::unix_ms_now(),
                       std::move(ingest->cmd), std::move(ingest->cwd), std::move(ingest->env)});
  return json(200, Json::object());
}

Reply gc_purge(Context& ctx, Request& r) {
  auto body = body_of(r);
  if (!body) return error(400, "read body failed: " + body.error().message());
  auto req = http::read_gc_purge_request(*body);
  if (!req) return error(400, "invalid JSON: " + req.error().message());
  if (!ctx.gc) return error(503, "gc registry unavailable");
  wire::GcOp op;
  if (req->id)
    op.value() = Json{{"gc_op", "delete_by_id"}, {"id", *req->id}};
  else
    op.value() = Json{{"gc_op", "purge"},
                    {"duration", nullptr},
                    {"kind", req->kind ? Json(*req->kind) : Json(nullptr)},
                    {"dry_run", false}};
  auto reply = http_response::call_gc_registry(*ctx.gc, std::move(op));
  if (!reply) return error(500, reply.error().message());
  const std::string word = reply->op();
  const auto& v = reply->value();
  auto count = [&](const char* k) { return v.contains(k) ? v[k] : Json(0); };
  if (word == "purge_ok")
    return json(200, Json{{"removed", count("removed")}, {"skipped", count("skipped")}});
  if (word == "purge_started")
    return json(200, Json{{"dispatched", count("dispatched")}, {"skipped", count("skipped")}});
  if (word == "error") return error(500, v.value("message", std::string()));
  return error(500, "unexpected reply: GcReply " + dump(v));
}

Reply proc_reap(Context& ctx, Request& r) {
  auto body = body_of(r);
  if (!body) return error(400, "read body failed: " + body.error().message());
  auto req = http::read_reap_request(*body);
  if (!req) return error(400, "invalid JSON: " + req.error().message());
  auto snap = ctx.proc_snapshot ? ctx.proc_snapshot()
                                : common::Result<wire::ProcTreeSnapshot>(
                                      common::fail("the process sampler is not running"));
  if (!snap) return error(503, "process sample unavailable: " + snap.error().message());
  if (req->start_time == 0) return error(403, "start_time required");
  if (req->pid == snap->sampler_pid || req->pid == ctx.daemon_pid)
    return error(403, "refusing to reap the daemon");
  const bool sampled = std::any_of(snap->rows.begin(), snap->rows.end(), [&](const auto& row) {
    return row.live && row.pid == req->pid && row.start_time == req->start_time;
  });
  if (!sampled) return error(403, "process is not a live sampled dorv process");
  const std::set<std::uint32_t> daemons =
      ctx.daemon_pids ? ctx.daemon_pids() : std::set<std::uint32_t>{};
  const std::uint32_t sampler = snap->sampler_pid, self = ctx.daemon_pid;
  http_response::reap_process_subtree(
      req->start_time, req->pid,
      [&](std::uint32_t pid) { return http_response::may_reap_pid(daemons, sampler, self, pid); },
      *ctx.reap_platform);
  common::log::plain("dashboard: reaped process subtree rooted at pid {}", req->pid);
  return json(200, Json{{"ok", true}});
}

Reply broker(const http::BrokerReply& b) {
  return {b.status, std::string(kJson), b.body};
}
}  // namespace

void use_daemon_sources(Context& ctx) {
  ctx.proc_snapshot = [state = ctx.state] { return http_response::fetch_own_proc_snapshot(state); };
  ctx.daemon_pids = [] { return process_scan::scan_originated_processes("DORV").daemons; };
  ctx.registry_sessions = [] {
    std::vector<http_response::RegistrySession> out;
    for (auto& s : session_registry::live_sessions_or_empty())
      out.push_back({s.pid, s.backend.value_or(""), s.launch_mode.value_or(""),
                     s.cwd.value_or(""), s.started_unix});
    return out;
  };
}

std::string_view dashboard_page() {
  static const std::string_view page = [] {
    auto found = assets::find("dashboard/index.html");
    return found ? *found : std::string_view("<!doctype html><title>dorv dashboard</title>");
  }();
  return page;
}

std::optional<Reply> serve(Context& ctx, Request& r) {
  const std::string_view path = r.path;
  if (r.method == "GET") {
    constexpr std::string_view kByPid = "/telemetry/by-pid/";
    if (path.starts_with(kByPid)) return telemetry_by_pid(ctx, path.substr(kByPid.size()));
    if (path == "/tools") return tools_view(ctx);
    if (path == "/telemetry") return telemetry_summaries(ctx);
    if (path == "/gh/ledger") return broker(ctx.broker->ledger());
    if (path == "/state.json") return state_json(ctx);
    return Reply{200, "text/html; charset=utf-8", std::string(dashboard_page())};
  }
  if (r.method != "POST") return not_found();
  if (path == "/gh/read" || path == "/gh/watch") {
    auto mark = ctx.activity_mark ? ctx.activity_mark() : nullptr;
    auto handed = r.take_over();
    handed.in_flight = std::move(mark);
    http::spawn_gh_broker_request(std::move(handed), ctx.broker, path == "/gh/watch");
    return std::nullopt;
  }
  if (path == "/gc/purge") return gc_purge(ctx, r);
  if (path == "/proc/reap") return proc_reap(ctx, r);
  if (path == "/tools/event") return tool_event(ctx, r);
  if (path == "/telemetry/log") return telemetry_log(ctx, r);
  if (path == "/gh/invalidate") {
    auto body = body_of(r);
    return broker(ctx.broker->invalidate(body ? *body : std::string()));
  }
  return not_found();
}

void register_routes(http::Router& router, std::shared_ptr<Context> ctx) {
  use_daemon_sources(*ctx);
  http::Route route = [ctx](http::Request req, const http::RequestLine& line) {
    // The request stays with this thread unless a broker route takes it over.
    auto held = std::make_shared<std::optional<http::Request>>(std::move(req));
    Request r;
    r.method = line.method;
    r.path = line.path;
    r.read_body = [held] { return http_response::read_body(**held); };
    r.take_over = [held] {
      auto owned = std::make_shared<http::Request>(std::move(**held));
      held->reset();
      http::GhBrokerRequest g;
      g.read_body = [owned] { return http_response::read_body(*owned); };
      g.respond_json = [owned](unsigned status, std::string body) {
        http_response::respond_json(std::move(*owned), static_cast<std::uint16_t>(status), body);
      };
      return g;
    };
    auto reply = serve(*ctx, r);
    if (!reply || !*held) return;
    http_response::send_response(std::move(**held), static_cast<std::uint16_t>(reply->status),
                                 reply->body, {"Content-Type", reply->content_type});
  };
  router.add_dashboard_prefix_route("GET", "/telemetry/by-pid/", route);
  for (const char* path : {"/tools", "/telemetry", "/gh/ledger", "/state.json"})
    router.add_dashboard_route("GET", path, route);
  for (const char* path : {"/gh/read", "/gh/watch", "/gc/purge", "/proc/reap", "/tools/event",
                           "/telemetry/log", "/gh/invalidate"})
    router.add_dashboard_route("POST", path, route);
  router.set_dashboard_page(route);
}

}  // namespace dorv::daemon::dashboard_routes
