// The gateway's fixed bytes: reasons, whole responses, the streamed head, chunks, relayed heads
// and the error replies.
#include "gateway/codex_bridge/wire.hpp"

#include <gtest/gtest.h>

namespace dorv::codex_bridge {
namespace {

TEST(GatewayWire, ReasonTable) {
  // The last three rows share the fallback text: a status without an entry of its own reads
  // "Error", and that includes 500.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {200, "OK"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {499, "Client Closed Request"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {418, "Error"},
      {500, "Error"},
      {501, "Error"},
  };
  for (const auto& [status, reason] : cases) EXPECT_EQ(gateway_reason(status), reason) << status;
}

TEST(GatewayWire, WholeResponses) {
  // The length counts the body's bytes: {"status":"ok"} is 15.
  EXPECT_EQ(response_bytes(200, "application/json", R"({"status":"ok"})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}");
  // With head_only the body is left out but Content-Length still tells 15, as an answer to HEAD
  // should. The extra headers follow the fixed ones in the order given, and their names keep their
  // case.
  EXPECT_EQ(response_bytes(200, "application/json", R"({"status":"ok"})", /*head_only=*/true,
                           {{"X-A", "1"}, {"x-b", "two"}}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\nX-A: 1\r\nx-b: two\r\n\r\n");
  // An empty body still gets its Content-Length of 0.
  EXPECT_EQ(response_bytes(204, "text/plain", ""),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
}

TEST(GatewayWire, StreamedAndRelayedFraming) {
  // Pins the constant's length, so a changed header in the streamed head that adds or drops bytes
  // shows up here.
  EXPECT_EQ(kSseHead.size(), 124u);
  // The chunk size is the byte count in lowercase hex without padding: "event: ping" is 11 bytes
  // and two newlines make 13, so "d". In the next check 4096 gives "1000".
  EXPECT_EQ(chunk_bytes("event: ping\n\n"), "d\r\nevent: ping\n\n\r\n");
  EXPECT_EQ(chunk_bytes(std::string(4096, 'x')), "1000\r\n" + std::string(4096, 'x') + "\r\n");
  // An empty piece yields the zero chunk, which ends a chunked body. A caller must therefore not
  // pass empty data while more is to follow.
  EXPECT_EQ(chunk_bytes(""), "0\r\n\r\n");
  // A relayed head carries the upstream's status with the fixed reason "Upstream", not the text of
  // the reason table. Retry-After is written because it has a value, and the empty request id
  // leaves no line behind.
  EXPECT_EQ(relay_head_bytes(429, "application/json", "7", std::nullopt),
            "HTTP/1.1 429 Upstream\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Retry-After: 7\r\n\r\n");
  // The last argument travels with the head as the first chunk, so "abc" follows the blank line as
  // "3", "abc". With no such argument, as above, the bytes stop after the head.
  EXPECT_EQ(relay_head_bytes(200, "text/event-stream", std::nullopt, "req_1", "abc"),
            "HTTP/1.1 200 Upstream\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "request-id: req_1\r\n\r\n3\r\nabc\r\n");
}

TEST(GatewayWire, ErrorReplies) {
  // Clients read these bodies by type and message, so the exact bytes are compared, key order
  // included.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {400, R"({"error":{"type":"invalid_request_error","message":"invalid request"}})"},
      {401, R"({"error":{"type":"authentication_error","message":"unauthorized"}})"},
      {404, R"({"error":{"type":"not_found_error","message":"not found"}})"},
      {408, R"({"error":{"type":"timeout_error","message":"request timeout"}})"},
      {413, R"({"error":{"type":"invalid_request_error","message":"request body too large"}})"},
      {431, R"({"error":{"type":"invalid_request_error","message":"request headers too large"}})"},
      {502, R"({"error":{"type":"api_error","message":"bridge error"}})"},
  };
  for (const auto& [status, body] : cases) EXPECT_EQ(error_reply_body(status), body) << status;
  // The 80 is the length of the 431 body in the table above. starts_with leaves the remaining
  // headers and the body unchecked here.
  EXPECT_TRUE(error_response_bytes(431).starts_with(
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
      "Content-Length: 80\r\n"));
}

}  // namespace
}  // namespace dorv::codex_bridge
