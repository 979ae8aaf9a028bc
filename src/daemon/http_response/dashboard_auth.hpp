#pragma once
// The checks every request of the dashboard port passes before it is routed: the Host must name
// the loopback listener itself, `/v1/` callers present the API token as a bearer token, and
// every other path needs the dashboard capability (the `token` query parameter once, then the
// cookie that the capability redirect sets).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::daemon::http_response {

inline constexpr std::string_view kDashboardCookie = "dorv_dashboard_token";

// "127.0.0.1:<port>" or "localhost:<port>", byte for byte.
bool is_allowed_host(std::optional<std::string_view> host, std::uint16_t port);
bool has_dashboard_capability(std::string_view token, std::optional<std::string_view> query_token,
                              std::optional<std::string_view> cookie);
// The raw value of the first "token" pair of the query (the text after the first "?").
std::optional<std::string_view> query_token(std::optional<std::string_view> query);
// Compares without an early exit, so the time taken does not tell where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);
// The first Authorization value is "Bearer " followed by exactly the API token.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view api_token);

// The headers of the 302 that turns the query capability into a cookie (the body is empty).
std::vector<std::pair<std::string, std::string>> capability_redirect_headers(std::string_view token,
                                                                             std::string_view path);

}  // namespace dorv::daemon::http_response
