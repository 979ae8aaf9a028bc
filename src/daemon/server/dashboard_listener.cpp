#include "daemon/server/dashboard_listener.hpp"

#include "agents/soul/status.hpp"
#include "common/clock.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "daemon/api_session_http/inject_route.hpp"
#include "daemon/api_session_http/routes.hpp"
#include "daemon/api_sessions/service.hpp"
#include "daemon/board/service.hpp"
#include "daemon/dashboard_routes/routes.hpp"
#include "daemon/gh_broker/http_broker.hpp"
#include "daemon/http_response/reply.hpp"
#include "daemon/souls_http/routes.hpp"
#include "strict_json/writer.hpp"

#include <nlohmann/json.hpp>

namespace dorv::daemon::server {

namespace hr = http_response;

namespace {

// The dashboard routes' view of the running daemon.
std::shared_ptr<dashboard_routes::Context> dashboard_context(DaemonContext& daemon) {
  auto ctx = std::make_shared<dashboard_routes::Context>();
  ctx->state = daemon.state;
  ctx->daemon_pid = daemon.pid;
  ctx->broker = gh_broker::http_broker::daemon_broker(daemon.state);
  ctx->souls = []() -> std::optional<http_response::Json> {
    auto home = common::home_dir();
    if (!home) return std::nullopt;
    return http_response::Json(soul::collect_soul_status(*home));
  };
  // The Repos view's board table: every worktree with its agents, as the board lists them.
  ctx->board_repos = [board = daemon.board] {
    strict_json::Writer w;
    w.begin_array();
    for (const auto& row : board::list_all_agents(board->agents)) dorv::board::write_json(w, row);
    w.end_array();
    return http_response::Json::parse(w.str());
  };
  const auto since_start =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - daemon.start);
  ctx->started_at_unix = common::unix_seconds_now() - since_start.count();
  // A broker request in flight (a long watch) counts as a job, so the daemon does not stop for
  // idleness under it.
  ctx->activity_mark = [&daemon]() -> std::shared_ptr<void> {
    daemon.activity.record(Clock::now());
    ++daemon.activity.jobs;
    return std::shared_ptr<void>(nullptr, [&daemon](void*) {
      --daemon.activity.jobs;
      daemon.activity.record(Clock::now());
    });
  };
  // The dashboard's GC views and purges go through the one registry worker.
  if (daemon.gc_registry)
    ctx->gc = [&daemon](wire::GcOp op, std::function<void(wire::GcReply)> done) {
      auto parsed = gc::registry::read_gc_op_value(op.value());
      if (!parsed) {
        done(wire::GcReply::error("invalid gc operation: " + parsed.error().message()));
        return true;
      }
      return daemon.gc_registry->submit(std::move(*parsed), [done](gc::registry::GcReply r) {
        wire::GcReply out;
        out.value() = nlohmann::ordered_json::parse(gc::registry::write_gc_reply(r));
        done(std::move(out));
      });
    };
  return ctx;
}

}  // namespace

void register_routes(http::Router& router, DaemonContext& ctx) {
  router.add_api_delegate(board::board_delegate(ctx.board));
  router.add_api_delegate(souls_http::souls_delegate());
  router.add_api_delegate(
      api_session_http::inject_delegate(api_sessions::service_for(ctx.state, ctx.board)));
  api_session_http::register_routes(router, api_sessions::service_for(ctx.state, ctx.board));
  dashboard_routes::register_routes(router, dashboard_context(ctx));
}

std::unique_ptr<DashboardListener> start_dashboard_listener(DaemonContext& ctx,
                                                            std::string dashboard_token,
                                                            std::string api_token) {
  auto out = std::make_unique<DashboardListener>();
  auto* self = out.get();
  auto bound = http_server::Server::bind_loopback(
      0, {}, [self](http_server::Request req) { self->router->handle(std::move(req)); });
  if (!bound) {
    common::log::note("dashboard listener failed to bind: {}", bound.error().message());
    return nullptr;
  }
  out->server = std::move(*bound);
  out->port = out->server->port();
  out->dashboard_token = std::move(dashboard_token);
  out->api_token = std::move(api_token);
  http::RouterContext rc;
  rc.port = out->port;
  rc.dashboard_token = out->dashboard_token;
  rc.api_token = out->api_token;
  rc.state_dir = ctx.state;
  rc.on_request = [&ctx] {
    ctx.activity.record(Clock::now());
    if (ctx.test) runtime_config::touch_test_activity(*ctx.test, Clock::now());
  };
  rc.after_request = [&ctx] {
    if (ctx.test) runtime_config::touch_test_activity(*ctx.test, Clock::now());
  };
  out->router = std::make_unique<http::Router>(std::move(rc));
  register_routes(*out->router, ctx);
  if (auto s = out->server->start("dorv-dashboard-http"); !s) {
    common::log::note("dashboard thread spawn failed: {}", s.error().message());
    return nullptr;
  }
  return out;
}

}  // namespace dorv::daemon::server
