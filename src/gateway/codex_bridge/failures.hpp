#pragma once
// How the gateway's upstream calls fail and how it says so: the upstream failure kinds with their
// texts, the pipeline error of a turn with its client status and message, the request-log records
// of attempts, refusals and failures, the Messages-dialect failure reply, the header allowlist of
// forwarded requests, and the reader of an HTTP answer captured in memory.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "gateway/codex_bridge/request_log.hpp"

namespace dorv::codex_bridge {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

enum class FailureClass : std::uint8_t { Permanent, Transient, Unknown, Exhausted, PolicyRejected };
std::string_view failure_class_name(FailureClass c);

// The upstream answered with a failure status.
struct StatusFailure {
  std::optional<std::string> x_request_id;
  std::optional<std::string> cf_ray;
  std::optional<std::string> detail;
  std::optional<milliseconds> retry_after;
  std::optional<milliseconds> resets_in;
  std::uint16_t status = 0;
  // The error code is "context_length_exceeded"; a 400 or 404 whose code is "model_not_found".
  bool context_length_exceeded = false;
  bool model_not_found = false;
  FailureClass failure_class = FailureClass::Unknown;
};

// Classifies a failed answer from its status, the first header of each name and its body text:
// the quota and guardrail families, a request that cannot succeed, or transient/unknown;
// `retry-after` (whole seconds, at most `retry_cap`), the body's resets-in seconds, its error
// message with key-like tokens removed, and the two code flags.
StatusFailure classify_error_response(
    std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body, milliseconds retry_cap);
FailureClass classify_failure(std::uint16_t status, std::string_view body);
// "<code>: <message>", the message alone or the code alone, at most 200 characters and "...".
std::optional<std::string> extract_error_message(std::string_view body);
// Runs of letters, digits, "-" and "_" that look like keys become "[redacted]".
std::string redact_key_like_tokens(std::string_view text);
std::optional<milliseconds> extract_resets_in(std::string_view body);
// "status=<n> class=<name>" and the request-id, cf-ray, retry-after, resets-in and detail known.
std::string format_error_diagnostics(const StatusFailure& failure);

// A failed upstream call, and the first eight classes of a pipeline error.
enum class FailureKind : std::uint8_t {
  credentials,
  status,
  transport,
  compact_malformed,
  too_large,
  timeout,
  cancelled,
  downstream,
  // The pipeline's own.
  translate,
  compaction,
  continuation_invariant,
  provider_in_band,
};
std::string_view failure_kind_name(FailureKind kind);

struct UpstreamError {
  FailureKind kind = FailureKind::transport;  // one of the first eight
  std::string cause;                          // credentials, transport, downstream
  StatusFailure status;                       // status
  // "upstream returned status 429", "upstream transport failure: <cause>", ...
  std::string text() const;
};

struct PipelineError {
  FailureKind kind = FailureKind::transport;
  std::string detail;               // translate and credential texts, in-band message
  StatusFailure status;             // status
  std::size_t unmatched_calls = 0;  // continuation_invariant
  std::string in_band_type;         // provider_in_band: the upstream error's `type`
  static PipelineError from_upstream(const UpstreamError& e);
};
std::uint16_t pipeline_error_status(const PipelineError& e);
std::string pipeline_error_message(const PipelineError& e);

// The Messages-dialect error type of a failure reply.
std::string_view failure_error_type(const PipelineError& e);
// Status, headers and body of the failure reply: {"type":"error","error":{"type","message"}}
// with Retry-After for an upstream status failure that gave a delay.
struct FailureReply {
  std::uint16_t status = 502;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
FailureReply upstream_failure_reply(const PipelineError& e);

// Request-log records; each begins with "ts_ms" and "event".
Json request_log_event(std::string_view name);
void add_upstream_failure_fields(Json& object, const StatusFailure& status);
Json upstream_attempt_record(const UpstreamError& failure, std::uint32_t attempt,
                             std::uint32_t budget, std::optional<milliseconds> backoff);
Json request_rejected_record(std::uint16_t status, std::string_view reason);
Json pipeline_failure_record(const PipelineError& e);

// The records written to the request log (each asks for the log to be announced), and the debug
// lines on standard error when DORV_CODEX_BRIDGE_DEBUG is exactly "1". No log: only the lines.
void log_request_rejected(RequestLog* log, std::uint16_t status, std::string_view reason);
void log_upstream_attempt(RequestLog* log, const UpstreamError& failure, std::uint32_t attempt,
                          std::uint32_t budget, std::optional<milliseconds> backoff);
void log_pipeline_failure(const PipelineError& e, RequestLog* log);

enum class HealthKind : std::uint8_t { available, cooling, down };
struct UpstreamHealth {
  HealthKind kind = HealthKind::available;
  std::string reason;
  double retry_in_seconds = 0;  // cooling
};
Json upstream_health_json(const UpstreamHealth& health);

// {"error": message}, compact.
std::string error_field_body(std::string_view message);

// Whether a client header may travel upstream; `credentials_replaced` when the gateway sends its
// own upstream credential.
bool forward_header(std::string_view name, bool credentials_replaced);

// One complete HTTP/1.1 answer held in memory.
struct CapturedAnswer {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
};
common::Result<CapturedAnswer> read_captured_answer(std::string_view bytes);

}  // namespace dorv::codex_bridge
