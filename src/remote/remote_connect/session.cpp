#include "remote/remote_connect/session.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "entry/multicall/remote_assist.hpp"
#include "vantor_api/http.hpp"

namespace dorv::remote_connect::transport {

namespace {

const std::string kOriginError =
    "remote host must be an HTTPS origin (HTTP is allowed on loopback)";

bool is_origin_loopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::optional<std::string> string_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// At most `limit` + 1 bytes of the body: more than `limit` is reported by the size.
common::Result<std::string, common::IoError> read_capped(vantor_api::http::ResponseBody& body,
                                                         std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    auto n = body.read(std::span<char>(buf, std::min(sizeof buf, limit + 1 - out.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

bool success(std::uint16_t status) {
  return status >= 200 && status < 300;
}

}  // namespace

common::Result<Url> parse_remote_origin(std::string_view host) {
  std::string text = host.find("://") != std::string_view::npos ? std::string(host)
                                                                : "https://" + std::string(host);
  auto url = parse_url(text);
  if (!url) return common::fail(std::string("invalid remote host"));
  const bool scheme_ok =
      url->scheme == "https" || (url->scheme == "http" && is_origin_loopback(url->host));
  if (!scheme_ok || !url->username.empty() || url->password || url->path != "/" || url->query ||
      url->fragment || url->host.empty())
    return common::fail(kOriginError);
  return *url;
}

bool valid_keyword(std::string_view k) {
  constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  if (k.size() != 11 || k[5] != '-') return false;
  for (std::size_t i = 0; i < k.size(); ++i)
    if (i != 5 && alphabet.find(k[i]) == std::string_view::npos) return false;
  return true;
}

std::optional<Session> parse_session(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Session s;
  auto keyword = string_member(j, "keyword");
  auto ws = string_member(j, "ws_url");
  auto token = string_member(j, "client_token");
  if (!keyword || !ws || !token) return std::nullopt;
  s.keyword = *keyword;
  s.ws_url = *ws;
  s.client_token = *token;
  // Present but of the wrong type is not a session either.
  auto optional_string = [&](const char* name, std::optional<std::string>& out) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::optional<std::string> model;
  if (!optional_string("session_id", s.session_id) || !optional_string("mode", s.mode) ||
      !optional_string("proxy_model", model))
    return std::nullopt;
  if (model) s.proxy_model = *model;
  if (auto e = j.find("e2e"); e != j.end() && !e->is_null()) {
    if (!e->is_number_unsigned()) return std::nullopt;
    s.e2e = true;
  }
  return s;
}

common::Result<RemoteSession> check_session(const Url& origin, Session session, bool require_e2e,
                                            nlohmann::ordered_json identity) {
  if (!valid_keyword(session.keyword)) return common::fail(std::string("invalid remote keyword"));
  auto ws = parse_url(session.ws_url);
  if (!ws) return common::fail(std::string("invalid remote WebSocket URL"));
  const std::string_view want = origin.scheme == "https" ? "wss" : "ws";
  if (ws->scheme != want || ws->host != origin.host ||
      ws->port_or_default() != origin.port_or_default() || !ws->username.empty() || ws->password ||
      ws->path != "/ws/client")
    return common::fail(std::string("remote WebSocket must use the session server's origin"));
  std::optional<std::string> token;
  for (auto& [name, value] : ws->query_pairs())
    if (name == "token") {
      token = value;
      break;
    }
  if (!token || *token != session.client_token)
    return common::fail(std::string("remote session bearer does not match its socket"));
  RemoteSession r;
  r.origin = origin;
  r.require_e2e = require_e2e || session.e2e;
  if (require_e2e) r.client_info = std::move(identity);
  r.session = std::move(session);
  return r;
}

std::chrono::seconds startup_window(std::optional<std::string_view> value) {
  std::uint64_t secs = 60;
  if (value) {
    std::string_view t = common::utf8::trim_white_space(*value);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (!t.empty() && t[0] != '+' && t[0] != '-')
      if (auto n = common::parse_decimal<std::uint64_t>(t)) secs = *n;
  }
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 1, 60));
}

bool requires_e2e(const Url& origin, std::optional<std::string_view> require_value) {
  if (require_value && *require_value == "1") return true;
  return origin.host == multicall::kRemoteServiceHost;
}

nlohmann::ordered_json client_identity() {
  nlohmann::ordered_json id;
  std::string host;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) host = common::utf8::trim_white_space(name);
  for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
    if (!host.empty()) break;
    if (auto v = common::env::get(var))
      host = common::utf8::trim_white_space(common::utf8::lossy(*v));
  }
  id["host"] = host;
  id["user"] = nullptr;
  if (auto home = common::home_dir()) {
    std::string last = common::utf8::lossy(home->lexically_normal().filename().string());
    if (last.empty())
      last = common::utf8::lossy(home->lexically_normal().parent_path().filename().string());
    if (!last.empty()) id["user"] = last;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  id["cwd"] = ec ? nlohmann::ordered_json(nullptr)
                 : nlohmann::ordered_json(common::utf8::lossy(cwd.string()));
  return id;
}

nlohmann::ordered_json session_request(const nlohmann::ordered_json& identity, bool require_e2e,
                                       std::optional<std::string_view> mode) {
  nlohmann::ordered_json client;
  client["os"] = "windows";
  client["dorv_version"] = std::string(common::kVersion);
  if (!require_e2e)
    for (auto& [k, v] : identity.items()) client[k] = v;
  nlohmann::ordered_json body;
  body["client"] = std::move(client);
  if (mode) body["mode"] = std::string(*mode);
  return body;
}

std::chrono::milliseconds retry_delay(std::uint32_t& attempt) {
  const std::uint64_t base =
      std::min<std::uint64_t>(500ull << std::min<std::uint32_t>(attempt, 16), 15000);
  double u = 0.5;
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) == static_cast<ssize_t>(sizeof r)) u = r / 4294967295.0;
  if (attempt != UINT32_MAX) ++attempt;
  const double ms = static_cast<double>(base) - static_cast<double>(base) * 0.5 * u;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

void print_retry_notice(std::string_view display) {
  std::fprintf(stderr, "remote: cannot reach %.*s yet; retrying (Ctrl+C to stop)\n",
               static_cast<int>(display.size()), display.data());
}

common::Result<RemoteSession> create_remote_session(const Url& origin,
                                                    std::optional<std::string_view> mode) {
  const std::string display = origin.host.empty() ? "the remote server" : origin.host;
  // Only the built-in service has a remembered peer.
  std::optional<SocketAddress> remembered;
  if (auto path = peer_record_path(origin, common::home_dir()))
    remembered = read_peer_record(*path);
  const auto deadline = std::chrono::steady_clock::now() +
                        startup_window(common::env::get("DORV_REMOTE_STARTUP_WINDOW_SECS"));
  // One resolution of the service host for the whole session, creation included.
  auto resolver = std::make_shared<ResolverState>();
  std::function<Attempt<RemoteSession>()> attempt = [&]() -> Attempt<RemoteSession> {
    const bool require = requires_e2e(origin, common::env::get("DORV_REMOTE_REQUIRE_E2E"));
    auto identity = client_identity();
    auto client = service_client(origin, resolver, remembered);
    if (!client) return Fatal{client.error().message()};
    auto sent = client->send(vantor_api::http::HttpMethod::Post, "api/remote/sessions",
                             {{"Content-Type", "application/json"}},
                             session_request(identity, require, mode).dump());
    const std::string could_not = "could not create remote session";
    if (!sent) return Transient{could_not};
    if (const auto s = sent->status(); !success(s)) {
      if (s == 408 || s == 429 || s >= 500) return Transient{could_not};
      return Fatal{could_not};
    }
    auto body = read_capped(sent->body(), kMaxSessionBody);
    if (!body) return Transient{"could not read remote session"};
    if (body->size() > kMaxSessionBody) return Fatal{"oversized remote session response"};
    auto session = parse_session(*body);
    if (!session) return Fatal{"invalid remote session response"};
    auto checked = check_session(origin, std::move(*session), require, std::move(identity));
    if (!checked) return Fatal{checked.error().message()};
    checked->peer_slot->set(remembered);
    checked->resolver = resolver;
    return std::move(*checked);
  };
  return retry_within(deadline, display, attempt);
}

std::optional<std::string> poll_remote_status(const Url& origin, const RemoteSession& session) {
  auto client = service_client(origin, session.resolver, session.peer_slot->get());
  if (!client) return std::nullopt;
  auto sent = client->send(
      vantor_api::http::HttpMethod::Get,
      "api/remote/status?" + vantor_api::http::encode_form({{"keyword", session.session.keyword}}));
  if (!sent || !success(sent->status())) return std::nullopt;
  auto body = read_capped(sent->body(), kMaxStatusBody);
  if (!body || body->size() > kMaxStatusBody) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return string_member(j, "state");
}

}  // namespace dorv::remote_connect::transport

namespace dorv::remote_connect {

std::optional<std::string> close_reason_message(std::string_view state) {
  const std::string service(multicall::kRemoteServiceHost);
  if (state == "ended" || state == "disconnect")
    return service + " has ended a connection to this client.";
  if (state == "denied") return service + " denied this connection.";
  if (state == "expired")
    return "This keyword expired. Run `dorv remote connect " + service + "` again.";
  return std::nullopt;
}

}  // namespace dorv::remote_connect
