#include "daemon/http/router.hpp"

#include <nlohmann/json.hpp>

#include "daemon/http/openapi.hpp"
#include "daemon/http_response/reply.hpp"

namespace dorv::daemon::http {

namespace hr = http_response;

RequestLine split_request_line(std::string_view method, std::string_view url) {
  RequestLine l;
  l.method = std::string(method);
  l.url = std::string(url);
  auto q = url.find('?');
  l.path = std::string(url.substr(0, q));
  if (q != std::string_view::npos) l.query = std::string(url.substr(q + 1));
  return l;
}

namespace {

// The raw `token` value of a query: the first piece named exactly "token" that has "=".
std::optional<std::string_view> query_token(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token") return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

Router::Router(RouterContext ctx) : ctx_(std::move(ctx)) {}

void Router::add_api_delegate(Delegate d) {
  api_delegates_.push_back(std::move(d));
}
void Router::set_api_routes(Route r) {
  api_routes_ = std::move(r);
}
void Router::add_dashboard_route(std::string method, std::string path, Route r) {
  exact_[{std::move(method), std::move(path)}] = std::move(r);
}
void Router::add_dashboard_prefix_route(std::string method, std::string prefix, Route r) {
  prefixes_.push_back({{std::move(method), std::move(prefix)}, std::move(r)});
}
void Router::set_dashboard_page(Route r) {
  page_ = std::move(r);
}

void Router::handle(Request req) const {
  if (ctx_.on_request) ctx_.on_request();
  auto line = split_request_line(req.method(), req.target());
  if (line.path.size() >= 4 && line.path.starts_with("/v1/"))
    api_branch(std::move(req), line);
  else
    dashboard_branch(std::move(req), line);
  if (ctx_.after_request) ctx_.after_request();
}

void Router::api_branch(Request req, const RequestLine& line) const {
  if (!hr::is_local_host(req.header("Host"), ctx_.port) ||
      !hr::has_bearer_token(req.header("Authorization"), ctx_.api_token)) {
    hr::send_response(std::move(req), 401, kUnauthorizedBody, {"Content-Type", "application/json"});
    return;
  }
  if (line.method == "GET" && line.path == "/v1/health") {
    hr::respond_json(std::move(req), 200, R"({"status":"ok","api_version":"v1"})");
    return;
  }
  if (line.method == "GET" && line.path == "/v1/openapi.json") {
    hr::respond_json(std::move(req), 200, openapi_document_text());
    return;
  }
  for (const auto& d : api_delegates_) {
    auto back = d(std::move(req), line);
    if (!back) return;
    req = std::move(*back);
  }
  if (api_routes_) {
    api_routes_(std::move(req), line);
    return;
  }
  hr::respond_error_json(std::move(req), 404, "not_found", "API route not found");
}

void Router::dashboard_branch(Request req, const RequestLine& line) const {
  auto cookie = req.header("Cookie");
  auto token = query_token(line.query);
  if (!hr::is_local_host(req.header("Host"), ctx_.port) ||
      !hr::has_dashboard_capability(ctx_.dashboard_token, token, cookie)) {
    hr::respond_json(std::move(req), 403, hr::error_body("dashboard capability required"));
    return;
  }
  if (token && hr::constant_time_equals(*token, ctx_.dashboard_token)) {
    hr::respond_capability_redirect(std::move(req), ctx_.dashboard_token, line.path);
    return;
  }
  for (const auto& [key, route] : prefixes_)
    if (key.first == line.method && line.path.starts_with(key.second)) {
      route(std::move(req), line);
      return;
    }
  if (auto it = exact_.find({line.method, line.path}); it != exact_.end()) {
    it->second(std::move(req), line);
    return;
  }
  if (line.method == "GET" && page_) {
    page_(std::move(req), line);
    return;
  }
  hr::respond_text(std::move(req), 404, "not found");
}

}  // namespace dorv::daemon::http
