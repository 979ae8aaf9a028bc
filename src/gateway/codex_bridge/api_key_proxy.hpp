#pragma once
// One request forwarded to an upstream that speaks the Messages dialect (the Messages API or an
// API-key provider): the admitted client headers, the gateway's own key when it holds one, one
// attempt over the upstream TLS settings without redirects, and the upstream's answer relayed with
// its own status. A transport failure is answered by the gateway; an answer cut by the upstream
// is left unterminated, so the client never takes it for complete.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::codex_bridge {

inline constexpr std::string_view kUpstreamTimeoutBody =
    R"({"error":{"type":"timeout_error","message":"upstream request timed out"}})";
static_assert(kUpstreamTimeoutBody.size() == 73);
inline constexpr std::string_view kUpstreamUnavailableBody =
    R"({"error":{"type":"api_error","message":"gateway upstream unavailable"}})";
static_assert(kUpstreamUnavailableBody.size() == 71);

struct ProxyRequest {
  std::string base_url;  // trailing "/" removed before the path is added
  std::string path;      // "/v1/messages" or "/v1/messages/count_tokens"
  std::string body;
  std::vector<std::pair<std::string, std::string>> client_headers;
  std::optional<std::string> api_key;  // sent as "Authorization: Bearer <key>"
  std::chrono::milliseconds timeout{300'000};
};

// The URL and headers the upstream receives.
std::string proxy_url(const ProxyRequest& request);
std::vector<std::pair<std::string, std::string>> proxy_headers(const ProxyRequest& request);

// Writes the whole answer through `write` (false: the client went away) and returns the status
// the client received.
using AnswerWriter = std::function<bool(std::string_view)>;
std::uint16_t proxy_messages_upstream(const ProxyRequest& request, const AnswerWriter& write,
                                      const std::atomic<bool>* shutdown = nullptr);

}  // namespace dorv::codex_bridge
