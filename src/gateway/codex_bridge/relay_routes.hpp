#pragma once
// The image and search routes, served by the Codex backend whatever the client's dialect: each
// request sets up its own Codex client, sends one relay call and passes the backend's answer on
// (a streamed image answer chunk by chunk under the fixed event-stream head).
#include <atomic>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/relay_calls.hpp"
#include "gateway/codex_bridge/request_log.hpp"
#include "gateway/codex_bridge/router.hpp"

namespace dorv::codex_bridge {

// The Codex client of one request: the options' base URL with the test credential, else the
// resolved Codex login; a fresh session id and the gateway's time-outs.
common::Result<CodexRelayClient, PipelineError> new_codex_client(const GatewayOptions& options);

// What one route's requests need of their gateway.
struct RelayRouteContext {
  const GatewayOptions& options;
  RequestLog* log = nullptr;
  const std::atomic<bool>& shutdown;
};

// /v1/images/generations (edit false) or /v1/images/edits, with the body already read and the
// Codex route known to be served.
void serve_images(http_server::Request request, const RelayRouteContext& context,
                  const RequestHead& head, std::string body, bool edit);
// /v1/alpha/search, likewise.
void serve_alpha_search(http_server::Request request, const RelayRouteContext& context,
                        std::string body);

// The compact body to send: unchanged without "stream", rewritten without a "stream" that is not
// true; a body that is not a JSON object, or asks for a stream, is refused with the text to show.
struct CompactBody {
  std::optional<std::string> body;
  std::string refusal;
};
CompactBody prepare_compact_body(std::string_view body);
// /v1/responses/compact: the route check, the body and one compact relay call to the backend.
void serve_responses_compact(http_server::Request request, const RelayRouteContext& context,
                             std::string body);

}  // namespace dorv::codex_bridge
