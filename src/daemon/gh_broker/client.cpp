#include "daemon/gh_broker/client.hpp"

#include <chrono>
#include <memory>

#include "common/ascii.hpp"
#include "core/http_server/server.hpp"
#include "daemon/dashboard_auth/capability_token.hpp"

namespace dorv::gh_broker::client {

namespace {
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool dropped_header(std::string_view name, std::string_view value) {
  for (std::string_view h :
       {"connection", "keep-alive", "content-length", "content-encoding", "transfer-encoding"})
    if (common::ascii::iequals(name, h)) return true;
  auto breaks = [](std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
  };
  return breaks(name) || breaks(value);
}

}  // namespace

std::string render_replay_response(const RecordedResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\n";
  for (const auto& [name, value] : r.headers)
    if (!dropped_header(name, value)) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

common::Result<std::string> start_replay_server(const RecordedResponse& response) {
  auto token = daemon::dashboard_auth::new_capability_token();
  if (!token) return common::fail(token.error().message());
  const std::string path = "/dorv-gh-replay/" + *token;
  auto reply = std::make_shared<const std::string>(render_replay_response(response));
  http_server::Limits limits;
  limits.idle = std::chrono::seconds(10);
  limits.head_deadline = std::chrono::seconds(10);
  limits.connection_thread = "dorv-gh-replay-conn";
  // Only this user's processes get the reply (the server refuses other peers); the secret path
  // stays on top of that.
  auto server =
      http_server::Server::bind_loopback(0, limits, [path, reply](http_server::Request req) {
        const bool ours = req.method() == "GET" && req.target() == path;
        auto w = std::move(req).respond_raw();
        (void)w.write(ours ? std::string_view(*reply) : kNotFound);
      });
  if (!server) return common::fail(server.error().message());
  const auto port = (*server)->port();
  if (auto started = (*server)->start("dorv-gh-replay"); !started)
    return common::fail(started.error().message());
  // The replay address serves for as long as the shim process lives.
  (void)server->release();
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace dorv::gh_broker::client
