#include "gateway/codex_bridge/relay_routes.hpp"

#include <sys/random.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "gateway/codex_bridge/client_version.hpp"
#include "gateway/codex_bridge/codex_routes.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/stream.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/images_ingress/images.hpp"

namespace dorv::codex_bridge {
namespace {

// A version-4 UUID of the system's random source; a fixed one when the source fails, since the
// session id only groups the backend's logs.
std::string new_session_id() {
  unsigned char b[16] = {};
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    return "00000000-0000-4000-8000-000000000000";
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

// The status of a failed set-up or call: credentials 503, a time-out 504, anything else 502.
std::uint16_t failure_status(FailureKind kind) {
  if (kind == FailureKind::credentials) return 503;
  if (kind == FailureKind::timeout) return 504;
  return 502;
}

void write(http_server::Request& request, std::string_view bytes) {
  auto w = std::move(request).respond_raw();
  w.write(bytes);
}

std::string images_failure_text(std::uint16_t status) {
  if (status == 503) return "Codex credentials are unavailable; run `dorv auth login codex`";
  if (status == 504) return "the Codex upstream timed out before returning an image";
  return "the Codex upstream failed before returning an image";
}

std::string search_failure_text(std::uint16_t status) {
  if (status == 503) return "Codex credentials are unavailable; run `dorv auth login codex`";
  if (status == 504) return "the Codex upstream timed out before returning a search answer";
  return "the Codex upstream failed before returning a search answer";
}

// The gateway is stopping or the client left: nobody is there to answer.
bool nobody_listens(FailureKind kind) {
  return kind == FailureKind::cancelled || kind == FailureKind::downstream;
}

}  // namespace

common::Result<CodexRelayClient, PipelineError> new_codex_client(const GatewayOptions& options) {
  auto upstream = codex_upstream_settings(options);
  if (!upstream) return std::unexpected(upstream.error());
  CodexRelayClient c;
  c.base_url = upstream->base_url;
  c.authorization = upstream->authorization;
  c.extra_headers = upstream->extra_headers;
  c.session_id = new_session_id();
  if (upstream->dynamic_version) c.version = codex_client_version(false);
  c.connect_timeout = std::chrono::seconds(30);
  c.read_timeout = options.upstream_read_timeout;
  c.sockets = upstream->sockets;
  return c;
}

void serve_images(http_server::Request request, const RelayRouteContext& context,
                  const RequestHead& head, std::string body, bool edit) {
  std::string content_type;
  for (const auto& [name, value] : head.headers) {
    if (common::ascii::iequals(name, "content-type")) {
      content_type = value;
      break;
    }
  }
  auto parsed = edit ? images_ingress::parse_edit_request(body, content_type)
                     : images_ingress::parse_json_request(body);
  body.clear();
  if (!parsed) {
    log_request_rejected(context.log, 400, "invalid_image_request");
    return write(request, openai_error_reply_bytes(400, parsed.error().text));
  }
  auto client = new_codex_client(context.options);
  if (!client) {
    const auto status = failure_status(client.error().kind);
    log_request_rejected(context.log, status, "images_credentials");
    return write(request, openai_error_reply_bytes(status, images_failure_text(status)));
  }
  const auto fail_before_answer = [&](const UpstreamError& e) {
    if (nobody_listens(e.kind)) return;
    const auto status = failure_status(e.kind);
    log_request_rejected(context.log, status, "images_upstream_failure");
    write(request, openai_error_reply_bytes(status, images_failure_text(status)));
  };
  if (!parsed->stream) {
    auto answer = post_images(*client, parsed->body, context.shutdown);
    if (!answer) return fail_before_answer(answer.error());
    return write(request, response_bytes(answer->status, "application/json", answer->body));
  }
  auto client_writer = std::move(request).respond_raw();
  AnswerWriter writer(client_writer);
  const auto send_timeout = context.options.upstream_read_timeout.count() == 0
                                ? std::chrono::milliseconds(300'000)
                                : context.options.upstream_read_timeout;
  SseSink sink(writer, send_timeout);
  const UpstreamChunkSink to_client =
      [&](std::string_view piece) -> common::Result<void, UpstreamError> {
    if (sink.send(piece)) return {};
    UpstreamError e;
    e.kind = FailureKind::downstream;
    e.cause = "client went away";
    return std::unexpected(e);
  };
  auto outcome = post_images_stream(*client, parsed->body, context.shutdown, to_client);
  const auto end_stream = [&] {
    // An empty success still gets a complete event stream.
    if (!sink.head_sent() && !writer.write(kSseHead)) return;
    if (!writer.write(chunk_bytes({}))) client_writer.close();
  };
  if (outcome && !outcome->streamed) {
    writer.write(response_bytes(outcome->body.status, "application/json", outcome->body.body));
    return;
  }
  if (outcome || outcome.error().kind == FailureKind::downstream) {
    if (sink.head_sent() || outcome) end_stream();
    return;
  }
  if (sink.head_sent()) {
    log_request_rejected(context.log, 502, "images_stream_upstream_failure");
    // The client is told the stream broke, so a cut answer is never taken for a whole one.
    (void)sink.send(relay_error_event(outcome.error().kind == FailureKind::timeout));
    end_stream();
    return;
  }
  if (outcome.error().kind == FailureKind::cancelled) return;
  const auto status = failure_status(outcome.error().kind);
  log_request_rejected(context.log, status, "images_upstream_failure");
  writer.write(openai_error_reply_bytes(status, images_failure_text(status)));
}

void serve_alpha_search(http_server::Request request, const RelayRouteContext& context,
                        std::string body) {
  const std::string prepared = strip_prompt_cache_fields(body);
  body.clear();
  auto client = new_codex_client(context.options);
  if (!client) {
    const auto status = failure_status(client.error().kind);
    log_request_rejected(context.log, status, "alpha_search_credentials");
    return write(request, error_field_reply_bytes(status, search_failure_text(status)));
  }
  auto answer = post_search(*client, prepared, context.shutdown);
  if (!answer) {
    if (nobody_listens(answer.error().kind)) return;
    const auto status = failure_status(answer.error().kind);
    log_request_rejected(context.log, status, "alpha_search_upstream_failure");
    return write(request, error_field_reply_bytes(status, search_failure_text(status)));
  }
  write(request, response_bytes(answer->status, answer->content_type.value_or("application/json"),
                                answer->body));
}

CompactBody prepare_compact_body(std::string_view body) {
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return {std::nullopt, "request body is not valid JSON"};
  const auto stream = doc.find("stream");
  if (stream == doc.end()) return {std::string(body), {}};
  if (*stream == true) return {std::nullopt, "Streaming not supported for compact responses"};
  doc.erase("stream");
  return {doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {}};
}

void serve_responses_compact(http_server::Request request, const RelayRouteContext& context,
                             std::string body) {
  const auto& o = context.options;
  if (o.unified_config && !o.unified_config->codex_route_enabled) {
    log_request_rejected(context.log, 501, "responses_compact_route_missing");
    return write(request,
                 openai_error_reply_bytes(
                     501,
                     "POST /v1/responses/compact needs the Codex route; start the gateway with "
                     "--codex"));
  }
  const auto prepared = prepare_compact_body(body);
  body.clear();
  if (!prepared.body) {
    log_request_rejected(context.log, 400, "invalid_compact_request");
    return write(request, openai_error_reply_bytes(400, prepared.refusal));
  }
  const auto failure_text = [](std::uint16_t status) -> std::string {
    if (status == 503) return "Codex credentials are unavailable; run `dorv auth login codex`";
    if (status == 504) return "the Codex upstream timed out before returning a compaction";
    return "the Codex upstream failed before returning a compaction";
  };
  auto client = new_codex_client(o);
  if (!client) {
    const auto status = failure_status(client.error().kind);
    log_request_rejected(context.log, status, "responses_compact_credentials");
    return write(request, openai_error_reply_bytes(status, failure_text(status)));
  }
  auto answer = post_compact(*client, *prepared.body, context.shutdown);
  if (!answer) {
    if (nobody_listens(answer.error().kind)) return;
    const auto status = failure_status(answer.error().kind);
    log_request_rejected(context.log, status, "responses_compact_upstream_failure");
    return write(request, openai_error_reply_bytes(status, failure_text(status)));
  }
  write(request, response_bytes(answer->status, "application/json", answer->body));
}

}  // namespace dorv::codex_bridge
