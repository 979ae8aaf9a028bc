#include "gateway/codex_bridge/relay_calls.hpp"

#include <array>

#include "gateway/serve_transport.hpp"
#include "vantor_api/async_engine.hpp"

namespace dorv::codex_bridge {
namespace {

namespace http = vantor_api::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The ChatGPT backend's host: a base URL naming it gets the backend's own paths.
constexpr std::string_view kChatgptHost = "chatgpt.com";
constexpr std::string_view kDefaultVersion = "0.171.0";

std::string_view trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

bool names_chatgpt(std::string_view base) {
  return base.find(kChatgptHost) != std::string::npos;
}

UpstreamError error_of(FailureKind kind, std::string cause = {}) {
  UpstreamError e;
  e.kind = kind;
  e.cause = std::move(cause);
  return e;
}

UpstreamError read_failure(const common::IoError& e, std::string_view text) {
  return io_timed_out(e) ? error_of(FailureKind::timeout)
                         : error_of(FailureKind::transport, std::string(text));
}

void set_header(Headers& headers, std::string name, std::string value) {
  if (!name.starts_with("x-") && !name.starts_with("X-"))
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(std::move(name), std::move(value));
}

// Reads the body whole, refusing one over `budget`.
common::Result<std::string, UpstreamError> read_budgeted(http::ResponseBody& body,
                                                         std::uint64_t budget,
                                                         std::string_view read_text) {
  std::string out;
  std::array<char, 8192> buf{};
  for (;;) {
    auto n = body.read(buf);
    if (!n) return std::unexpected(read_failure(n.error(), read_text));
    if (*n == 0) return out;
    if (out.size() + *n > budget) return std::unexpected(error_of(FailureKind::too_large));
    out.append(buf.data(), *n);
  }
}

// One POST; `on_answer` reads the live answer while its client still stands.
template <class OnAnswer>
auto post(const CodexRelayClient& client, const std::string& url, std::string_view accept,
          bool beta, std::string_view body, const std::atomic<bool>& cancel, OnAnswer on_answer)
    -> decltype(on_answer(std::declval<http::TransportResponse&>())) {
  if (cancel.load()) return std::unexpected(error_of(FailureKind::cancelled));
  auto config = serve_transport::upstream_transport_config();
  config.connect_timeout = std::chrono::duration_cast<http::Duration>(client.connect_timeout);
  config.read_timeout = client.read_timeout.count() > 0
                            ? std::chrono::duration_cast<http::Duration>(client.read_timeout)
                            : http::kYear;
  config.socket_watch = client.sockets;
  auto agent =
      http::TransportClient::create(vantor_api::async_engine::shared_engine(), std::move(config));
  if (!agent) return std::unexpected(error_of(FailureKind::transport, "connection failed"));
  http::TransportRequest req;
  req.method = http::HttpMethod::Post;
  req.url = url;
  req.headers = codex_request_headers(client, accept, beta);
  req.body = std::string(body);
  auto answer = agent->send(std::move(req));
  if (!answer) {
    return std::unexpected(io_timed_out(answer.error())
                               ? error_of(FailureKind::timeout)
                               : error_of(FailureKind::transport, "connection failed"));
  }
  return on_answer(*answer);
}

common::Result<UpstreamBody, UpstreamError> raw_call(const CodexRelayClient& client,
                                                     const std::string& url, std::string_view body,
                                                     const std::atomic<bool>& cancel,
                                                     std::uint64_t budget,
                                                     std::string_view read_text,
                                                     bool with_content_type) {
  return post(client, url, "application/json", true, body, cancel,
              [&](http::TransportResponse& answer) -> common::Result<UpstreamBody, UpstreamError> {
                UpstreamBody out;
                out.status = answer.status();
                if (with_content_type) {
                  if (auto type = answer.header("content-type")) out.content_type = *type;
                }
                auto read = read_budgeted(answer.body(), budget, read_text);
                if (!read) return std::unexpected(read.error());
                out.body = std::move(*read);
                return out;
              });
}

}  // namespace

bool io_timed_out(const common::IoError& e) {
  for (const common::IoError* at = &e; at; at = at->cause.get())
    if (at->kind == common::IoKind::TimedOut) return true;
  return false;
}

std::string codex_responses_url(std::string_view base_url) {
  const auto base = trimmed_base(base_url);
  if (base.ends_with("/responses")) return std::string(base);
  if (base.ends_with("/v1") || names_chatgpt(base_url)) return std::string(base) + "/responses";
  return std::string(base) + "/v1/responses";
}

std::string codex_search_url(std::string_view base_url) {
  const auto base = trimmed_base(base_url);
  if (base.ends_with("/alpha/search")) return std::string(base);
  return std::string(base) + "/alpha/search";
}

std::string codex_images_url(std::string_view base_url) {
  const auto base = trimmed_base(base_url);
  if (base.ends_with("/images/generations")) return std::string(base);
  if (names_chatgpt(base_url)) return std::string(base) + "/images/generations";
  return std::string(base) + "/v1/images/generations";
}

std::vector<std::pair<std::string, std::string>> codex_request_headers(
    const CodexRelayClient& client, std::string_view accept, bool beta) {
  const std::string version = client.version.value_or(std::string(kDefaultVersion));
  Headers h;
  set_header(h, "Content-Type", "application/json");
  set_header(h, "Accept", std::string(accept));
  set_header(h, "Authorization", client.authorization);
  set_header(h, "originator", "codex_cli_rs");
  set_header(h, "version", version);
  set_header(h, "session-id", client.session_id);
  set_header(h, "thread-id", client.session_id);
  set_header(h, "x-client-request-id", client.session_id);
  set_header(h, "User-Agent", "codex_cli_rs/" + version + " (dorv)");
  if (beta) set_header(h, "OpenAI-Beta", "responses=experimental");
  for (const auto& [name, value] : client.extra_headers) set_header(h, name, value);
  return h;
}

common::Result<UpstreamBody, UpstreamError> post_search(const CodexRelayClient& client,
                                                        std::string_view body,
                                                        const std::atomic<bool>& cancel) {
  return raw_call(client, codex_search_url(client.base_url), body, cancel, kSearchBudget,
                  "search response could not be read", true);
}

common::Result<UpstreamBody, UpstreamError> post_compact(const CodexRelayClient& client,
                                                         std::string_view body,
                                                         const std::atomic<bool>& cancel) {
  return raw_call(client, codex_responses_url(client.base_url) + "/compact", body, cancel,
                  kCompactBudget, "compact response could not be read", false);
}

common::Result<UpstreamBody, UpstreamError> post_images(const CodexRelayClient& client,
                                                        std::string_view body,
                                                        const std::atomic<bool>& cancel) {
  return raw_call(client, codex_images_url(client.base_url), body, cancel, kImagesBudget,
                  "images response could not be read", false);
}

common::Result<ImagesStreamOutcome, UpstreamError> post_images_stream(
    const CodexRelayClient& client, std::string_view body, const std::atomic<bool>& cancel,
    const UpstreamChunkSink& sink, std::uint64_t budget) {
  return post(
      client, codex_images_url(client.base_url), "text/event-stream", true, body, cancel,
      [&](http::TransportResponse& answer) -> common::Result<ImagesStreamOutcome, UpstreamError> {
        ImagesStreamOutcome out;
        if (answer.status() >= 400) {
          out.body.status = answer.status();
          auto read = read_budgeted(answer.body(), budget, "images response could not be read");
          if (!read) return std::unexpected(read.error());
          out.body.body = std::move(*read);
          return out;
        }
        std::uint64_t total = 0;
        std::array<char, 8192> buf{};
        for (;;) {
          if (cancel.load()) return std::unexpected(error_of(FailureKind::cancelled));
          auto n = answer.body().read(buf);
          if (!n)
            return std::unexpected(read_failure(n.error(), "images stream could not be read"));
          if (*n == 0) break;
          total += *n;
          if (total > budget) return std::unexpected(error_of(FailureKind::too_large));
          if (auto sent = sink(std::string_view(buf.data(), *n)); !sent)
            return std::unexpected(sent.error());
        }
        out.streamed = total;
        return out;
      });
}

}  // namespace dorv::codex_bridge
