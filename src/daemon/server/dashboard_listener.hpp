#pragma once
// The daemon's HTTP listener: the dashboard port on 127.0.0.1, the router with every route
// registered, served on the thread "dorv-dashboard-http".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/http_server/server.hpp"
#include "daemon/http/router.hpp"
#include "daemon/server/daemon.hpp"

namespace dorv::daemon::server {

struct DashboardListener {
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http_server::Server> server;
  std::uint16_t port = 0;
  std::string dashboard_token, api_token;
};

// Binds, registers the routes and starts the thread. A bind or thread failure is a note on
// standard error and none: the daemon runs on without its HTTP API.
std::unique_ptr<DashboardListener> start_dashboard_listener(DaemonContext& ctx,
                                                            std::string dashboard_token,
                                                            std::string api_token);

// Every route of the daemon's HTTP API, in the order the router tries them.
void register_routes(http::Router& router, DaemonContext& ctx);

}  // namespace dorv::daemon::server
