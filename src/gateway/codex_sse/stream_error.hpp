#pragma once
// A failure the Codex backend reports inside its event stream, as the Messages error the client
// is shown: the error type, a fixed text (never the upstream's own words, which may quote the
// request), whether the account was refused, and for invalid requests a diagnostic safe to log.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dorv::codex_sse {

struct InvalidRequestDiagnostic {
  std::string label;  // "policy", "context_length", "malformed_request", "unknown_invalid_request"
  std::optional<std::string> detail;
  std::optional<std::string> request_id;
  friend bool operator==(const InvalidRequestDiagnostic&,
                         const InvalidRequestDiagnostic&) = default;
};

struct StreamErrorClass {
  std::string error_type;
  std::string message;
  bool account_error = false;
  bool auth_error = false;
  std::optional<InvalidRequestDiagnostic> diagnostic;
};

// `error` is the data of an "error" or "response.failed" event, or null for a stream that broke
// off.
StreamErrorClass classify_stream_error(const nlohmann::ordered_json& error);

}  // namespace dorv::codex_sse
