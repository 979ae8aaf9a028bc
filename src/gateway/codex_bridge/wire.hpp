#pragma once
// The gateway's own bytes on the wire: one request per connection, `Connection: close` and
// `Cache-Control: no-store` on every response, the reason table, the fixed head of a streamed
// answer, chunk framing, the head of a relayed upstream answer (reason "Upstream") and the
// gateway's error reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::codex_bridge {

using WireHeader = std::pair<std::string, std::string>;

// 200 OK ... 504 Gateway Timeout; "Error" for a status outside the table.
std::string_view gateway_reason(std::uint16_t status);

inline constexpr std::string_view kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
static_assert(kSseHead.size() == 124);

// A whole response: the head, the extra headers in order, and the body unless `head_only`
// (Content-Length states the body's length either way).
std::string response_bytes(std::uint16_t status, std::string_view content_type,
                           std::string_view body, bool head_only = false,
                           const std::vector<WireHeader>& extra = {});

// One chunk: the length in lowercase hex, CRLF, the data, CRLF; an empty slice is the last chunk.
std::string chunk_bytes(std::string_view data);

// The head of an upstream answer passed through with its own status.
std::string relay_head_bytes(std::uint16_t status, std::string_view content_type,
                             const std::optional<std::string>& retry_after,
                             const std::optional<std::string>& request_id,
                             std::string_view first_data = {});

// The gateway's own request errors: {"error":{"type":...,"message":...}} chosen by status.
struct ErrorReply {
  std::string_view type;
  std::string_view message;
};
ErrorReply error_reply(std::uint16_t status);
std::string error_reply_body(std::uint16_t status);
std::string error_response_bytes(std::uint16_t status);

}  // namespace dorv::codex_bridge
