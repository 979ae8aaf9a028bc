#include "gateway/codex_bridge/dispatch.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "gateway/cache_heartbeat.hpp"
#include "gateway/codex_bridge/codex_capture.hpp"
#include "gateway/codex_bridge/dialect_gates.hpp"
#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/upstream_sockets.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "route/model_manifest/current.hpp"
#include "route/provider_catalog/selection.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "settings/payload_rules/payload_rules.hpp"

namespace dorv::codex_bridge {
namespace {

namespace pc = provider_catalog;
using launch_plan::ModelProvider;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSlotPrefix = "dorv-claude-";
constexpr std::string_view kNotConfigured =
    "the selected provider is not configured; run `dorv auth status`";

// The protocol a rule's `from-protocol` selector matches: the dialect the client spoke.
std::string_view client_protocol(ClientDialect dialect) {
  switch (dialect) {
    case ClientDialect::chat_completions:
    case ClientDialect::completions:
      return "openai";
    case ClientDialect::responses:
      return "responses";
    case ClientDialect::gemini:
      return "gemini";
    case ClientDialect::messages:
      break;
  }
  return "claude";
}

std::uint8_t kind_of(const pc::CatalogModel& row) {
  return static_cast<std::uint8_t>(row.provider);
}

std::string messages_error(std::uint16_t status, std::string_view type, std::string_view message) {
  Json b = Json::object();
  b["type"] = "error";
  Json e = Json::object();
  e["type"] = type;
  e["message"] = message;
  b["error"] = std::move(e);
  return response_bytes(status, "application/json", b.dump());
}

// The gateway's own refusal in the shape of the client's dialect.
std::string client_error(ClientDialect dialect, std::uint16_t status, std::string_view type,
                         std::string_view message) {
  if (dialect == ClientDialect::messages) return messages_error(status, type, message);
  if (dialect == ClientDialect::gemini) return gemini_error_reply_bytes(status, message);
  return openai_error_reply_bytes(status, message);
}

void record_model_rejected(RequestLog* log, std::string_view reason, std::string_view model) {
  if (!log) return;
  Json e = request_rejected_record(400, reason);
  e["model"] = std::string(common::utf8::first_chars(model, 128));
  log->append(e, true);
}

bool configured(const UnifiedGatewayConfig& config, std::uint8_t kind) {
  if (kind == kRouteCodex) return config.codex_route_enabled;
  if (kind >= kRouteDeepSeek && kind <= kRouteOpenRouter) return config.upstream(kind) != nullptr;
  return false;
}

// The whole seconds a cooling route still waits, for the notice.
std::optional<std::chrono::duration<double>> cooling_left(const RouteHealth& h,
                                                          Clock::time_point now) {
  if (h.sticky || !h.retry_at || *h.retry_at <= now) return std::nullopt;
  return std::chrono::duration<double>(*h.retry_at - now);
}

}  // namespace

std::optional<ResolvedModel> resolve_dispatch_model(std::string_view model) {
  if (const auto* row = find_route_slot_model(model)) return ResolvedModel{row, std::nullopt};
  const auto split = pc::split_model_qualifier(model);
  if (split.qualifier) {
    const auto* slot = find_route_slot_model(split.base);
    if (slot && slot->provider == ModelProvider::Codex) return ResolvedModel{slot, split.qualifier};
    if (!slot) {
      const auto* row = pc::find_model(split.base);
      if (row && row->provider == ModelProvider::Codex) return ResolvedModel{row, split.qualifier};
    }
  }
  const auto* row = pc::find_model(model);
  if (row && (row->provider == ModelProvider::Codex || row->provider == ModelProvider::DeepSeek ||
              row->provider == ModelProvider::Kimi)) {
    return ResolvedModel{row, std::nullopt};
  }
  return std::nullopt;
}

std::string unknown_gateway_model_text(const UnifiedGatewayConfig& config, std::string_view model) {
  std::string ids;
  for (const auto& row : pc::models()) {
    if (!row.slot_name || row.provider == ModelProvider::Claude) continue;
    if (!configured(config, kind_of(row))) continue;
    if (!ids.empty()) ids += ", ";
    ids += *row.slot_name;
  }
  return "unknown dorv gateway model '" + std::string(model) + "'; available IDs: " + ids;
}

bool dispatch_model_allowed(const std::vector<std::string>& allowed, std::string_view model) {
  if (allowed.empty()) return true;
  const std::string lower = common::ascii::lower(model);
  if (lower.find("haiku") != std::string::npos || lower.starts_with("claude")) return true;
  return pc::match_catalog_model(allowed, model);
}

FirstRoute first_dispatch_route(const UnifiedGatewayConfig& config,
                                const std::vector<std::string>& allowed, std::string_view model) {
  FirstRoute out;
  const auto resolved = resolve_dispatch_model(model);
  if (!resolved && model.size() >= kSlotPrefix.size() && model.starts_with(kSlotPrefix)) {
    out.reason = "unknown_model";
    out.message = unknown_gateway_model_text(config, model);
    return out;
  }
  if (!dispatch_model_allowed(allowed, model)) {
    std::string names;
    for (const auto& a : allowed) names += (names.empty() ? "" : ", ") + a;
    out.reason = "model_not_allowed";
    out.message = "model '" + std::string(common::utf8::trim_white_space(model)) +
                  "' is not allowed for this launch; allowed models: " + names;
    return out;
  }
  DispatchRoute r;
  if (config.pinned_model && *config.pinned_model == model) {
    r.model = r.spec = *config.pinned_model;
    r.serving = r.state = config.pinned_route;
  } else if (resolved) {
    const auto& row = *resolved->row;
    r.serving = r.state = kind_of(row);
    const std::string base =
        resolved->qualifier ? pc::split_model_qualifier(model).base : std::string(model);
    std::string name;
    if (row.provider == ModelProvider::Codex && common::ascii::iequals(base, row.wire_model)) {
      name = base;
    } else {
      name = model_manifest::resolve_codex_alias(row.id, row.wire_model);
    }
    if (resolved->qualifier) name += "@" + *resolved->qualifier;
    r.model = std::move(name);
  }
  out.route = std::move(r);
  return out;
}

void dispatch_unified_request(http_server::Request request, const TurnContext& context,
                              const RequestHead& head, std::string body,
                              std::string conversation_id, ClientDialect dialect,
                              std::string client_model) {
  if (!context.options.unified_config) {
    std::fputs(
        "internal error: entered unreachable code: unified request dispatch is guarded by the "
        "caller\n",
        stderr);
    std::abort();
  }
  const auto& o = context.options;
  const auto& config = *o.unified_config;
  ClientConnection client(std::move(request));

  // A side request (a title, a summary) is a conversation of its own that ends with it.
  std::optional<ConversationStore> side_store;
  ConversationStore* store = &context.conversations;
  if (auto side = side_conversation_key(body, conversation_id)) {
    conversation_id = std::move(*side);
    side_store.emplace(o.conversation_limit);
    store = &*side_store;
  }
  auto parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("model") ||
      !parsed["model"].is_string()) {
    (void)client.write(
        dialect == ClientDialect::messages
            ? error_response_bytes(400)
            : client_error(dialect, 400, "invalid_request_error", "request is missing a model"));
    return;
  }
  const std::string requested = parsed["model"].get<std::string>();
  const bool stream = parsed.contains("stream") && parsed["stream"] == true;
  auto first = first_dispatch_route(config, o.allowed_models, requested);
  if (!first.route) {
    record_model_rejected(context.log, first.reason, requested);
    (void)client.write(client_error(dialect, 400, "invalid_request_error", first.message));
    return;
  }
  DispatchRoute route = *first.route;
  // Every attempt is charged to the conversation as its first route, so a fallback keeps the
  // Codex history the first route built.
  const std::uint8_t remembered_kind = route.state;
  auto& health = *config.provider_health;

  // The body of one attempt: the payload rules of the upstream it goes to, then its model.
  const auto attempt_body = [&](const DispatchRoute& r) {
    std::string bytes = body;
    if (r.model && *r.model != requested) {
      Json b = parsed;
      b["model"] = *r.model;
      bytes = b.dump();
    }
    Json working = Json::parse(bytes, nullptr, false);
    const std::string model = r.model.value_or(requested);
    // The rules of the provider this attempt goes to, for the dialect the client spoke.
    auto [ruled, outcome] = payload_rules::apply_to_upstream_request(
        model, route_name(r.serving), client_protocol(dialect), head.headers, bytes, working);
    for (const auto& problem : outcome.problems) {
      hold_lines::eprint_or_hold_line("payload rules: " + problem);
    }
    return ruled;
  };
  const auto proxy = [&](std::uint8_t kind, std::string bytes, bool classify,
                         const std::optional<std::string>& model) -> ProxyOutcome {
    ProxyRequest p;
    p.path = "/v1/messages";
    p.client_headers = head.headers;
    p.timeout = o.upstream_read_timeout;
    p.upstream_kind = kind;
    p.conversation_kind = remembered_kind;
    p.classify_errors = classify;
    p.serve_mode = o.client_token_mode;
    p.served_credential = o.claude_credential_source.get();
    p.dialect = dialect;
    p.client_model = client_model;
    p.conversations = store;
    p.conversation_id = conversation_id;
    p.sockets = o.upstream_sockets;
    p.usage = &context.status;
    p.cache_health = &context.fuse;
    p.heartbeat = cache_heartbeat::start();
    if (kind == kRouteClaude) {
      p.base_url = config.messages_base_url;
    } else {
      const auto* up = config.upstream(kind);
      if (!up) {
        (void)client.write(client_error(dialect, 400, "invalid_request_error", kNotConfigured));
        return {true, 400, {}};
      }
      p.base_url = up->base_url;
      p.api_key = up->api_key;
      if (auto routed = openrouter_routing_body(config, kind, bytes)) bytes = std::move(*routed);
    }
    p.redaction = redaction_for_request(config, kind, model);
    p.body = std::move(bytes);
    return proxy_messages_upstream(p, client, context.shutdown);
  };

  for (;;) {
    std::string bytes = attempt_body(route);
    bool has_fallback =
        static_cast<bool>(next_fallback_target(config, route.spec, route.state, Clock::now()));
    ProxyOutcome outcome;
    if (route.serving == kRouteCodex) {
      if (!config.codex_route_enabled) {
        (void)client.write(client_error(dialect, 400, "invalid_request_error", kNotConfigured));
        return;
      }
      if (client.answered()) return;  // an earlier attempt already answered
      if (dialect != ClientDialect::messages) {
        outcome = serve_captured_codex_turn(client, ClientContext{dialect, client_model}, context,
                                            std::move(bytes), stream, conversation_id,
                                            redaction_for_request(config, kRouteCodex, route.model));
      } else {
        auto req = client.take_request();
        serve_codex_turn(std::move(*req), context, std::move(bytes), stream, conversation_id,
                         kRouteCodex, redaction_for_request(config, kRouteCodex, route.model));
        outcome = {true, 200, {}};
      }
    } else {
      outcome = proxy(route.serving, std::move(bytes), has_fallback, route.model);
    }
    if (outcome.handled) {
      if (outcome.status < 400) {
        std::lock_guard lock(health.mu);
        mark_route_available(health, route.state);
      }
      return;
    }
    std::optional<std::chrono::duration<double>> retry;
    {
      std::lock_guard lock(health.mu);
      const auto& h = record_route_outcome(health, route.state, outcome.failure.kind,
                                           outcome.failure.cool_down, Clock::now());
      retry = cooling_left(h, Clock::now());
    }
    auto next = next_fallback_target(config, route.spec, route.state, Clock::now());
    log_route_failover(route.state, outcome.failure.kind, retry, next);
    if (next) {
      route = DispatchRoute{next->model, next->name, next->route, next->route};
      continue;
    }
    const std::string malformed =
        client_error(dialect, 502, "api_error",
                     "gateway route " + std::string(route_name(route.state)) +
                         " returned a malformed Messages response");
    if (outcome.failure.kind == RouteState::provider_fault || client.answered()) {
      if (!client.answered()) (void)client.write(malformed);
      return;
    }
    // No route is left: the client gets the upstream's own answer, unclassified.
    const std::uint8_t final_kind =
        route.state >= kRouteDeepSeek && config.upstream(route.state) ? route.state : kRouteClaude;
    auto last = proxy(final_kind, attempt_body(route), false, route.model);
    if (!last.handled && !client.answered()) (void)client.write(malformed);
    return;
  }
}

}  // namespace dorv::codex_bridge
