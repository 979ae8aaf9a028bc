/*
 * Sends one POST with fixed time limits and sorts the outcome: a reply, an HTTP error status
 * turned back into a reply, or a failure in the caller's wording. The caller thus reads a refusal
 * by the server as data.
 */
#include "core/device_flow/exchange.hpp"

#include <chrono>

#include "vantor_api/http.hpp"

namespace dorv::device_flow {

namespace {
namespace http = vantor_api::http;
constexpr std::chrono::seconds kExchangeLimit{30};
constexpr std::chrono::seconds kConnectLimit{10};
}  // namespace

common::Result<Reply> post(const std::string& url, std::string_view content_type,
                           const HeaderPairs& headers, std::string_view body,
                           const ExchangeWords& words) {
  http::HttpRequest r = http::default_post_request(url);
  // A stalled identity server cannot hold the login past the deadline.
  r.total_timeout = kExchangeLimit;
  r.connect_timeout = kConnectLimit;
  r.read_timeout = kExchangeLimit;
  r.max_redirects = 0;
  http::request_set_header(r, "Content-Type", content_type);
  http::request_set_header(r, "Accept", "application/json");
  for (const auto& [n, v] : headers) http::request_set_header(r, n, v);
  auto sent = http::execute_blocking(r, body);
  if (sent) {
    const auto status = sent->status();
    auto text = http::read_body_text(std::move(*sent));
    if (!text) return common::fail(std::string(words.read_failed) + text.error().message());
    return Reply{status, std::move(*text)};
  }
  // The client delivers an error status as a failure, but a device login needs its body: a token
  // endpoint says "authorization_pending" in the JSON of a 400 answer.
  if (const auto* s = sent.error().status_error()) {
    Reply reply{s->status, {}};
    if (s->response) {
      auto text = http::read_body_text(std::move(*s->response));
      // A failed read here keeps the status and leaves the body empty, whereas for a successful
      // response it fails the call.
      if (text) reply.body = std::move(*text);
    }
    return reply;
  }
  return common::fail(std::string(words.request_failed) + sent.error().message());
}

}  // namespace dorv::device_flow
