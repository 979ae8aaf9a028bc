#pragma once
// The small replies of the gateway for clients that do not speak the Messages dialect (Gemini and
// OpenAI shapes, the search route's {"error": text}), the dialect-aware error written as a relayed
// answer, the Messages-dialect failure answer of an upstream or pipeline failure, and the record
// of an in-band upstream failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/codex_bridge/failures.hpp"

namespace dorv::codex_bridge {

// The client dialect codes of the unified messages handler.
enum class ClientDialect : std::uint8_t {
  chat_completions = 0,
  gemini = 1,
  responses = 2,
  completions = 3,
  messages = 4
};

// Whole responses, "application/json".
std::string gemini_error_reply_bytes(std::uint16_t status, std::string_view message);
std::string error_field_reply_bytes(std::uint16_t status, std::string_view message);
std::string openai_error_reply_bytes(std::uint16_t status, std::string_view message);
// The relayed form: reason "Upstream", chunked, the body as the first chunk, then the last chunk.
std::string dialect_error_bytes(ClientDialect dialect, std::uint16_t status,
                                std::string_view message);

// "upstream response was not a Messages body: <error>".
std::string not_a_messages_body(std::string_view error);

// Records the failure (with its debug lines) and returns the Messages-dialect failure answer.
std::string upstream_failure_bytes(const PipelineError& e, RequestLog* log);

struct InBandFailure {
  std::string category;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
};
// {"ts_ms","event":"in_band_upstream_failure","upstream_status":400,"category","code",
// "request_id","phase","request_shape"}.
Json in_band_failure_record(const InBandFailure& failure, std::string_view phase,
                            const Json& request_shape);
void log_in_band_failure(RequestLog* log, const InBandFailure& failure, std::string_view phase,
                         const Json& request_shape);

}  // namespace dorv::codex_bridge
