/*
 * Builds the replies of the dashboard port and decides whether a request may have one. The JSON,
 * HTML and text helpers all end in `send_response`, while the redirect builds its own reply
 * because it sets a cookie. Each sender takes the request by value and uses it up, so a caller
 * must read what it needs from the request before moving it in. The checks work on header and
 * query text alone and treat an absent value as a refusal.
 */
#include "daemon/http_response/reply.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"

namespace dorv::daemon::http_response {

common::Result<std::string> read_body(Request& req, std::size_t cap) {
  return req.read_body(cap);
}

void send_response(Request req, std::uint16_t status, std::string_view body, Header header) {
  http_server::Reply r;
  r.status = status;
  r.headers.reserve(2);
  r.headers.push_back(std::move(header));
  // State and tokens change between requests, so no cache may keep a copy.
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body.assign(body);
  (void)std::move(req).respond(std::move(r));  // a client that went away is not our failure
}

void respond_json(Request req, std::uint16_t status, std::string_view body) {
  send_response(std::move(req), status, body, {"Content-Type", "application/json"});
}
void respond_html(Request req, std::uint16_t status, std::string_view body) {
  send_response(std::move(req), status, body, {"Content-Type", "text/html; charset=utf-8"});
}
void respond_text(Request req, std::uint16_t status, std::string_view body) {
  send_response(std::move(req), status, body, {"Content-Type", "text/plain; charset=utf-8"});
}

std::string code_message_body(std::string_view code, std::string_view message) {
  // `dump` throws on text that is not valid UTF-8; the caller then still gets a JSON object,
  // though without members.
  try {
    nlohmann::ordered_json j;
    j["code"] = code;
    j["message"] = message;
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

void respond_error_json(Request req, std::uint16_t status, std::string_view code,
                        std::string_view message) {
  respond_json(std::move(req), status, code_message_body(code, message));
}

std::string error_body(std::string_view message) {
  try {
    nlohmann::ordered_json j;
    j["error"] = message;
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    // The fallback keeps the "error" member, so a reader finds the same shape even when the
    // message could not be encoded.
    return R"({"error":"unknown"})";
  }
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  // The loop covers the shorter length only, so the lengths must count too: "abc" and "abcd" leave
  // `diff` at 0, but 3 ^ 4 is 7 and the result is false.
  std::size_t len_diff = a.size() ^ b.size();
  return (diff | (len_diff != 0)) == 0;
}

bool is_local_host(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  // A port has at most five digits, so the conversion cannot run out of room.
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  std::string_view p(digits, static_cast<std::size_t>(end - digits));
  std::string_view h = *host;
  auto colon = h.rfind(':');
  // The port is compared as text: for port 8080, "localhost:8080" passes, while "localhost:08080"
  // and a bare "localhost" do not.
  if (colon == std::string_view::npos || h.substr(colon + 1) != p) return false;
  auto name = h.substr(0, colon);
  return name == "127.0.0.1" || name == "localhost";
}

bool has_dashboard_capability(std::string_view dashboard_token,
                              std::optional<std::string_view> token,
                              std::optional<std::string_view> cookie) {
  // A wrong query token is not final; the cookie may still grant access.
  if (token && constant_time_equals(*token, dashboard_token)) return true;
  if (!cookie) return false;
  std::string_view rest = *cookie;
  for (;;) {
    auto semi = rest.find(';');
    const std::string_view piece = common::ascii::trim(rest.substr(0, semi));
    auto eq = piece.find('=');
    // The first cookie of this name decides, even if a later one would match. In "a=1;
    // dorv_dashboard_token=x" the first piece is passed over, the second is trimmed of its leading
    // space, and "x" is compared.
    if (eq != std::string_view::npos && piece.substr(0, eq) == "dorv_dashboard_token")
      return constant_time_equals(piece.substr(eq + 1), dashboard_token);
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

void respond_capability_redirect(Request req, std::string_view dashboard_token,
                                 std::string_view path) {
  http_server::Reply r;
  r.status = 302;
  r.headers.emplace_back("Location", path.empty() ? std::string("/") : std::string(path));
  // HttpOnly hides the cookie from page scripts, SameSite=Strict keeps it off requests that other
  // sites start, and Path=/ sends it with every path of the host. Without an expiry it lasts for
  // the browser session.
  r.headers.emplace_back("Set-Cookie", "dorv_dashboard_token=" + std::string(dashboard_token) +
                                           "; HttpOnly; SameSite=Strict; Path=/");
  r.headers.emplace_back("Cache-Control", "no-store");
  (void)std::move(req).respond(std::move(r));
}

bool has_bearer_token(std::optional<std::string_view> authorization, std::string_view api_token) {
  // The prefix is 7 characters long and matched by case, so "bearer x" is refused. A second space
  // would count as part of the token.
  if (!authorization || authorization->size() < 7 || !authorization->starts_with("Bearer "))
    return false;
  return constant_time_equals(authorization->substr(7), api_token);
}

}  // namespace dorv::daemon::http_response
