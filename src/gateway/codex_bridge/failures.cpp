#include "gateway/codex_bridge/failures.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "gateway/codex_bridge/turn_errors.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "strict_json/writer.hpp"

namespace dorv::codex_bridge {
namespace {

using common::ascii::iequals;
using common::ascii::trim;

constexpr std::array<std::string_view, 5> kCredentialTexts = {
    "the Codex login has expired -- run `codex login`",
    "Codex credential refresh is temporarily unavailable",
    "Codex credential refresh returned an invalid response",
    "the Codex login has expired -- run `dorv auth login codex`",
    "the Codex refresh token was rejected -- run `dorv auth login codex`",
};

Json event(std::string_view name) {
  Json e = Json::object();
  e["ts_ms"] = common::unix_ms_now();
  e["event"] = name;
  return e;
}

Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json optional_ms(const std::optional<milliseconds>& v) {
  return v ? Json(static_cast<std::int64_t>(v->count())) : Json(nullptr);
}

// One optional "+", then digits of the given base, no overflow of `max`.
std::optional<std::uint64_t> parse_number(std::string_view s, int base, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = common::ascii::hex_value(c);
    if (d >= base) d = -1;
    if (d < 0) return std::nullopt;
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

Json request_log_event(std::string_view name) {
  return event(name);
}

std::string_view failure_class_name(FailureClass c) {
  switch (c) {
    case FailureClass::Permanent:
      return "Permanent";
    case FailureClass::Transient:
      return "Transient";
    case FailureClass::Unknown:
      return "Unknown";
    case FailureClass::Exhausted:
      return "Exhausted";
    case FailureClass::PolicyRejected:
      return "PolicyRejected";
  }
  return "Unknown";
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::credentials:
      return "credentials";
    case FailureKind::status:
      return "status";
    case FailureKind::transport:
      return "transport";
    case FailureKind::compact_malformed:
      return "compact_malformed";
    case FailureKind::too_large:
      return "too_large";
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::cancelled:
      return "cancelled";
    case FailureKind::downstream:
      return "downstream";
    case FailureKind::translate:
      return "translate";
    case FailureKind::compaction:
      return "compaction";
    case FailureKind::continuation_invariant:
      return "continuation_invariant";
    case FailureKind::provider_in_band:
      return "provider_in_band";
  }
  return "transport";
}

std::string UpstreamError::text() const {
  switch (kind) {
    case FailureKind::credentials:
      return "upstream credentials unavailable: " + cause;
    case FailureKind::status:
      return fmt::format("upstream returned status {}", status.status);
    case FailureKind::compact_malformed:
      return "upstream compact response was malformed";
    case FailureKind::too_large:
      return "upstream response exceeded the size budget";
    case FailureKind::timeout:
      return "upstream request timed out";
    case FailureKind::cancelled:
      return "upstream request cancelled";
    case FailureKind::downstream:
      return "downstream sink failed: " + cause;
    default:
      return "upstream transport failure: " + cause;
  }
}

PipelineError PipelineError::from_upstream(const UpstreamError& e) {
  PipelineError p;
  p.kind = e.kind;
  p.detail = e.cause;
  p.status = e.status;
  return p;
}

std::uint16_t pipeline_error_status(const PipelineError& e) {
  switch (e.kind) {
    case FailureKind::translate:
    case FailureKind::continuation_invariant:
      return 400;
    case FailureKind::credentials:
      return e.detail == kCredentialTexts[1] ? 503 : 502;
    case FailureKind::status:
      switch (e.status.status) {
        case 400:
        case 403:
        case 404:
        case 413:
        case 422:
        case 429:
          return e.status.status;
        default:
          return 502;
      }
    case FailureKind::too_large:
      return 413;
    case FailureKind::timeout:
      return 504;
    case FailureKind::cancelled:
    case FailureKind::downstream:
      return 499;
    case FailureKind::provider_in_band:
      if (e.in_band_type == "billing_error" || e.in_band_type == "rate_limit_error") return 429;
      if (e.in_band_type == "invalid_request_error") return 400;
      return 502;
    default:
      return 502;
  }
}

std::string pipeline_error_message(const PipelineError& e) {
  switch (e.kind) {
    case FailureKind::translate:
      return "invalid Messages request: " + e.detail;
    case FailureKind::compaction:
    case FailureKind::compact_malformed:
      return "upstream compaction response could not safely recover the transcript";
    case FailureKind::credentials:
      for (auto t : kCredentialTexts) {
        if (e.detail == t) return e.detail;
      }
      return "the Codex bridge has no upstream credentials";
    case FailureKind::status: {
      std::string m;
      if (e.status.failure_class == FailureClass::Exhausted) {
        m = "upstream account quota exhausted -- check your plan usage, or switch providers with "
            "--claude";
      } else if (e.status.model_not_found) {
        m = "upstream rejected the selected Codex model. Update dorv or choose a model available "
            "to this account";
      } else if (e.status.status == 429) {
        m = "upstream rate limited this request";
      } else {
        m = fmt::format("upstream provider returned status {}", e.status.status);
      }
      if (const auto& wait = e.status.retry_after ? e.status.retry_after : e.status.resets_in) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*wait).count();
        m += "; retry in " +
             format_wait_duration(static_cast<std::uint64_t>(std::max<long>(secs, 0)));
      }
      if (e.status.x_request_id) m += " (request-id " + *e.status.x_request_id + ")";
      return m;
    }
    case FailureKind::transport:
      return "upstream unreachable";
    case FailureKind::too_large:
      return "upstream response exceeded the size budget";
    case FailureKind::timeout:
      return "upstream request timed out";
    case FailureKind::cancelled:
      return "request cancelled";
    case FailureKind::downstream:
      return "downstream client disconnected";
    case FailureKind::continuation_invariant:
      return fmt::format("invalid tool continuation: {} function call(s) have no tool output",
                         e.unmatched_calls);
    case FailureKind::provider_in_band:
      return e.detail;
  }
  return "upstream unreachable";
}

std::string_view failure_error_type(const PipelineError& e) {
  if ((e.kind == FailureKind::status && e.status.failure_class == FailureClass::Exhausted) ||
      (e.kind == FailureKind::provider_in_band && e.in_band_type == "billing_error")) {
    return "billing_error";
  }
  switch (pipeline_error_status(e)) {
    case 400:
    case 422:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 499:
      return "request_cancelled";
    case 504:
      return "timeout_error";
    default:
      return "api_error";
  }
}

FailureReply upstream_failure_reply(const PipelineError& e) {
  FailureReply r;
  r.status = pipeline_error_status(e);
  r.headers.emplace_back("Content-Type", "application/json");
  if (e.kind == FailureKind::status) {
    const auto& delay = e.status.retry_after ? e.status.retry_after : e.status.resets_in;
    if (delay) {
      r.headers.emplace_back(
          "Retry-After",
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*delay).count()));
    }
  }
  strict_json::Writer w;
  w.begin_object();
  w.field("type", "error");
  w.key("error");
  w.begin_object();
  w.field("type", failure_error_type(e));
  w.field("message", pipeline_error_message(e));
  w.end_object();
  w.end_object();
  r.body = w.take();
  return r;
}

void add_upstream_failure_fields(Json& o, const StatusFailure& s) {
  o["upstream_status"] = s.status;
  o["class"] = common::ascii::lower(failure_class_name(s.failure_class));
  o["cf_ray"] = optional_text(s.cf_ray);
  o["x_request_id"] = optional_text(s.x_request_id);
  o["retry_after_ms"] = optional_ms(s.retry_after);
  o["resets_in_ms"] = optional_ms(s.resets_in);
  o["detail"] = optional_text(s.detail);
}

Json upstream_attempt_record(const UpstreamError& failure, std::uint32_t attempt,
                             std::uint32_t budget, std::optional<milliseconds> backoff) {
  Json e = event("upstream_attempt");
  e["kind"] = failure_kind_name(failure.kind);
  e["attempt"] = attempt;
  e["budget"] = budget;
  e["decision"] = backoff ? "retry" : "stop";
  e["backoff_ms"] = optional_ms(backoff);
  if (failure.kind == FailureKind::status) add_upstream_failure_fields(e, failure.status);
  return e;
}

Json request_rejected_record(std::uint16_t status, std::string_view reason) {
  Json e = event("request_rejected");
  e["downstream_status"] = status;
  e["reason"] = reason;
  return e;
}

Json pipeline_failure_record(const PipelineError& err) {
  Json e = event("pipeline_failure");
  e["downstream_status"] = pipeline_error_status(err);
  e["kind"] = failure_kind_name(err.kind);
  if (err.kind == FailureKind::status) add_upstream_failure_fields(e, err.status);
  return e;
}

void log_request_rejected(RequestLog* log, std::uint16_t status, std::string_view reason) {
  if (log) log->append(request_rejected_record(status, reason), true);
}

void log_upstream_attempt(RequestLog* log, const UpstreamError& failure, std::uint32_t attempt,
                          std::uint32_t budget, std::optional<milliseconds> backoff) {
  if (log) log->append(upstream_attempt_record(failure, attempt, budget, backoff), true);
}

void log_pipeline_failure(const PipelineError& e, RequestLog* log) {
  if (log) log->append(pipeline_failure_record(e), true);
  if (!common::env::is_one("DORV_CODEX_BRIDGE_DEBUG")) return;
  hold_lines::eprint_or_hold_line(fmt::format("[dorv] codex bridge: {} -> HTTP {}",
                                              pipeline_error_message(e), pipeline_error_status(e)));
  if (e.kind == FailureKind::provider_in_band) {
    hold_lines::eprint_or_hold_line("[dorv] codex bridge: upstream in-band provider error: " +
                                    e.detail);
  }
}

Json upstream_health_json(const UpstreamHealth& h) {
  Json o = Json::object();
  switch (h.kind) {
    case HealthKind::available:
      o["status"] = "available";
      break;
    case HealthKind::cooling:
      o["status"] = "cooling";
      o["reason"] = h.reason;
      o["retry_in_seconds"] =
          static_cast<std::uint64_t>(h.retry_in_seconds > 0 ? std::floor(h.retry_in_seconds) : 0);
      break;
    case HealthKind::down:
      o["status"] = "down";
      o["reason"] = h.reason;
      break;
  }
  return o;
}

std::string error_field_body(std::string_view message) {
  return "{\"error\":" + strict_json::quoted(message) + "}";
}

bool forward_header(std::string_view name, bool credentials_replaced) {
  const bool credential = iequals(name, "authorization") || iequals(name, "x-api-key");
  const bool eligible = credential || iequals(name, "accept") ||
                        (name.size() >= 10 && iequals(name.substr(0, 10), "anthropic-"));
  if (!eligible) return false;
  // "host", "connection", "content-length" and the gateway token never qualify above.
  return !(credential && credentials_replaced);
}

namespace {

// The first pointer whose value is a string that is not blank, trimmed.
std::optional<std::string> first_text(const Json& doc, std::initializer_list<const char*> at) {
  for (const char* p : at) {
    const auto ptr = Json::json_pointer(p);
    if (!doc.contains(ptr)) continue;
    const Json& v = doc.at(ptr);
    if (!v.is_string()) continue;
    const auto t = common::utf8::trim_white_space(v.get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

bool code_is(const Json& doc, std::string_view code) {
  for (const char* p : {"/error/code", "/code"}) {
    const auto ptr = Json::json_pointer(p);
    if (doc.contains(ptr) && doc.at(ptr).is_string() && doc.at(ptr).get<std::string>() == code)
      return true;
  }
  return false;
}

bool key_character(char c) {
  return common::ascii::is_alnum(c) || c == '-' || c == '_';
}

}  // namespace

std::string redact_key_like_tokens(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!key_character(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && key_character(text[j])) ++j;
    const std::string_view token = text.substr(i, j - i);
    const bool secret = token.size() >= 20 || token.starts_with("sk-") ||
                        (token.size() >= 4 && token.starts_with("org_"));
    out += secret ? std::string_view("[redacted]") : token;
    i = j;
  }
  return out;
}

std::optional<std::string> extract_error_message(std::string_view body) {
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const auto code = first_text(doc, {"/error/code", "/error/type", "/code"});
  auto detail = first_text(doc, {"/error/message", "/message", "/detail"});
  if (detail) detail = redact_key_like_tokens(*detail);
  std::string text;
  if (code && detail) {
    text = *code + ": " + *detail;
  } else if (detail) {
    text = *detail;
  } else if (code) {
    text = *code;
  } else {
    return std::nullopt;
  }
  const std::string_view kept = common::utf8::first_chars(text, 200);
  if (kept.size() < text.size()) return std::string(kept) + "...";
  return text;
}

std::optional<milliseconds> extract_resets_in(std::string_view body) {
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  for (const char* p :
       {"/error/resets_in_seconds", "/resets_in_seconds", "/error/resets_in", "/resets_in"}) {
    const auto ptr = Json::json_pointer(p);
    if (!doc.contains(ptr) || !doc.at(ptr).is_number_unsigned()) continue;
    const auto secs = doc.at(ptr).get<std::uint64_t>();
    constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000;
    return milliseconds(static_cast<std::int64_t>(std::min(secs, kMost)) * 1000);
  }
  return std::nullopt;
}

FailureClass classify_failure(std::uint16_t status, std::string_view body) {
  const std::string lower = common::ascii::lower(body);
  const auto has_any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (lower.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (has_any({"insufficient_quota", "usage_limit_reached", "quota_exceeded", "out of credits",
               "credit balance", "billing_hard_limit_reached", "free-models-per-day", "daily limit",
               "daily quota", "requires more credits"}))
    return FailureClass::Exhausted;
  if (has_any({"guardrail", "zdr", "zero data retention", "data policy", "endpoints out of",
               "no endpoints available"}))
    return FailureClass::PolicyRejected;
  if (has_any({"requires a newer version", "unsupported_value", "unsupported_parameter",
               "unsupported_country_region_territory", "invalid_request_error", "unknown provider",
               "model_not_found", "does not exist", "invalid_api_key"}))
    return FailureClass::Permanent;
  if (status == 408 || status == 429) return FailureClass::Transient;
  if (status < 500) return FailureClass::Permanent;
  if (common::utf8::trim_white_space(body).empty()) return FailureClass::Transient;
  if (has_any({"bad gateway", "gateway timeout", "service unavailable", "temporarily unavailable",
               "overloaded", "try again", "circuit_open", "circuit open", "cloudflare",
               "internal server error", "server_error", "timeout"}))
    return FailureClass::Transient;
  return FailureClass::Unknown;
}

StatusFailure classify_error_response(
    std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body, milliseconds retry_cap) {
  StatusFailure s;
  s.status = status;
  // The first header of a name decides, even when its value is blank.
  const auto first = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : headers) {
      if (iequals(n, name)) return &v;
    }
    return nullptr;
  };
  const auto identifier = [&](std::string_view name) -> std::optional<std::string> {
    const std::string* v = first(name);
    if (!v || common::utf8::trim_white_space(*v).empty()) return std::nullopt;
    return *v;
  };
  s.x_request_id = identifier("x-request-id");
  s.cf_ray = identifier("cf-ray");
  if (const std::string* ra = first("retry-after")) {
    if (auto secs = common::parse_decimal<std::uint64_t>(common::utf8::trim_white_space(*ra),
                                                         common::LeadingPlus::allowed)) {
      const auto cap = static_cast<std::uint64_t>(retry_cap.count() / 1000);
      s.retry_after = milliseconds(static_cast<std::int64_t>(std::min(*secs, cap)) * 1000);
    }
  }
  s.resets_in = extract_resets_in(body);
  s.detail = extract_error_message(body);
  s.failure_class = classify_failure(status, body);
  if (const Json doc = Json::parse(body, nullptr, false); !doc.is_discarded()) {
    s.context_length_exceeded = code_is(doc, "context_length_exceeded");
    s.model_not_found = (status == 400 || status == 404) && code_is(doc, "model_not_found");
  }
  return s;
}

std::string format_error_diagnostics(const StatusFailure& s) {
  std::string out =
      fmt::format("status={} class={}", s.status, failure_class_name(s.failure_class));
  if (s.x_request_id) out += " request-id=" + *s.x_request_id;
  if (s.cf_ray) out += " cf-ray=" + *s.cf_ray;
  if (s.retry_after) out += fmt::format(" retry-after={}s", s.retry_after->count() / 1000);
  if (s.resets_in) out += fmt::format(" resets-in={}s", s.resets_in->count() / 1000);
  if (s.detail) out += " detail=" + *s.detail;
  return out;
}

common::Result<CapturedAnswer> read_captured_answer(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (bytes.size() < 4 || end == std::string_view::npos) {
    return common::fail("response head is incomplete");
  }
  const std::string_view head = bytes.substr(0, end);
  if (!common::utf8::valid(head)) return common::fail("response head is not UTF-8");
  CapturedAnswer out;
  out.content_type = "application/json";
  bool chunked = false;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    auto nl = head.find("\r\n", pos);
    std::string_view line =
        head.substr(pos, nl == std::string_view::npos ? head.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? head.size() + 1 : nl + 2;
    if (first) {
      first = false;
      std::vector<std::string_view> words;
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && common::ascii::is_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !common::ascii::is_space(line[j])) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
      }
      auto status = words.size() >= 2 ? parse_number(words[1], 10, 0xFFFF) : std::nullopt;
      if (!status) return common::fail("response status line is malformed");
      out.status = static_cast<std::uint16_t>(*status);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    if (iequals(name, "transfer-encoding")) chunked = iequals(value, "chunked");
    if (iequals(name, "content-type")) out.content_type = std::string(value);
  }
  std::string_view rest = bytes.substr(end + 4);
  if (!chunked) {
    out.body = std::string(rest);
    return out;
  }
  while (rest.size() >= 2) {
    auto nl = rest.find("\r\n");
    if (nl == std::string_view::npos) break;
    std::string_view size_line = rest.substr(0, nl);
    if (!common::utf8::valid(size_line)) return common::fail("chunked body is malformed");
    size_line = trim(size_line.substr(0, size_line.find(';')));
    auto size = parse_number(size_line, 16, std::numeric_limits<std::uint64_t>::max());
    if (!size) return common::fail("chunked body is malformed");
    if (*size == 0) break;
    rest.remove_prefix(nl + 2);
    if (*size >= rest.size()) {
      out.body.append(rest);
      break;
    }
    out.body.append(rest.substr(0, *size));
    rest.remove_prefix(std::min<std::size_t>(rest.size(), *size + 2));
  }
  return out;
}

}  // namespace dorv::codex_bridge
