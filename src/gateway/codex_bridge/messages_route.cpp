#include "gateway/codex_bridge/messages_route.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/utf8.hpp"
#include "core/provider_catalog.hpp"
#include "gateway/codex_bridge/dialect_gates.hpp"
#include "gateway/codex_bridge/dispatch.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "route/model_manifest/current.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "settings/payload_rules/payload_rules.hpp"

namespace dorv::codex_bridge {
namespace {

namespace pc = provider_catalog;
using launch_plan::ModelProvider;
using Json = nlohmann::ordered_json;

std::atomic<bool> g_anthropic_notice_shown{false};

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(common::utf8::first_chars(text, n));
}

std::string full_error_body(std::string_view type, std::string_view message) {
  Json b = Json::object();
  b["type"] = "error";
  Json e = Json::object();
  e["type"] = type;
  e["message"] = message;
  b["error"] = std::move(e);
  return b.dump();
}

const pc::CatalogModel* find_served_model(std::string_view model) {
  const auto* row = pc::find_model(model);
  if (!row || row->provider == ModelProvider::Claude || row->provider == ModelProvider::OpenRouter)
    return nullptr;
  return row;
}

std::string served_model_name(const GatewayOptions& o) {
  if (o.served_model) return *o.served_model;
  return model_manifest::resolve_codex_alias("codex-sol", "gpt-6-sol");
}

}  // namespace

std::string codex_slot_names() {
  std::string out;
  for (const auto& row : pc::models()) {
    if (row.provider != ModelProvider::Codex || !row.slot_name) continue;
    if (!out.empty()) out += ", ";
    out += *row.slot_name;
  }
  return out;
}

ModelDecision apply_model_rules(const GatewayOptions& options, std::string_view model) {
  ModelDecision d;
  const auto split = pc::split_model_qualifier(model);
  const std::string base(common::utf8::trim_white_space(split.base));
  const auto* row = find_route_slot_model(base);
  if (!row) row = find_served_model(base);
  const bool codex_entry = row && row->provider == ModelProvider::Codex;
  const bool known = pc::find_model(base) != nullptr;
  const std::string lower = common::ascii::lower(base);
  const bool claude = lower.starts_with("claude");
  d.accepted = codex_entry ||
               (options.served_model &&
                std::string(common::utf8::trim_white_space(*options.served_model)) == base) ||
               base.empty() || claude;
  if (!d.accepted) {
    if (!known) {
      d.reason = "unknown_model";
      d.message = "unknown dorv Codex model '" + base + "'; available IDs: " + codex_slot_names();
    } else {
      d.reason = "model_not_served_here";
      d.message =
          "dorv knows the model '" + base +
          "', but this Codex gateway is not serving it; available IDs: " + codex_slot_names();
    }
    return d;
  }
  d.anthropic_name = claude && lower.find("haiku") == std::string::npos;
  if (!codex_entry) return d;
  std::string next;
  if (options.catalog_model_id && *options.catalog_model_id == row->id && options.served_model) {
    next = *options.served_model;
  } else if (common::ascii::iequals(base, row->wire_model)) {
    next = base;
  } else {
    next = model_manifest::resolve_codex_alias(row->id, row->wire_model);
  }
  if (split.qualifier) next += "@" + *split.qualifier;
  d.rewritten = std::move(next);
  return d;
}

std::optional<std::string> derive_conversation_id(const TurnContext& context, const Json& body) {
  if (!context.synthetic_scope) return std::nullopt;
  auto member = [&](const char* key) -> Json {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
  };
  std::string material;
  const Json cache_key = member("prompt_cache_key"), user = member("user");
  if (cache_key.is_string() && !cache_key.get<std::string>().empty()) {
    material = "client:" + cache_key.get<std::string>();
  } else if (user.is_string() && !user.get<std::string>().empty()) {
    material = "client:" + user.get<std::string>();
  } else {
    Json first = nullptr;
    for (const char* list : {"messages", "input"}) {
      const Json l = member(list);
      if (l.is_array() && !l.empty()) {
        first = l.front();
        break;
      }
    }
    Json parts = Json::array(
        {member("model"), member("system"), member("instructions"), member("tools"), first});
    material = "prefix:" + parts.dump();
  }
  const std::string key = std::string(context.instance_id) + "-p" + short_hash(material);
  return fallback_conversation_id(key, context.agent_id).id;
}

bool model_allowed(const std::vector<std::string>& allowed, std::string_view model) {
  if (allowed.empty()) return true;
  const std::string trimmed(common::utf8::trim_white_space(model));
  const std::string lower = common::ascii::lower(trimmed);
  if (lower.starts_with("claude") && lower.find("haiku") == std::string::npos) return true;
  for (const auto& a : allowed) {
    if (common::ascii::iequals(common::utf8::trim_white_space(a), trimmed)) return true;
  }
  return false;
}

void handle_messages(http_server::Request request, const TurnContext& context,
                     const RequestHead& head, const ConversationIdentity& identity) {
  const auto& o = context.options;
  o.ingress_counter->fetch_add(1);
  auto read = request.read_body(static_cast<std::size_t>(o.max_body_bytes));
  auto answer = [&](std::string bytes) {
    auto w = std::move(request).respond_raw();
    w.write(bytes);
  };
  auto refuse_model = [&](std::string_view reason, std::string_view model,
                          std::string_view message) {
    if (context.log) {
      Json e = request_rejected_record(400, reason);
      e["model"] = first_chars(model, 128);
      context.log->append(e, true);
    }
    answer(
        response_bytes(400, "application/json", full_error_body("invalid_request_error", message)));
  };
  if (!read) {
    log_request_rejected(context.log, 400, "request_body");
    return answer(error_response_bytes(400));
  }
  auto received = Json::parse(*read, nullptr, false);
  // The status line shows the effort the agent asked for, whichever road serves it.
  push_effort_event(context.status, received, head.agent_id.has_value());
  if (o.unified_config) {
    auto derived = derive_conversation_id(context, received);
    return dispatch_unified_request(std::move(request), context, head, std::move(*read),
                                    derived ? std::move(*derived) : identity.id,
                                    ClientDialect::messages);
  }
  if (received.is_discarded()) {
    log_request_rejected(context.log, 400, "invalid_json");
    return answer(error_response_bytes(400));
  }
  const std::string requested =
      received.is_object() && received.contains("model") && received["model"].is_string()
          ? received["model"].get<std::string>()
          : std::string();
  Json working = received;
  auto [ruled, outcome] = payload_rules::apply_to_upstream_request(requested, "claude", "claude",
                                                                   head.headers, *read, working);
  for (const auto& problem : outcome.problems) {
    hold_lines::eprint_or_hold_line("payload rules: " + problem);
  }
  const bool stream =
      received.is_object() && received.contains("stream") && received["stream"] == true;
  auto derived = derive_conversation_id(context, received);

  auto body = Json::parse(ruled, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("model") ||
      !body["model"].is_string()) {
    return answer(error_response_bytes(400));
  }
  const std::string model = body["model"].get<std::string>();
  auto decision = apply_model_rules(o, model);
  if (!decision.accepted) return refuse_model(decision.reason, model, decision.message);
  if (!model_allowed(o.allowed_models, model)) {
    std::string names;
    for (const auto& a : o.allowed_models) names += (names.empty() ? "" : ", ") + a;
    return refuse_model("model_not_allowed", model,
                        "model '" + std::string(common::utf8::trim_white_space(model)) +
                            "' is not allowed for this launch; allowed models: " + names);
  }
  if (decision.anthropic_name) {
    const auto split = pc::split_model_qualifier(model);
    const std::string base = first_chars(common::utf8::trim_white_space(split.base), 128);
    const std::string served = served_model_name(o);
    if (!g_anthropic_notice_shown.exchange(true)) {
      hold_lines::eprint_or_hold_line(
          "[dorv] codex bridge: '" + base +
          "' is a built-in Anthropic model this Codex session cannot serve; requests naming it "
          "(a /model pick, or a subagent's `model:` alias) run on " +
          served + " instead. Use a \"Codex\" row in /model to change models.");
    }
    if (context.log) {
      Json e = Json::object();
      e["ts_ms"] = common::unix_ms_now();
      e["event"] = "model_substituted";
      e["requested"] = base;
      e["served"] = served;
      context.log->append(e, false);
    }
  }
  if (decision.rewritten) body["model"] = *decision.rewritten;
  serve_codex_turn(std::move(request), context, body.dump(), stream,
                   derived ? std::move(*derived) : identity.id, 0);
}

}  // namespace dorv::codex_bridge
