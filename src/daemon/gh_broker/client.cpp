#include "daemon/gh_broker/client.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <charconv>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/http_server/server.hpp"
#include "daemon/dashboard_auth/capability_token.hpp"
#include "daemon/wire/records.hpp"
#include "settings/settings/accessors.hpp"
#include "strict_json/strict_json.hpp"
#include "vantor_api/http.hpp"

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

std::optional<HttpReply> post_json(const std::filesystem::path& state_dir, std::string_view route,
                                   std::string_view body, std::chrono::milliseconds timeout) {
  auto text = common::read_file(state_dir / "daemon.json", 1 << 20);
  if (!text) return std::nullopt;
  auto listener = wire::read_daemon_listener(*text);
  if (!listener || !listener->dashboard_port || !listener->dashboard_token ||
      listener->dashboard_token->empty())
    return std::nullopt;
  namespace vh = vantor_api::http;
  auto req = vh::default_post_request(
      "http://127.0.0.1:" + std::to_string(*listener->dashboard_port) + std::string(route));
  req.connect_timeout =
      std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(500));
  req.total_timeout = timeout;
  req.max_redirects = 0;
  vh::request_set_header(req, "Content-Type", "application/json");
  vh::request_set_header(req, "Cookie", "dorv_dashboard_token=" + *listener->dashboard_token);
  auto resp = vh::execute_blocking(req, body);
  if (!resp) return std::nullopt;  // a failed status is no reply either
  HttpReply out{resp->status(), {}};
  char buf[65536];
  for (;;) {
    auto n = resp->body().read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.body.append(buf, *n);
    if (out.body.size() > kMaxReplyBody) return std::nullopt;  // cut: the reply does not decode
  }
  return out;
}

std::optional<RecordedResponse> read(const BrokerClient& client, std::string_view endpoint,
                                     const std::optional<std::string>& hostname) {
  if (!common::utf8::valid(client.gh)) return std::nullopt;
  wire::ReadRequest req{client.gh,         std::string(endpoint), hostname,        client.env,
                        client.session_id, client.fresh,          ::isatty(0) == 1};
  auto reply = post_json(client.state_dir, "/gh/read", wire::write_read_request(req),
                         std::chrono::seconds(45));
  if (!reply || reply->status != 200 || reply->body.size() > kMaxReplyBody) return std::nullopt;
  auto rr = wire::read_read_reply(reply->body);
  if (!rr || rr->status < 200 || rr->status > 299) return std::nullopt;
  auto body = common::base64::decode(rr->body_b64);
  if (!body) return std::nullopt;
  if (rr->stale) std::fprintf(stderr, "%s\n", reserve_note(*rr->stale).c_str());
  return RecordedResponse{rr->status, std::move(rr->headers), std::move(*body)};
}

void invalidate(const BrokerClient& client, const std::optional<std::vector<std::string>>& tags) {
  std::string body = "{}";
  if (tags) {
    body = "{\"tags\":[";
    for (std::size_t i = 0; i < tags->size(); ++i) {
      if (i) body += ',';
      body += strict_json::quoted((*tags)[i]);
    }
    body += "]}";
  }
  (void)post_json(client.state_dir, "/gh/invalidate", body, std::chrono::milliseconds(500));
}

std::string reserve_note(const wire::StaleNote& note) {
  const std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  const auto reset = static_cast<std::int64_t>(std::min(note.reset_s, max));
  return "dorv: gh read broker: rate-limit reserve (" + std::to_string(note.remaining) + " of " +
         std::to_string(note.limit) + " requests left until " + common::utc_timestamp(reset) +
         "): a cached copy from " + std::to_string(note.age_ms / 1000) + "s ago, not a refresh";
}

std::uint64_t parse_reserve_pct(const std::optional<std::string>& env_value,
                                std::uint64_t fallback) {
  std::uint64_t v = fallback;
  if (env_value) {
    auto t = common::ascii::trim(*env_value);
    if (auto n = common::parse_decimal<std::uint64_t>(t, common::LeadingPlus::allowed)) v = *n;
  }
  return std::min<std::uint64_t>(v, 100);
}

std::uint64_t reserve_percent() {
  static std::mutex mu;
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> cached;  // (value, at ms)
  const std::uint64_t now = common::unix_ms_now();
  std::lock_guard lk(mu);
  if (cached && (now > cached->second ? now - cached->second : 0) < 60'000) return cached->first;
  std::uint64_t fallback = 10;
  if (auto home = common::home_dir())
    if (auto s = settings::git_gh_read_broker_reserve_pct(*home); s && *s) fallback = **s;
  const std::uint64_t v =
      parse_reserve_pct(common::env::get("DORV_GH_BROKER_RESERVE_PCT"), fallback);
  cached = {v, now};
  return v;
}

}  // namespace dorv::gh_broker::client
