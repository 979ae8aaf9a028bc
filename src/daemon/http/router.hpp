#pragma once
// The daemon's HTTP router: Host check, the bearer scheme under /v1/ and the dashboard capability
// elsewhere, then the routes in a fixed order. Routes are registered by the modules that own them;
// the router itself serves only /v1/health and /v1/openapi.json.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_server/server.hpp"

namespace dorv::daemon::http {

using http_server::Request;

// The parts of a request a route looks at; none is percent-decoded.
struct RequestLine {
  std::string method;
  std::string url;                   // the request target as received
  std::string path;                  // up to the first "?"
  std::optional<std::string> query;  // after the first "?", absent without one
};
RequestLine split_request_line(std::string_view method, std::string_view url);

// Fixed facts of the listener, read-only after start.
struct RouterContext {
  std::uint16_t port = 0;
  std::string dashboard_token;
  std::string api_token;
  std::filesystem::path state_dir;
  // Called as a request comes in and again after it was answered (activity, test lifetime).
  std::function<void()> on_request;
  std::function<void()> after_request;
};

// A route that may decline: it answers and returns nothing, or gives the request back unchanged.
using Delegate = std::function<std::optional<Request>(Request, const RequestLine&)>;
// A route that always answers.
using Route = std::function<void(Request, const RequestLine&)>;

class Router {
 public:
  explicit Router(RouterContext ctx);

  const RouterContext& context() const { return ctx_; }

  // /v1/ delegates, tried in registration order after health and OpenAPI (board, souls, inject).
  void add_api_delegate(Delegate d);
  // What takes every /v1/ request left over (the API-session routes); until one is set the
  // leftovers get 404 "API route not found".
  void set_api_routes(Route r);

  // Dashboard side, after the capability check. Exact method and path.
  void add_dashboard_route(std::string method, std::string path, Route r);
  // A path prefix, tested before the exact paths of that method.
  void add_dashboard_prefix_route(std::string method, std::string prefix, Route r);
  // Every other GET (the dashboard page).
  void set_dashboard_page(Route r);

  // Serves one request; safe on many threads at once once registration is over.
  void handle(Request req) const;

 private:
  void api_branch(Request req, const RequestLine& line) const;
  void dashboard_branch(Request req, const RequestLine& line) const;

  RouterContext ctx_;
  std::vector<Delegate> api_delegates_;
  Route api_routes_;
  std::map<std::pair<std::string, std::string>, Route> exact_;
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefixes_;
  Route page_;
};

// The fixed 401 body of the /v1/ checks.
inline constexpr std::string_view kUnauthorizedBody =
    R"({"code":"unauthorized","message":"bearer authentication required"})";

}  // namespace dorv::daemon::http
