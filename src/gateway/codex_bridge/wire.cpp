#include "gateway/codex_bridge/wire.hpp"

#include <fmt/format.h>

namespace dorv::codex_bridge {

std::string_view gateway_reason(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 499:
      return "Client Closed Request";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

std::string response_bytes(std::uint16_t status, std::string_view content_type,
                           std::string_view body, bool head_only,
                           const std::vector<WireHeader>& extra) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n",
      status, gateway_reason(status), content_type, body.size());
  for (const auto& [name, value] : extra) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!head_only) out += body;
  return out;
}

std::string chunk_bytes(std::string_view data) {
  if (data.empty()) return "0\r\n\r\n";
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::string relay_head_bytes(std::uint16_t status, std::string_view content_type,
                             const std::optional<std::string>& retry_after,
                             const std::optional<std::string>& request_id,
                             std::string_view first_data) {
  std::string out = fmt::format(
      "HTTP/1.1 {} Upstream\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n",
      status, content_type);
  if (retry_after) out += fmt::format("Retry-After: {}\r\n", *retry_after);
  if (request_id) out += fmt::format("request-id: {}\r\n", *request_id);
  out += "\r\n";
  if (!first_data.empty()) out += chunk_bytes(first_data);
  return out;
}

ErrorReply error_reply(std::uint16_t status) {
  switch (status) {
    case 400:
      return {"invalid_request_error", "invalid request"};
    case 401:
      return {"authentication_error", "unauthorized"};
    case 404:
      return {"not_found_error", "not found"};
    case 408:
      return {"timeout_error", "request timeout"};
    case 413:
      return {"invalid_request_error", "request body too large"};
    case 431:
      return {"invalid_request_error", "request headers too large"};
    default:
      return {"api_error", "bridge error"};
  }
}

std::string error_reply_body(std::uint16_t status) {
  // Fixed texts: nothing in them needs escaping.
  const auto e = error_reply(status);
  return fmt::format(R"({{"error":{{"type":"{}","message":"{}"}}}})", e.type, e.message);
}

std::string error_response_bytes(std::uint16_t status) {
  return response_bytes(status, "application/json", error_reply_body(status));
}

}  // namespace dorv::codex_bridge
