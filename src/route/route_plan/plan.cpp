/*
 * Decides how a launch reaches its model and records the result as one route. The backend and
 * provider are worked out first, and a switch on the backend then fills the slots, upstreams,
 * allowlist, discovery and, for some backends, the context. Steps shared by all backends follow in
 * a fixed order: context lookup, effort, routing flags, redaction policy, scrub list and timeout,
 * each reading what earlier steps stored. The launch checks come last because they read the
 * finished route. A constant table of API key providers supplies base URLs and defaults
 * throughout, and a provider without a row in it is handled separately.
 */
#include "route/route_plan/plan.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "route/model_manifest/current.hpp"
#include "route/provider_auth/api_keys.hpp"
#include "route/provider_catalog/selection.hpp"
#include "route/server_settings/load.hpp"

namespace dorv::route_plan {
namespace {

using launch_plan::ContextPolicy;
using launch_plan::ConversationRoute;
using launch_plan::CredentialCodexAuth;
using launch_plan::CredentialEnv;
using launch_plan::CredentialHarness;
using launch_plan::CredentialSource;
using launch_plan::CredentialVault;
using launch_plan::DiscoveryFiltered;
using launch_plan::DiscoveryOff;
using launch_plan::DiscoveryOn;
using launch_plan::HarnessKind;
using launch_plan::ProviderRouting;
using launch_plan::RoutingMode;
using launch_plan::ScrubMode;
using launch_plan::UpstreamRoute;
using P = ModelProvider;

constexpr std::array<std::string_view, 5> kOpenRouterSlots = {
    "~anthropic/claude-opus-latest", "~anthropic/claude-sonnet-latest",
    "~anthropic/claude-haiku-latest", "~anthropic/claude-opus-latest",
    "~anthropic/claude-fable-latest"};

// Rows are filled by position, so the column order must follow ApiKeyProvider. The table lives as
// long as the program, which lets api_key_provider hand out plain pointers into it. Claude and
// Codex have no row, and plan_route uses that absence to choose other slots and credentials.
const ApiKeyProvider kRows[] = {
    {"DeepSeek", P::DeepSeek, "--deepseek", "dorv.deepseek", "api-key-v1", "DEEPSEEK_API_KEY",
     "https://api.deepseek.com/anthropic", "deepseek-flash[1m]", std::nullopt, false, false},
    {"Kimi", P::Kimi, "--kimi", "dorv.kimi", "api-key-v1", "KIMI_API_KEY",
     "https://api.moonshot.ai/anthropic", "kimi-k3[1m]", std::nullopt, false, false},
    {"OpenRouter", P::OpenRouter, "--openrouter", "dorv.openrouter", "api-key-v1",
     "OPENROUTER_API_KEY", "https://openrouter.ai/api", "~anthropic/claude-opus-latest",
     kOpenRouterSlots, true, true},
};

// HarnessEnvPlan::apply removes inherited values of these names before it adds the route's own. A
// variable whose old value must not outlive a change of route belongs here, because the builder
// skips the ones it has no value for.
constexpr std::string_view kDirectScrub[] = {
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY",
};
// Shorter than the direct list because the bridge sets only the opus and sonnet slots. It also
// drops the switch that disables nonessential traffic, which a direct route leaves in place.
constexpr std::string_view kBridgeScrub[] = {
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
};

// There is no default label, so a compiler with switch warnings on can point out a new provider.
// Until it is added here, it would be recorded as a Claude conversation.
ConversationRoute conversation_for(P p) {
  switch (p) {
    case P::Codex:
      return ConversationRoute::Codex;
    case P::DeepSeek:
      return ConversationRoute::DeepSeek;
    case P::Kimi:
      return ConversationRoute::Kimi;
    case P::OpenRouter:
      return ConversationRoute::OpenRouter;
    case P::Claude:
      break;
  }
  return ConversationRoute::Claude;
}

UpstreamRoute upstream(P p, std::string_view base, CredentialSource credential) {
  return UpstreamRoute{p, std::string(base), std::move(credential), conversation_for(p)};
}

// Any harness other than OpenCode and DeepSeek, Claude included, runs on the Native backend.
RouteBackend by_harness(HarnessKind running) {
  switch (running) {
    case HarnessKind::OpenCode:
      return RouteBackend::OpenCodeNative;
    case HarnessKind::DeepSeek:
      return RouteBackend::DeepSeekNative;
    default:
      return RouteBackend::Native;
  }
}

std::optional<std::uint32_t> compact_window_of(std::string_view wire) {
  if (const auto* row = provider_catalog::find_by_wire_model(wire)) return row->auto_compact_window;
  return std::nullopt;
}

// No flag at all gives no record, which the provider_only check reads as "nothing to pin".
std::optional<ProviderRouting> provider_routing(const LaunchPlan& plan) {
  if (plan.provider_only.empty() && !plan.zdr && !plan.no_data_collection) return std::nullopt;
  ProviderRouting r;
  r.only = plan.provider_only;
  // Naming providers forbids fallbacks to others, since those would defeat the pin. With --zdr
  // alone the list is empty and fallbacks stay allowed.
  r.allow_fallbacks = plan.provider_only.empty();
  r.zdr = plan.zdr;
  if (plan.no_data_collection) r.data_collection = "deny";
  return r;
}

}  // namespace

// The data policy of a launch: an explicit switch wins, then a free OpenRouter model, then
// whether the route explicitly allows data collection.
launch_plan::Policy describe_data_policy(P provider, const std::optional<std::string>& wire_model,
                                         std::optional<bool> redact_secrets,
                                         bool data_collection_allowed) {
  launch_plan::Policy p;
  p.patterns = launch_plan::redaction_pattern_names();
  // The switch has three states. An empty optional equals neither false nor true, so a launch
  // without a switch falls through to the model and route rules below.
  if (redact_secrets == false) {
    p.enabled = false;
    p.reason = "explicit --no-redact-secrets";
  } else if (redact_secrets == true) {
    p.enabled = true;
    p.reason = "explicit --redact-secrets";
  } else if (provider == P::OpenRouter && wire_model && wire_model->size() >= 5 &&
             wire_model->substr(wire_model->size() - 5) == ":free") {
    // The length test must come before the substr, because size() - 5 would wrap around for a
    // shorter id. "a/b:free" has eight characters, so its last five are compared and match.
    p.enabled = true;
    p.reason = "free OpenRouter model";
  } else {
    p.enabled = data_collection_allowed;
    p.reason = data_collection_allowed ? "route explicitly allows training/data collection"
                                       : std::string(launch_plan::kDefaultRedactionReason);
  }
  return p;
}

// The Codex wire model the bridge runs: a catalog name or alias resolved, an outside name that
// looks like a model id kept, anything else refused.
std::optional<std::string> resolve_codex_slot_model(std::string_view text) {
  std::string_view t = common::utf8::trim_white_space(text);
  if (t.empty()) return std::nullopt;
  auto split = provider_catalog::split_model_qualifier(t);
  // A qualifier must be a known effort level, or the whole text is refused. A valid one is checked
  // and then dropped, since only the base name decides the wire model.
  if (split.qualifier && !provider_catalog::parse_effort_qualifier(*split.qualifier))
    return std::nullopt;
  // The lower-case copy is only for catalog lookup, which compares exactly, so ids and aliases in
  // the catalog have to be lower case to match.
  std::string base = common::ascii::lower(split.base);
  for (const auto& row : provider_catalog::models()) {
    if (row.provider != P::Codex) continue;
    bool hit = row.id == base;
    for (auto a : row.aliases) hit = hit || a == base;
    if (hit) return model_manifest::resolve_codex_alias(row.id, row.wire_model);
  }
  // An outside name is returned in the spelling the user typed, not lower-cased. "My-Model" passes
  // because of its dash, while "mymodel" is refused.
  if (split.base.find_first_of("-.") != std::string::npos) return split.base;
  return std::nullopt;
}

// Null means the provider has no API key row, and callers have to test for it before use.
const ApiKeyProvider* api_key_provider(ModelProvider provider) {
  for (const auto& r : kRows)
    if (r.provider == provider) return &r;
  return nullptr;
}

std::span<const ApiKeyProvider> api_key_providers() {
  return kRows;
}

RouteBackend route_backend(const LaunchPlan& plan) {
  const HarnessKind running = plan.harness_in_effect();
  const bool claude = running == HarnessKind::Claude;
  // Unified mode wins over any chosen provider, but only when the Claude harness is running. The
  // same plan with OpenCode running ignores the mode and ends as OpenCodeNative.
  if (plan.routing_mode == RoutingMode::Unified && claude) return RouteBackend::Unified;
  // Without an explicit provider, the prepared backend can differ from the harness actually
  // running. Claude running on a prepared Codex backend uses the bridge, and on a prepared
  // DeepSeek backend it goes direct.
  if (!plan.model_provider) {
    if (plan.backend == HarnessKind::Codex && claude) return RouteBackend::CodexBridge;
    if (plan.backend == HarnessKind::DeepSeek && claude) return RouteBackend::Direct;
    return by_harness(running);
  }
  switch (*plan.model_provider) {
    case P::Codex:
      return claude ? RouteBackend::CodexBridge : by_harness(running);
    case P::DeepSeek:
    case P::Kimi:
    case P::OpenRouter:
      return claude ? RouteBackend::Direct : by_harness(running);
    case P::Claude:
      break;
  }
  return by_harness(running);
}

ModelProvider route_provider(const LaunchPlan& plan) {
  if (plan.model_provider) return *plan.model_provider;
  switch (plan.backend) {
    case HarnessKind::Codex:
      return P::Codex;
    case HarnessKind::DeepSeek:
      return P::DeepSeek;
    // Every other harness, OpenCode included, counts as Claude when no provider was chosen.
    default:
      return P::Claude;
  }
}

std::optional<std::string> deepseek_model_override(ModelProvider provider) {
  if (provider != P::DeepSeek) return std::nullopt;
  return server_settings::deepseek_settings().default_model;
}

ResolvedRoute plan_route(const LaunchPlan& plan, const RouteOverrides& overrides,
                         const openrouter_catalog::Catalog& catalog, bool per_turn_effort) {
  ResolvedRoute route;
  route.backend = route_backend(plan);
  route.provider = route_provider(plan);
  route.discovery = DiscoveryOff{};
  const auto& sel = plan.model_selection;
  const ApiKeyProvider* row = api_key_provider(route.provider);
  // Branches that settle the context themselves set this, so that the shared lookup after the
  // switch does not overwrite their values.
  bool context_final = false;
  auto slot = [](std::string_view text) { return make_slot_model(text); };

  switch (route.backend) {
    case RouteBackend::Native:
      if (plan.harness_in_effect() == HarnessKind::Claude && route.provider == P::Claude &&
          overrides.remote_proxy_model) {
        // A remote proxy model affects only the context values here; the slots stay empty.
        route.context.max_tokens = lookup_routed_model(*overrides.remote_proxy_model);
        route.context.auto_compact_window = compact_window_of(*overrides.remote_proxy_model);
        context_final = true;
      }
      break;
    case RouteBackend::Direct:
      route.allowlist = plan.allowed_models;
      if (row) {
        route.slots = direct_slots(*row, sel, route.allowlist, overrides.subagent_model);
        // Discovery needs an empty allowlist because dorv is not in a direct route's request path
        // and could not filter the models the provider lists.
        if (row->model_discovery && route.allowlist.empty()) route.discovery = DiscoveryOn{};
        // The provider's base variable moves its API the same way for the key check, the gateway
        // and this launch (a scripted upstream in the tests).
        auto moved = provider_auth::moved_api_base(route.provider);
        // The route records only where the key is kept, not the key itself; direct_route_env
        // receives that as a separate argument. A moved API base takes precedence over the one in
        // the table.
        route.upstreams.push_back(upstream(route.provider,
                                           moved ? *moved : std::string(row->base_url),
                                           CredentialVault{route.provider}));
      }
      break;
    case RouteBackend::Unified: {
      route.allowlist = plan.allowed_models;
      // The gateway gets an upstream for all five providers, whichever one the launch selected.
      route.upstreams.push_back(upstream(P::Claude, kAnthropicBaseUrl, CredentialHarness{}));
      // The lookup result is used without a null test, so each provider named in this list must
      // keep its row in kRows.
      for (P p : {P::DeepSeek, P::Kimi, P::OpenRouter})
        route.upstreams.push_back(upstream(p, api_key_provider(p)->base_url, CredentialVault{p}));
      route.upstreams.push_back(upstream(P::Codex, kCodexBackendBaseUrl, CredentialCodexAuth{}));
      if (row) {
        route.slots = direct_slots(*row, sel, route.allowlist, overrides.subagent_model);
      } else if (auto m = pick_allowlisted_model(route.allowlist, sel)) {
        // Without a table row, one model picked through the allowlist and the selection fills
        // every slot. If none can be picked, all slots stay empty.
        auto& s = route.slots;
        s.main = s.opus = s.sonnet = s.haiku = s.fable = slot(*m);
        std::string sub = *m;
        // An override that does not match the allowlist is ignored and the subagent runs the main
        // model.
        if (overrides.subagent_model &&
            match_catalog_model(route.allowlist, *overrides.subagent_model))
          sub = *overrides.subagent_model;
        s.subagent = slot(sub);
        // Marks a real override so that gateway_route_env sends exactly this wire id. If the main
        // model is "a" and an allowed override is "b", only the subagent slot becomes verbatim; an
        // override equal to "a" changes nothing.
        if (sub != *m && s.subagent) s.subagent->verbatim = true;
      }
      if (route.allowlist.empty())
        route.discovery = DiscoveryOn{};
      else
        route.discovery = DiscoveryFiltered{route.allowlist};
      break;
    }
    case RouteBackend::CodexBridge: {
      std::string text = sel && sel->wire_model ? *sel->wire_model : plan.codex_model.value_or("");
      // Text that is empty or does not resolve leaves the main slot unset, while the two slots
      // below are filled in any case.
      if (auto wire = resolve_codex_slot_model(text); wire && !wire->empty())
        route.slots.main = slot(*wire);
      route.slots.opus = slot("dorv-claude-codex-sol");
      route.slots.sonnet = slot("dorv-claude-codex-terra");
      route.upstreams.push_back(upstream(P::Codex, kCodexBackendBaseUrl, CredentialCodexAuth{}));
      route.allowlist = codex_bridge_allowlist(plan);
      route.discovery = DiscoveryOn{};
      // The bridge's context is fixed whatever the main slot holds, and the flag on the next line
      // protects it from the shared lookup.
      route.context = ContextPolicy{1050000, std::nullopt};
      context_final = true;
      break;
    }
    case RouteBackend::DeepSeekNative: {
      std::optional<std::string> text;
      if (route.provider == P::OpenRouter) {
        const auto* r = api_key_provider(P::OpenRouter);
        route.upstreams.push_back(
            upstream(P::OpenRouter, r->base_url, CredentialEnv{"OPENROUTER_API_KEY"}));
        // The wire model is preferred, then the selected name, then a default, so the OpenRouter
        // case always has text for the main slot. The DeepSeek case has no such fallback and may
        // leave the slot empty.
        text = sel && sel->wire_model ? sel->wire_model
               : sel && sel->model    ? sel->model
                                   : std::optional<std::string>("~anthropic/claude-sonnet-latest");
      } else {
        const auto* r = api_key_provider(P::DeepSeek);
        route.upstreams.push_back(
            upstream(P::DeepSeek, r->base_url, CredentialEnv{"DEEPSEEK_API_KEY"}));
        if (sel) text = sel->wire_model;
      }
      if (text) route.slots.main = slot(*text);
      break;
    }
    case RouteBackend::OpenCodeNative: {
      std::string model = opencode_model(route.provider, sel);
      route.slots.main = slot(model);
      // An override beats the provider's row, and the Anthropic address serves providers that have
      // no row. The credential follows the same split: the vault with a row, the harness's own
      // login without one.
      std::string base = overrides.base_url ? *overrides.base_url
                         : row              ? std::string(row->base_url)
                                            : std::string(kAnthropicBaseUrl);
      CredentialSource cred = row ? CredentialSource(CredentialVault{route.provider})
                                  : CredentialSource(CredentialHarness{});
      route.upstreams.push_back(upstream(route.provider, base, std::move(cred)));
      route.context.max_tokens = opencode_context_window(model);
      route.context.auto_compact_window = compact_window_of(model);
      context_final = true;
      break;
    }
  }

  // Runs for backends that filled the main slot but left the context open. An unknown model leaves
  // the token limit unset, and the compact window is assigned either way.
  if (!context_final && route.slots.main) {
    const std::string& wire = route.slots.main->wire_id;
    if (auto w = provider_catalog::context_window_for_model(wire))
      route.context.max_tokens = w->tokens;
    route.context.auto_compact_window = compact_window_of(wire);
  }
  // The capability needs a filled main slot, OpenRouter, the switch and a catalog entry that
  // supports effort. For wire id "a/b" the value is "a/b=per_turn_effort". The first entry with a
  // matching id decides, even if it lacks support.
  if (route.slots.main && route.provider == P::OpenRouter && per_turn_effort) {
    const std::string& wire = route.slots.main->wire_id;
    for (const auto& m : catalog.models)
      if (m.id == wire) {
        if (m.supports_reasoning_effort)
          route.effort.per_turn_capability = wire + "=per_turn_effort";
        break;
      }
  }
  route.upstream_routing = provider_routing(plan);
  // This step reads the routing flags, so it has to follow provider_routing. The ":free" test sees
  // the wire model from the selection, not the one in the main slot, so a launch without a
  // selection is not recognised as free here.
  route.redaction = describe_data_policy(
      route.provider, sel ? sel->wire_model : std::nullopt, plan.redact_secrets,
      route.upstream_routing && route.upstream_routing->data_collection == "allow");
  switch (route.backend) {
    case RouteBackend::Direct:
      for (auto n : kDirectScrub) route.scrub.push_back({std::string(n), ScrubMode::AnyCase});
      // A direct launch passes the key as ANTHROPIC_AUTH_TOKEN, so the harness has no need of the
      // provider's own variable.
      if (route.provider == P::OpenRouter)
        route.scrub.push_back({"OPENROUTER_API_KEY", ScrubMode::AnyCase});
      route.scrub.push_back({"ANTHROPIC_CUSTOM_MODEL_OPTION", ScrubMode::Prefix});
      // Ten minutes in milliseconds; the gateway and the bridge get 3000000, which is fifty
      // minutes.
      route.timeout_ms = 600000;
      break;
    case RouteBackend::Unified:
      route.scrub.push_back({"ANTHROPIC_BASE_URL", ScrubMode::OsSemantics});
      route.scrub.push_back({"ANTHROPIC_CUSTOM_HEADERS", ScrubMode::OsSemantics});
      route.timeout_ms = 3000000;
      break;
    case RouteBackend::CodexBridge:
      for (auto n : kBridgeScrub) route.scrub.push_back({std::string(n), ScrubMode::OsSemantics});
      route.scrub.push_back({"ANTHROPIC_CUSTOM_MODEL_OPTION", ScrubMode::Prefix});
      route.timeout_ms = 3000000;
      break;
    // The native backends get no scrub list and no timeout, so neither field changes what those
    // harnesses inherit.
    default:
      break;
  }
  // Only the check itself is stored and its refusal is dropped. A caller that must stop a refused
  // launch has to ask launch_refusal.
  for (auto& c : launch_checks(route, catalog)) route.checks.push_back(std::move(c.check));
  return route;
}

ResolvedRoute resolve_launch_route(const LaunchPlan& plan, const RouteOverrides& overrides) {
  // A stored route is returned as it is: the overrides are ignored, and neither the catalog nor
  // the settings are read.
  if (plan.route) return *plan.route;
  bool per_turn = false;
  // Testing the explicit provider is enough, because route_provider never infers OpenRouter from a
  // backend. The settings are therefore read only where plan_route could use the switch, and a
  // remote proxy model keeps it off.
  if (!overrides.remote_proxy_model && plan.model_provider == P::OpenRouter)
    per_turn = server_settings::per_turn_effort().enabled;
  return plan_route(plan, overrides, openrouter_catalog::load_catalog(), per_turn);
}

}  // namespace dorv::route_plan
