#include "gateway/codex_sse/stream_error.hpp"

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace dorv::codex_sse {
namespace {

using Json = nlohmann::ordered_json;

// The first of the places that exists decides; one that holds no string counts as absent.
std::optional<std::string> member(const Json& v, std::initializer_list<const char*> places) {
  for (const char* p : places) {
    const auto ptr = Json::json_pointer(p);
    if (!v.contains(ptr)) continue;
    const Json& found = v.at(ptr);
    if (!found.is_string()) return std::nullopt;
    return found.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

StreamErrorClass classify_stream_error(const Json& error) {
  const std::string c =
      member(error, {"/response/error/code", "/error/code", "/code"}).value_or("");
  const std::string t = member(error, {"/response/error/type", "/error/type"}).value_or("");
  StreamErrorClass out;
  if (c == "unauthorized" || c == "invalid_api_key" || c == "invalid_token" ||
      c == "token_expired" || t == "invalid_token" || t == "authentication_error") {
    out.error_type = "authentication_error";
    out.message = "upstream rejected the bridge's credentials";
    out.account_error = out.auth_error = true;
    return out;
  }
  // A context too long is the one code past the quota and rate rules that is still invalid.
  if (c == "invalid_request" || c == "cyber_policy" || t == "invalid_request" ||
      c == "context_length_exceeded") {
    out.error_type = "invalid_request_error";
    InvalidRequestDiagnostic d;
    if (c == "cyber_policy") {
      d.label = "policy";
      d.detail = c;
      out.message = "upstream rejected this request due to provider policy";
    } else if (c == "context_length_exceeded") {
      d.label = "context_length";
      d.detail = c;
      out.message = "upstream rejected this request because its context is too long";
    } else if (t == "invalid_request") {
      d.label = "malformed_request";
      out.message = "upstream rejected an unsupported or malformed bridge request";
    } else {
      d.label = "unknown_invalid_request";
      out.message =
          "upstream rejected the request as invalid (unclassified; enable "
          "DORV_CODEX_BRIDGE_DEBUG=1 for a safe diagnostic)";
    }
    if (auto id = member(error, {"/response/request_id", "/request_id"}); id && !id->empty())
      d.request_id = std::move(*id);
    out.diagnostic = std::move(d);
    return out;
  }
  if (c == "quota_exceeded" || c == "insufficient_quota" || c == "usage_limit_reached") {
    out.error_type = "billing_error";
    out.message =
        "upstream account quota exhausted -- check your plan usage, or switch providers with "
        "--claude";
    out.account_error = true;
    return out;
  }
  if (c == "rate_limit_exceeded") {
    out.error_type = "rate_limit_error";
    out.message = "upstream rate limited this request";
    return out;
  }
  out.error_type = "api_error";
  out.message = "upstream provider error";
  return out;
}

}  // namespace dorv::codex_sse
