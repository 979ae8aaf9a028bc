#pragma once
// The reply helpers of the daemon's HTTP API: every reply goes out through send_response, which
// adds "Cache-Control: no-store"; JSON bodies are compact and errors take one of two shapes:
// {"code","message"} under /v1/ and {"error"} on the dashboard side.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include "core/http_server/server.hpp"

namespace dorv::daemon::http_response {

using http_server::Header;
using http_server::Request;

// What a route reads of a body; a longer body reaches it cut at this length.
inline constexpr std::size_t kBodyLimit = 16384;

// The routes that carry a message of up to 64 KiB (turns, injections) read this much, so that
// every message within that bound arrives whole even with each character JSON-escaped.
inline constexpr std::size_t kMessageBodyLimit = 6 * 65536 + 4096;

// Reads the body (answering "Expect: 100-continue" first), at most `cap` bytes.
common::Result<std::string> read_body(Request& req, std::size_t cap = kBodyLimit);

// The reply: the status, `header`, then "Cache-Control: no-store", and the body with its length.
// A reply that cannot be written is dropped without a word.
void send_response(Request req, std::uint16_t status, std::string_view body, Header header);
void respond_json(Request req, std::uint16_t status, std::string_view body);
void respond_html(Request req, std::uint16_t status, std::string_view body);
void respond_text(Request req, std::uint16_t status, std::string_view body);
// {"code":<code>,"message":<message>} as JSON.
void respond_error_json(Request req, std::uint16_t status, std::string_view code,
                        std::string_view message);
// {"error":<message>}, or {"error":"unknown"} when the text cannot be written as JSON.
std::string error_body(std::string_view message);
// {"code":<code>,"message":<message>}, or "{}" when it cannot be written.
std::string code_message_body(std::string_view code, std::string_view message);

// Equality whose time depends on the lengths only, never on where the first difference lies.
bool constant_time_equals(std::string_view a, std::string_view b);

// The Host check: exactly "127.0.0.1:<port>" or "localhost:<port>".
bool is_local_host(std::optional<std::string_view> host, std::uint16_t port);

// The dashboard capability: the `token` query value, else the first `dorv_dashboard_token` cookie.
bool has_dashboard_capability(std::string_view dashboard_token,
                              std::optional<std::string_view> token,
                              std::optional<std::string_view> cookie);

// 302 to `path` ("/" when empty) with the capability cookie; the query never follows.
void respond_capability_redirect(Request req, std::string_view dashboard_token,
                                 std::string_view path);

// The bearer check of /v1/: "Bearer " exactly, then the API token.
bool has_bearer_token(std::optional<std::string_view> authorization, std::string_view api_token);

}  // namespace dorv::daemon::http_response
