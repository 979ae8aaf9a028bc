#include "gateway/codex_bridge/api_key_proxy.hpp"

#include <array>

#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/serve_transport.hpp"
#include "vantor_api/async_engine.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {
namespace {

namespace http = vantor_api::http;

bool timed_out(const vantor_api::IoError& e) {
  for (const vantor_api::IoError* at = &e; at; at = at->cause.get()) {
    if (at->kind == vantor_api::IoErrorKind::TimedOut) return true;
  }
  return false;
}

std::uint16_t gateway_failure(const vantor_api::IoError& e, const AnswerWriter& write) {
  const bool timeout = timed_out(e);
  const std::uint16_t status = timeout ? 504 : 502;
  (void)write(response_bytes(status, "application/json",
                             timeout ? kUpstreamTimeoutBody : kUpstreamUnavailableBody));
  return status;
}

}  // namespace

std::string proxy_url(const ProxyRequest& r) {
  std::string_view base = r.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + r.path;
}

std::vector<std::pair<std::string, std::string>> proxy_headers(const ProxyRequest& r) {
  std::vector<std::pair<std::string, std::string>> out{{"Content-Type", "application/json"}};
  for (const auto& h : r.client_headers) {
    if (forward_header(h.first, r.api_key.has_value())) out.push_back(h);
  }
  if (r.api_key) out.emplace_back("Authorization", "Bearer " + *r.api_key);
  return out;
}

std::uint16_t proxy_messages_upstream(const ProxyRequest& r, const AnswerWriter& write,
                                      const std::atomic<bool>* shutdown) {
  auto config = serve_transport::upstream_transport_config();
  config.connect_timeout = r.timeout;
  config.read_timeout = r.timeout;
  auto client =
      http::TransportClient::create(vantor_api::async_engine::shared_engine(), std::move(config));
  if (!client) return gateway_failure(client.error(), write);
  http::TransportRequest request;
  request.url = proxy_url(r);
  request.headers = proxy_headers(r);
  request.body = r.body;
  request.method = http::HttpMethod::Post;
  auto answer = client->send(std::move(request));
  if (!answer) return gateway_failure(answer.error(), write);

  const std::uint16_t status = answer->status();
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    if (auto v = answer->header(name)) return std::string(*v);
    return std::nullopt;
  };
  const std::string content_type = header("content-type").value_or("application/json");
  if (!write(relay_head_bytes(status, content_type, header("retry-after"), header("request-id")))) {
    return status;
  }
  std::array<char, 8192> buf{};
  for (;;) {
    if (shutdown && shutdown->load()) return status;
    auto n = answer->body().read(buf);
    // An answer the upstream cut short ends without its last chunk.
    if (!n) return status;
    if (*n == 0) break;
    if (!write(chunk_bytes(std::string_view(buf.data(), *n)))) return status;
  }
  (void)write(chunk_bytes({}));
  return status;
}

}  // namespace dorv::codex_bridge
