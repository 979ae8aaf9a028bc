#include "core/launch_plan/write.hpp"

#include <nlohmann/json.hpp>

namespace dorv::launch_plan {
namespace {

template <WireEnum E>
Json name_of(E value) {
  return Json(std::string(enum_name(value)));
}

template <WireEnum E>
Json name_or_null(const std::optional<E>& value) {
  return value ? name_of(*value) : Json(nullptr);
}

template <class T>
Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class T, class F>
Json record_or_null(const std::optional<T>& value, F&& write) {
  return value ? write(*value) : Json(nullptr);
}

Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json pairs(const std::vector<EnvPair>& list) {
  Json out = Json::array();
  for (const auto& [name, value] : list) out.push_back(Json::array({name, value}));
  return out;
}

template <class T, class F>
Json array_of(const std::vector<T>& list, F&& write) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(write(item));
  return out;
}

// A tagged union: the tag first, then the content key only for a variant that carries content.
Json tagged(std::string_view tag_key, std::string_view tag) {
  Json out = Json::object();
  out[std::string(tag_key)] = std::string(tag);
  return out;
}

Json tagged(std::string_view tag_key, std::string_view tag, std::string_view content_key,
            Json content) {
  Json out = tagged(tag_key, tag);
  out[std::string(content_key)] = std::move(content);
  return out;
}

}  // namespace

Json write_discovery_policy(const DiscoveryPolicy& discovery) {
  if (std::holds_alternative<DiscoveryOff>(discovery)) return tagged("policy", "off");
  if (std::holds_alternative<DiscoveryOn>(discovery)) return tagged("policy", "on");
  return tagged("policy", "filtered", "allowlist",
                strings(std::get<DiscoveryFiltered>(discovery).allowlist));
}

Json write_credential_source(const CredentialSource& credential) {
  switch (credential.index()) {
    case 0:
      return tagged("source", "harness");
    case 1:
      return tagged("source", "codex_auth");
    case 2:
      return tagged("source", "vault", "value",
                    name_of(std::get<CredentialVault>(credential).provider));
    default:
      return tagged("source", "env", "value", std::get<CredentialEnv>(credential).name);
  }
}

Json write_coauthor(const Coauthor& coauthor) {
  switch (coauthor.index()) {
    case 0:
      return tagged("mode", "hidden");
    case 1:
      return tagged("mode", "harness");
    default:
      return tagged("mode", "tag", "tag", std::get<CoauthorTag>(coauthor).tag);
  }
}

Json write_applicability(const Applicability& applicability) {
  switch (applicability.index()) {
    case 0:
      return tagged("state", "applies");
    case 1:
      return tagged("state", "not_applicable", "reason",
                    std::get<NotApplicable>(applicability).reason);
    default:
      return tagged("state", "unsupported", "reason", std::get<Unsupported>(applicability).reason);
  }
}

Json write_route(const Route& route) {
  switch (route.index()) {
    case 0:
      return tagged("kind", "claude");
    case 1:
      return tagged("kind", "via_claude", "provider", std::get<RouteViaClaude>(route).provider);
    default:
      return tagged("kind", "antigravity");
  }
}

std::string route_label(const Route& route) {
  switch (route.index()) {
    case 0:
      return "Claude";
    case 1:
      return std::get<RouteViaClaude>(route).provider + " via Claude";
    default:
      return "Antigravity";
  }
}

Json write_slot_model(const SlotModel& slot) {
  Json out = Json::object();
  out["wire_id"] = slot.wire_id;
  out["discovery_id"] = value_or_null(slot.discovery_id);
  out["display_name"] = value_or_null(slot.display_name);
  out["verbatim"] = slot.verbatim;
  return out;
}

Json write_slot_models(const SlotModels& slots) {
  Json out = Json::object();
  out["main"] = record_or_null(slots.main, write_slot_model);
  out["opus"] = record_or_null(slots.opus, write_slot_model);
  out["sonnet"] = record_or_null(slots.sonnet, write_slot_model);
  out["haiku"] = record_or_null(slots.haiku, write_slot_model);
  out["fable"] = record_or_null(slots.fable, write_slot_model);
  out["subagent"] = record_or_null(slots.subagent, write_slot_model);
  return out;
}

Json write_upstream_route(const UpstreamRoute& upstream) {
  Json out = Json::object();
  out["provider"] = name_of(upstream.provider);
  out["base_url"] = upstream.base_url;
  out["credential"] = write_credential_source(upstream.credential);
  out["conversation_route"] = name_of(upstream.conversation_route);
  return out;
}

Json write_route_provider_routing(const ProviderRouting& routing) {
  Json out = Json::object();
  out["only"] = strings(routing.only);
  out["allow_fallbacks"] = routing.allow_fallbacks;
  if (routing.zdr) out["zdr"] = true;
  if (routing.data_collection) out["data_collection"] = *routing.data_collection;
  return out;
}

Json write_provider_routing(const ProviderRouting& routing) {
  return write_route_provider_routing(routing);
}

Json write_context_policy(const ContextPolicy& policy) {
  Json out = Json::object();
  out["max_tokens"] = value_or_null(policy.max_tokens);
  out["auto_compact_window"] = value_or_null(policy.auto_compact_window);
  return out;
}

Json write_effort_policy(const EffortPolicy& policy) {
  Json out = Json::object();
  out["per_turn_capability"] = value_or_null(policy.per_turn_capability);
  return out;
}

Json write_scrub_key(const ScrubKey& key) {
  Json out = Json::object();
  out["key"] = key.key;
  out["mode"] = name_of(key.mode);
  return out;
}

Json write_launch_check(const LaunchCheck& check) {
  Json out = Json::object();
  out["name"] = check.name;
  out["applicability"] = write_applicability(check.applicability);
  out["verdict"] = check.verdict;
  return out;
}

Json write_redaction_policy(const Policy& policy) {
  Json out = Json::object();
  out["enabled"] = policy.enabled;
  out["reason"] = policy.reason;
  out["patterns"] = strings(policy.patterns);
  return out;
}

Json write_resolved_route(const ResolvedRoute& route) {
  Json out = Json::object();
  out["backend"] = name_of(route.backend);
  out["provider"] = name_of(route.provider);
  out["upstreams"] = array_of(route.upstreams, write_upstream_route);
  out["slots"] = write_slot_models(route.slots);
  out["allowlist"] = strings(route.allowlist);
  out["discovery"] = write_discovery_policy(route.discovery);
  out["context"] = write_context_policy(route.context);
  out["effort"] = write_effort_policy(route.effort);
  out["upstream_routing"] = record_or_null(route.upstream_routing, write_route_provider_routing);
  out["redaction"] = write_redaction_policy(route.redaction);
  out["timeout_ms"] = value_or_null(route.timeout_ms);
  out["scrub"] = array_of(route.scrub, write_scrub_key);
  out["checks"] = array_of(route.checks, write_launch_check);
  return out;
}

Json write_resolved_model_selection(const ResolvedModelSelection& selection) {
  Json out = Json::object();
  out["provider"] = name_of(selection.provider);
  out["model"] = value_or_null(selection.model);
  out["wire_model"] = value_or_null(selection.wire_model);
  out["effort"] = name_or_null(selection.effort);
  out["context_window"] = value_or_null(selection.context_window);
  out["model_source"] = name_or_null(selection.model_source);
  out["effort_source"] = name_or_null(selection.effort_source);
  out["context_window_source"] = name_or_null(selection.context_window_source);
  return out;
}

Json write_loop_markers(const LoopMarkers& markers) {
  Json out = Json::object();
  out["done_path"] = markers.done_path;
  out["blocked_path"] = markers.blocked_path;
  if (markers.min_iterations) out["min_iterations"] = *markers.min_iterations;
  return out;
}

Json write_soul_layer_summary(const SoulLayerSummary& layer) {
  Json out = Json::object();
  out["scope"] = layer.scope;
  if (layer.org) out["org"] = *layer.org;
  out["name"] = layer.name;
  out["source"] = layer.source;
  out["soul_path"] = layer.soul_path;
  out["auto_discovered"] = layer.auto_discovered;
  out["skill_count"] = layer.skill_count;
  return out;
}

Json write_soul_session_summary(const SoulSessionSummary& soul) {
  Json out = Json::object();
  out["layers"] = array_of(soul.layers, write_soul_layer_summary);
  if (!soul.skills.empty()) out["skills"] = strings(soul.skills);
  return out;
}

Json write_graphics_config(const GraphicsConfig& graphics) {
  Json out = Json::object();
  out["mode"] = name_of(graphics.mode);
  out["image_path"] = value_or_null(graphics.image_path);
  return out;
}

Json write_antigravity_overlay_spec(const AntigravityOverlaySpec& overlay) {
  Json out = Json::object();
  out["is_interactive"] = overlay.is_interactive;
  out["safe"] = overlay.safe;
  out["unsafe_mode"] = overlay.unsafe_mode;
  out["computer_use"] = overlay.computer_use;
  out["no_computer_use"] = overlay.no_computer_use;
  out["allow_secrets"] = overlay.allow_secrets;
  out["no_soul"] = overlay.no_soul;
  out["video_session"] = overlay.video_session;
  return out;
}

Json write_repeat_schedule(const RepeatSchedule& schedule) {
  Json out = Json::object();
  out["interval_secs"] = schedule.interval_secs;
  return out;
}

Json write_launch_plan(const LaunchPlan& plan) {
  Json out = Json::object();
  out["command"] = strings(plan.command);
  out["unsafe_mode"] = plan.unsafe_mode;
  out["allow_plan_mode"] = plan.allow_plan_mode;
  out["iterations"] = plan.iterations;
  out["backend"] = name_of(plan.backend);
  out["routing_mode"] = name_of(plan.routing_mode);
  out["model_provider"] = name_or_null(plan.model_provider);
  out["requested_harness"] = name_or_null(plan.requested_harness);
  out["effective_harness"] = name_or_null(plan.effective_harness);
  out["provider_source"] = name_or_null(plan.provider_source);
  out["harness_source"] = name_or_null(plan.harness_source);
  out["launch_mode"] = name_of(plan.launch_mode);
  out["cwd"] = value_or_null(plan.cwd);
  out["graphics"] = write_graphics_config(plan.graphics);
  out["repeat_schedule"] = record_or_null(plan.repeat_schedule, write_repeat_schedule);
  out["loop_interval_secs"] = value_or_null(plan.loop_interval_secs);
  out["task_summary"] = value_or_null(plan.task_summary);
  out["loop_markers"] = record_or_null(plan.loop_markers, write_loop_markers);
  out["stream_json_progress"] = plan.stream_json_progress;
  if (plan.prompt_summary) out["prompt_summary"] = true;
  if (!plan.soul_env.empty()) out["soul_env"] = pairs(plan.soul_env);
  if (plan.soul_notice) out["soul_notice"] = *plan.soul_notice;
  if (plan.soul_notice_colored) out["soul_notice_colored"] = *plan.soul_notice_colored;
  if (plan.soul) out["soul"] = write_soul_session_summary(*plan.soul);
  out["codex_model"] = value_or_null(plan.codex_model);
  out["model_selection"] = record_or_null(plan.model_selection, write_resolved_model_selection);
  out["failover"] = value_or_null(plan.failover);
  out["failover_allow_metered"] = plan.failover_allow_metered;
  out["allowed_models"] = strings(plan.allowed_models);
  out["provider_only"] = strings(plan.provider_only);
  out["zdr"] = plan.zdr;
  out["no_data_collection"] = plan.no_data_collection;
  out["redact_secrets"] = value_or_null(plan.redact_secrets);
  out["pinned_from_previous_selection"] = plan.pinned_from_previous_selection;
  out["coauthor"] = write_coauthor(plan.coauthor);
  if (plan.route) out["route"] = write_resolved_route(*plan.route);
  if (plan.antigravity_overlay) {
    out["antigravity_overlay"] = write_antigravity_overlay_spec(*plan.antigravity_overlay);
  }
  return out;
}

Json write_worker_launch_spec(const WorkerLaunchSpec& spec) {
  Json out = Json::object();
  out["plan"] = write_launch_plan(spec.plan);
  out["kind"] = name_of(spec.kind);
  out["name"] = value_or_null(spec.name);
  out["detachable"] = spec.detachable;
  out["background_on_launch"] = spec.background_on_launch;
  out["attachable"] = spec.attachable;
  out["rows"] = spec.rows;
  out["cols"] = spec.cols;
  out["repeat_interval_secs"] = value_or_null(spec.repeat_interval_secs);
  out["repeat_run_command"] =
      spec.repeat_run_command ? strings(*spec.repeat_run_command) : Json(nullptr);
  out["backlog_bytes"] = value_or_null(spec.backlog_bytes);
  out["transcript_path"] = value_or_null(spec.transcript_path);
  out["client_env"] = pairs(spec.client_env);
  out["login_env"] = pairs(spec.login_env);
  return out;
}

common::Result<std::string> print_json(const Json& value, Layout layout) {
  try {
    return value.dump(layout == Layout::Indented ? 2 : -1);
  } catch (const nlohmann::json::exception&) {
    // The only failure the printer reports is text that is not valid UTF-8; in these records
    // that text is a path held as bytes.
    return common::fail("path contains invalid UTF-8 characters");
  }
}

common::Result<std::string> launch_plan_to_json(const LaunchPlan& plan, Layout layout) {
  return print_json(write_launch_plan(plan), layout);
}

common::Result<std::string> worker_launch_spec_to_json(const WorkerLaunchSpec& spec,
                                                       Layout layout) {
  return print_json(write_worker_launch_spec(spec), layout);
}

}  // namespace dorv::launch_plan
