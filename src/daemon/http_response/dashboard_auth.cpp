#include "daemon/http_response/dashboard_auth.hpp"

namespace dorv::daemon::http_response {

namespace {
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

bool is_allowed_host(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  const std::string p = std::to_string(port);
  return *host == "127.0.0.1:" + p || *host == "localhost:" + p;
}

bool has_dashboard_capability(std::string_view token, std::optional<std::string_view> query,
                              std::optional<std::string_view> cookie) {
  if (query && constant_time_equals(*query, token)) return true;
  if (!cookie) return false;
  std::string_view rest = *cookie;
  for (;;) {
    auto semi = rest.find(';');
    std::string_view piece = trim(rest.substr(0, semi));
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == kDashboardCookie)
      return constant_time_equals(trim(piece.substr(eq + 1)), token);
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

std::optional<std::string_view> query_token(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "token") return pair.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  std::size_t diff = a.size() ^ b.size();
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view api_token) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization || !authorization->starts_with(kPrefix)) return false;
  return constant_time_equals(authorization->substr(kPrefix.size()), api_token);
}

std::vector<std::pair<std::string, std::string>> capability_redirect_headers(
    std::string_view token, std::string_view path) {
  return {{"Location", path.empty() ? std::string("/") : std::string(path)},
          {"Set-Cookie", std::string(kDashboardCookie) + "=" + std::string(token) +
                             "; HttpOnly; SameSite=Strict; Path=/"},
          {"Cache-Control", "no-store"}};
}

}  // namespace dorv::daemon::http_response
