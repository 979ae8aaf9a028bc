#pragma once
// The single-shot calls to the Codex backend whose answers the gateway mostly relays: search,
// the compact relay and the image calls, JSON or streamed. None retries or refreshes a credential;
// each runs once on the caller's thread with the client's connect and read time-outs, over the
// upstream TLS settings and without redirects (the request carries the subscription token). An
// answer over the call's budget is a too-large failure, never cut and passed on as complete.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {

// The Codex client of one gateway request.
struct CodexRelayClient {
  std::string base_url;
  std::string authorization;  // the whole header value
  // ChatGPT-Account-ID first when there is one, then the credential's own headers.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::string> version;  // "0.171.0" when absent
  std::string session_id;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds read_timeout{300'000};  // zero: none
  std::shared_ptr<vantor_api::http::SocketWatch> sockets;
};

// Whether a failure of the HTTP client, or any cause under it, is an I/O time-out.
bool io_timed_out(const common::IoError& e);

// URL rules (trailing slashes do not count; the host test looks for the ChatGPT backend's host).
std::string codex_responses_url(std::string_view base_url);
std::string codex_search_url(std::string_view base_url);
std::string codex_images_url(std::string_view base_url);

// The fixed headers in their order, then the extra ones. A name not beginning with "x-" replaces
// every earlier header of exactly that name.
std::vector<std::pair<std::string, std::string>> codex_request_headers(
    const CodexRelayClient& client, std::string_view accept, bool beta);

inline constexpr std::uint64_t kSearchBudget = 33'554'432;
inline constexpr std::uint64_t kCompactBudget = 33'554'432;
inline constexpr std::uint64_t kImagesBudget = 67'108'864;

struct UpstreamBody {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;  // search only
  std::string body;
};

common::Result<UpstreamBody, UpstreamError> post_search(const CodexRelayClient& client,
                                                        std::string_view body,
                                                        const std::atomic<bool>& cancel);
common::Result<UpstreamBody, UpstreamError> post_compact(const CodexRelayClient& client,
                                                         std::string_view body,
                                                         const std::atomic<bool>& cancel);
common::Result<UpstreamBody, UpstreamError> post_images(const CodexRelayClient& client,
                                                        std::string_view body,
                                                        const std::atomic<bool>& cancel);

// Given each chunk of a successful streamed image answer (1 to 8192 bytes).
using UpstreamChunkSink = std::function<common::Result<void, UpstreamError>(std::string_view)>;
// A success status streamed whole (`streamed` counts its bytes), or a failure status read whole.
struct ImagesStreamOutcome {
  std::optional<std::uint64_t> streamed;
  UpstreamBody body;  // without `streamed`
};
common::Result<ImagesStreamOutcome, UpstreamError> post_images_stream(
    const CodexRelayClient& client, std::string_view body, const std::atomic<bool>& cancel,
    const UpstreamChunkSink& sink, std::uint64_t budget = kImagesBudget);

}  // namespace dorv::codex_bridge
