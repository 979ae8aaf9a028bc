#include "gateway/codex_bridge/dialect_replies.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/gemini_client_ingress/error.hpp"
#include "gateway/openai_ingress/error_body.hpp"
#include "runner/hold_lines/hold_lines.hpp"

namespace dorv::codex_bridge {

std::string gemini_error_reply_bytes(std::uint16_t status, std::string_view message) {
  return response_bytes(status, "application/json",
                        gemini_client_ingress::write_gemini_error(status, message));
}

std::string error_field_reply_bytes(std::uint16_t status, std::string_view message) {
  return response_bytes(status, "application/json", error_field_body(message));
}

std::string openai_error_reply_bytes(std::uint16_t status, std::string_view message) {
  return response_bytes(status, "application/json", openai_ingress::error_body(status, message));
}

std::string dialect_error_bytes(ClientDialect dialect, std::uint16_t status,
                                std::string_view message) {
  const std::string body = dialect == ClientDialect::gemini
                               ? gemini_client_ingress::write_gemini_error(status, message)
                               : openai_ingress::error_body(status, message);
  return relay_head_bytes(status, "application/json", std::nullopt, std::nullopt, body) +
         chunk_bytes({});
}

std::string not_a_messages_body(std::string_view error) {
  return "upstream response was not a Messages body: " + std::string(error);
}

std::string upstream_failure_bytes(const PipelineError& e, RequestLog* log) {
  log_pipeline_failure(e, log);
  const auto reply = upstream_failure_reply(e);
  return response_bytes(reply.status, "application/json", reply.body, false, reply.headers);
}

Json in_band_failure_record(const InBandFailure& failure, std::string_view phase,
                            const Json& request_shape) {
  Json e = request_log_event("in_band_upstream_failure");
  e["upstream_status"] = 400;
  e["category"] = failure.category;
  e["code"] = failure.code ? Json(*failure.code) : Json(nullptr);
  e["request_id"] = failure.request_id ? Json(*failure.request_id) : Json(nullptr);
  e["phase"] = phase;
  e["request_shape"] = request_shape;
  return e;
}

void log_in_band_failure(RequestLog* log, const InBandFailure& failure, std::string_view phase,
                         const Json& request_shape) {
  const Json record = in_band_failure_record(failure, phase, request_shape);
  if (log) log->append(record, true);
  if (common::env::is_one("DORV_CODEX_BRIDGE_DEBUG")) {
    hold_lines::eprint_or_hold_line("[dorv] codex bridge: " +
                                    record.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace dorv::codex_bridge
