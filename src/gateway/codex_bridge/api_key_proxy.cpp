#include "gateway/codex_bridge/api_key_proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "gateway/codex_bridge.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/restore_answer.hpp"
#include "gateway/codex_bridge/router.hpp"
#include "gateway/codex_bridge/usage.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/ingress_cache.hpp"
#include "gateway/serve_transport.hpp"
#include "vantor_api/async_engine.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {
namespace {

namespace http = vantor_api::http;
using std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kEventStartLimit = 8192;
constexpr std::size_t kJsonAnswerLimit = 16 * 1024 * 1024;

bool timed_out(const common::IoError& e) {
  for (const common::IoError* at = &e; at; at = at->cause.get()) {
    if (at->kind == common::IoKind::TimedOut) return true;
  }
  return false;
}

ProxyOutcome handled(ClientConnection& client, std::uint16_t status, std::string_view bytes) {
  (void)client.write(bytes);
  return {true, status, {}};
}

ProxyOutcome gateway_failure(const common::IoError& e, ClientConnection& client) {
  const bool timeout = timed_out(e);
  const std::uint16_t status = timeout ? 504 : 502;
  return handled(client, status,
                 response_bytes(status, "application/json",
                                timeout ? kUpstreamTimeoutBody : kUpstreamUnavailableBody));
}

std::string messages_error_body(std::string_view type, std::string_view message) {
  nlohmann::ordered_json b = nlohmann::ordered_json::object();
  b["type"] = "error";
  b["error"] = {{"type", type}, {"message", message}};
  return b.dump();
}

milliseconds clamp_cool_down(milliseconds d) {
  return std::clamp<milliseconds>(d, std::chrono::seconds(1), std::chrono::seconds(3600));
}

// The client's headers with the served credential in place of whatever the client sent; none
// when the served backend has no usable credential.
std::optional<Headers> served_credential_headers(const ProxyRequest& r) {
  if (!r.served_credential) return std::nullopt;
  auto credential = r.served_credential->credential();
  if (!credential || credential->value.empty()) return std::nullopt;
  for (unsigned char c : credential->value) {
    if (c < 33 || c > 126) return std::nullopt;
  }
  Headers out;
  for (const auto& h : r.client_headers) {
    if (common::ascii::iequals(h.first, "x-api-key") ||
        common::ascii::iequals(h.first, "authorization"))
      continue;
    out.push_back(h);
  }
  if (credential->bearer) {
    out.emplace_back("Authorization", "Bearer " + credential->value);
  } else {
    out.emplace_back("x-api-key", credential->value);
  }
  return out;
}

BodyReader body_reader(http::ResponseBody& body) {
  return [&body](std::span<char> buf) -> common::Result<std::size_t, RelayReadError> {
    auto n = body.read(buf);
    if (!n) return std::unexpected(RelayReadError{n.error().message(), timed_out(n.error())});
    return *n;
  };
}

// Up to 8192 bytes of a refusal's body, read 1024 at a time; a failed read ends the reading.
std::string read_refusal_body(const BodyReader& read) {
  std::string out;
  std::array<char, 1024> buf{};
  while (out.size() < 8192) {
    auto n = read(std::span<char>(buf));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace

http_server::RawWriter& ClientConnection::writer() {
  if (request_) {
    writer_ = std::move(*request_).respond_raw();
    request_.reset();
  }
  return writer_;
}

std::optional<http_server::Request> ClientConnection::take_request() {
  auto r = std::move(request_);
  request_.reset();
  return r;
}

std::string proxy_url(const ProxyRequest& r) {
  std::string_view base = r.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + r.path;
}

std::vector<std::pair<std::string, std::string>> heartbeat_request_headers(
    const std::vector<std::pair<std::string, std::string>>& client_headers,
    const std::optional<std::string>& api_key) {
  Headers out;
  for (const auto& h : client_headers) {
    if (forward_header(h.first, api_key.has_value())) out.push_back(h);
  }
  if (api_key) out.emplace_back("Authorization", "Bearer " + *api_key);
  return out;
}

std::vector<std::pair<std::string, std::string>> proxy_headers(const ProxyRequest& r) {
  Headers out{{"Content-Type", "application/json"}};
  for (auto& h : heartbeat_request_headers(r.client_headers, r.api_key))
    out.push_back(std::move(h));
  return out;
}

std::optional<RouteVerdict> route_failure_from_error(const StatusFailure& e) {
  using std::chrono::seconds;
  if (e.status == 401 || e.status == 403) return RouteVerdict{RouteState::unauthenticated, {}};
  if (e.status == 402) return RouteVerdict{RouteState::drained, {}};
  if (e.failure_class == FailureClass::Exhausted) {
    const milliseconds d = e.resets_in ? *e.resets_in : e.retry_after.value_or(seconds(900));
    return RouteVerdict{RouteState::exhausted, clamp_cool_down(d)};
  }
  if (e.failure_class == FailureClass::PolicyRejected) {
    return RouteVerdict{RouteState::policy_rejected, milliseconds(seconds(300))};
  }
  if (e.status == 429) {
    const milliseconds d = e.retry_after ? *e.retry_after : e.resets_in.value_or(seconds(20));
    return RouteVerdict{RouteState::throttled, clamp_cool_down(d)};
  }
  if (e.failure_class == FailureClass::Permanent)
    return RouteVerdict{RouteState::request_fatal, {}};
  return std::nullopt;
}

void remove_skip_position(std::vector<std::uint64_t>& skip, std::uint64_t position) {
  std::erase(skip, position);
}

void follow_proxied_turn(Conversation& c, std::string_view body) {
  // Only where the turn's messages start matters here: no tool output goes to a spill file.
  const codex_translate::SpillSettings keep_whole{0, {}};
  auto prepared =
      codex_translate::prepare_turn_input(body, c.continuation ? &*c.continuation : nullptr,
                                          c.resume_known, c.resume_position, keep_whole);
  if (!prepared) return;
  c.resume_position =
      c.resume_known ? std::min(c.resume_position, prepared->start_index) : prepared->start_index;
  c.resume_known = true;
  if (c.continuation) {
    remove_skip_position(c.continuation->skip, prepared->message_count);
    if (c.continuation->skip.empty()) c.continuation.reset();
  }
}

bool drop_advisor_tools(nlohmann::ordered_json& tools) {
  if (!tools.is_array()) return false;
  const auto before = tools.size();
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& t : tools) {
    const bool advisor = t.is_object() && t.contains("type") && t["type"].is_string() &&
                         t["type"].get_ref<const std::string&>().starts_with("advisor_");
    if (!advisor) kept.push_back(std::move(t));
  }
  tools = std::move(kept);
  return tools.size() != before;
}

std::string strip_advisor_tools(std::string body) {
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("tools") || !doc["tools"].is_array()) return body;
  if (!drop_advisor_tools(doc["tools"])) return body;
  if (doc["tools"].empty()) {
    doc.erase("tools");
    doc.erase("tool_choice");
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> strip_advisor_betas(
    std::vector<std::pair<std::string, std::string>> headers) {
  Headers out;
  for (auto& [name, value] : headers) {
    if (!common::ascii::iequals(name, "anthropic-beta")) {
      out.emplace_back(std::move(name), std::move(value));
      continue;
    }
    std::string kept;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = common::utf8::trim_white_space(rest.substr(0, comma));
      if (!piece.empty() && !piece.starts_with("advisor-tool-")) {
        if (!kept.empty()) kept += ',';
        kept += piece;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!kept.empty()) out.emplace_back(std::move(name), std::move(kept));
  }
  return out;
}

AnswerStart check_answer_start(const BodyReader& read, std::string_view content_type) {
  const std::string type = common::ascii::lower(content_type);
  AnswerStart out;
  std::array<char, 1024> buf{};
  if (type.find("text/event-stream") != std::string::npos) {
    bool event_has_data = false;
    std::size_t scanned = 0;  // where the next unscanned line begins
    while (out.bytes.size() < kEventStartLimit) {
      auto n = read(std::span<char>(buf));
      if (!n || *n == 0) return {};
      out.bytes.append(buf.data(), *n);
      for (auto nl = out.bytes.find('\n', scanned); nl != std::string::npos;
           nl = out.bytes.find('\n', scanned)) {
        std::string_view line(out.bytes.data() + scanned, nl - scanned);
        if (line.ends_with('\r')) line.remove_suffix(1);
        scanned = nl + 1;
        if (line.empty()) {
          if (event_has_data) {
            out.usable = true;
            return out;
          }
        } else if (line.size() >= 5 && line.starts_with("data:")) {
          event_has_data = true;
        }
      }
    }
    return {};
  }
  if (type.find("json") != std::string::npos) {
    while (out.bytes.size() <= kJsonAnswerLimit) {
      auto n = read(std::span<char>(buf));
      if (!n) return {};
      if (*n == 0) break;
      out.bytes.append(buf.data(), *n);
    }
    if (out.bytes.size() > kJsonAnswerLimit) return {};
    const auto doc = nlohmann::json::parse(out.bytes, nullptr, false);
    const auto is = [&](const char* key, auto test) { return doc.contains(key) && test(doc[key]); };
    out.usable = doc.is_object() && is("type", [](const auto& v) { return v == "message"; }) &&
                 is("role", [](const auto& v) { return v == "assistant"; }) &&
                 is("content", [](const auto& v) { return v.is_array(); }) &&
                 is("id", [](const auto& v) { return v.is_string(); }) &&
                 is("model", [](const auto& v) { return v.is_string(); }) &&
                 is("usage", [](const auto& v) { return v.is_object(); });
    if (!out.usable) out.bytes.clear();
    return out;
  }
  out.usable = true;
  return out;
}

namespace {

// The request bound to its conversation, sent once and its answer relayed. `req.body` is left as
// the redacted bytes that were sent.
ProxyOutcome forward_bound(ProxyRequest& req, const std::string& model_label,
                           ClientConnection& client, const std::atomic<bool>& shutdown) {
  const bool messages_client = req.dialect == ClientDialect::messages;
  // Turns of one conversation run one after another.
  std::shared_ptr<Conversation> conversation;
  std::unique_lock<std::mutex> turn_lock;
  if (req.conversations) {
    if (!valid_conversation_id(req.conversation_id)) {
      return handled(
          client, 500,
          response_bytes(500, "application/json",
                         messages_error_body("api_error", "invalid bridge conversation id")));
    }
    auto acquired = req.conversations->acquire(req.conversation_id);
    if (!acquired) {
      return handled(client, 500,
                     response_bytes(500, "application/json",
                                    messages_error_body("api_error", acquired.error().message())));
    }
    conversation = std::move(*acquired);
    turn_lock = std::unique_lock(conversation->mu);
    // A turn served elsewhere leaves the stored Codex history behind the client's, and what the
    // cache held for the last route is no guide to the new one.
    if (adopt_route_kind(*conversation, req.conversation_kind.value_or(req.upstream_kind)) &&
        req.cache_health)
      req.cache_health->reset(req.conversation_id);
  }
  // The turn as the client sent it, for the Codex continuation once the answer went out.
  std::optional<std::string> unredacted;
  if (conversation && !conversation->history.empty() && req.path == "/v1/messages")
    unredacted = req.body;
  // A body that must lose its secrets never leaves with them.
  auto redacted = redact_request_body(std::move(req.body), req.redaction);
  if (!redacted) return handled(client, 500, error_response_bytes(500));
  req.body = std::move(*redacted);

  auto config = serve_transport::upstream_transport_config();
  config.connect_timeout =
      req.serve_mode ? std::min<std::chrono::milliseconds>(req.timeout, std::chrono::seconds(10))
                     : req.timeout;
  config.read_timeout = req.timeout;
  config.socket_watch = req.sockets;
  auto agent =
      http::TransportClient::create(vantor_api::async_engine::shared_engine(), std::move(config));
  if (!agent) return gateway_failure(agent.error(), client);
  http::TransportRequest request;
  request.url = proxy_url(req);
  request.headers = proxy_headers(req);
  request.body = req.body;
  request.method = http::HttpMethod::Post;
  auto answer = agent->send(std::move(request));
  if (!answer) return gateway_failure(answer.error(), client);

  const std::uint16_t status = answer->status();
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    if (auto v = answer->header(name)) return std::string(*v);
    return std::nullopt;
  };
  if (status >= 400 && req.serve_mode && !req.classify_errors) {
    // An outside client never sees what the upstream said about the gateway's own credential.
    return handled(client, status,
                   messages_client ? error_response_bytes(status)
                                   : dialect_error_bytes(req.dialect, status,
                                                         "the upstream route refused this turn"));
  }
  const std::string content_type = header("content-type").value_or("application/json");
  const std::string lower_type = common::ascii::lower(content_type);
  const BodyReader read = body_reader(answer->body());
  std::string pre_read;
  if (req.classify_errors &&
      (status == 400 || status == 401 || status == 402 || status == 403 || status == 429)) {
    Headers seen;
    for (const char* name : {"retry-after", "x-request-id", "cf-ray"}) {
      if (auto v = header(name)) seen.emplace_back(name, *v);
    }
    pre_read = read_refusal_body(read);
    const auto failure = classify_error_response(status, seen, common::utf8::lossy(pre_read),
                                                 std::chrono::seconds(3600));
    if (auto verdict = route_failure_from_error(failure)) {
      switch (verdict->kind) {
        case RouteState::exhausted:
        case RouteState::policy_rejected:
        case RouteState::drained:
        case RouteState::unauthenticated:
          return {false, status, *verdict};
        default:
          break;
      }
    }
  }
  if (status == 200 && req.path == "/v1/messages") {
    auto start = check_answer_start(read, content_type);
    if (!start.usable) return {false, status, {RouteState::provider_fault, {}}};
    pre_read += start.bytes;
  }
  // The secrets the request lost come back before the client sees the answer.
  BodyReader source = read;
  if (req.redaction) {
    if (lower_type.find("text/event-stream") != std::string::npos) {
      source = restoring_body_reader(std::move(pre_read), read, *req.redaction);
      pre_read.clear();
    } else if (status == 200 && req.path == "/v1/messages") {
      auto restored =
          pre_read.empty()
              ? common::Result<std::string, RedactionFailure>(std::unexpected(RedactionFailure{}))
              : restore_response_body(pre_read, *req.redaction);
      if (!restored) return {false, status, {RouteState::provider_fault, {}}};
      pre_read = std::move(*restored);
    }
  }
  UsageAccumulator usage(
      static_cast<UsageFamily>(req.upstream_kind == kRouteClaude ? 0 : req.upstream_kind - 1));
  const auto publish = [&] {
    if (!req.usage) return;
    if (auto counted = usage.finish()) {
      publish_usage(*req.usage, route_name(req.upstream_kind), model_label, "unavailable",
                    *counted);
    }
  };
  if (!messages_client) {
    auto restored =
        restore_client_answer(client, {req.dialect, req.client_model},
                              {status, content_type, header("retry-after"), header("request-id")},
                              std::move(pre_read), source, shutdown, &usage);
    if (unredacted && restored.handled && restored.status < 400)
      follow_proxied_turn(*conversation, *unredacted);
    publish();
    return restored;
  }
  auto& writer = client.writer();
  if (!writer.write(relay_head_bytes(status, content_type, header("retry-after"),
                                     header("request-id"), pre_read))) {
    writer.close();
    if (unredacted && status < 400) follow_proxied_turn(*conversation, *unredacted);
    return {true, status, {}};
  }
  usage.feed(pre_read);
  const auto outcome = relay_chunked_body(writer, source, shutdown,
                                          [&](std::string_view piece) { usage.feed(piece); });
  finish_relayed_stream(writer, outcome, lower_type);
  if (unredacted && status < 400) follow_proxied_turn(*conversation, *unredacted);
  publish();
  return {true, status, {}};
}

}  // namespace

ProxyOutcome proxy_messages_upstream(const ProxyRequest& r, ClientConnection& client,
                                     const std::atomic<bool>& shutdown) {
  ProxyRequest req = r;
  const bool messages_client = req.dialect == ClientDialect::messages;
  if (req.upstream_kind == kRouteClaude && req.serve_mode) {
    auto headers = served_credential_headers(req);
    if (!headers) {
      return handled(client, 503,
                     messages_client
                         ? error_response_bytes(503)
                         : dialect_error_bytes(req.dialect, 503,
                                               "the served backend has no usable upstream "
                                               "credential"));
    }
    req.client_headers = std::move(*headers);
  }
  if (req.upstream_kind == kRouteCodex) {
    std::fputs("internal error: entered unreachable code: Codex does not use the Anthropic proxy\n",
               stderr);
    std::abort();
  }
  // A client of an OpenAI dialect places no cache markers; without them the upstream serves every
  // turn of a long conversation cold.
  if ((req.upstream_kind == kRouteClaude || req.upstream_kind == kRouteOpenRouter) &&
      (req.dialect == ClientDialect::chat_completions || req.dialect == ClientDialect::responses)) {
    auto doc = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!doc.is_discarded()) {
      ingress_cache::add_cache_breakpoints(doc);
      req.body = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  const std::string model_label = [&] {
    const auto doc = nlohmann::json::parse(req.body, nullptr, false);
    return doc.is_object() && doc.contains("model") && doc["model"].is_string()
               ? doc["model"].get<std::string>()
               : std::string("unknown");
  }();
  if (req.upstream_kind >= kRouteDeepSeek && req.upstream_kind <= kRouteOpenRouter) {
    req.body = strip_advisor_tools(std::move(req.body));
    req.client_headers = strip_advisor_betas(std::move(req.client_headers));
  }

  // The heartbeat never fires while a turn of the conversation is in flight, and afterwards it
  // replays what was last sent.
  const bool beat = req.heartbeat && req.path == "/v1/messages";
  if (beat) heartbeat_begin(*req.heartbeat, req.conversation_id, cache_heartbeat::Clock::now());
  const ProxyOutcome outcome = forward_bound(req, model_label, client, shutdown);
  if (beat) {
    std::optional<cache_heartbeat::StoredRequest> replay;
    if (outcome.handled && outcome.status < 400) {
      replay = cache_heartbeat::StoredRequest{
          proxy_url(req), heartbeat_request_headers(req.client_headers, req.api_key), req.body};
    }
    heartbeat_finish(*req.heartbeat, req.conversation_id, std::move(replay),
                     cache_heartbeat::Clock::now());
  }
  return outcome;
}

}  // namespace dorv::codex_bridge
