/*
 * Works out which harness, route, model and provider a launch uses, and which context limits apply
 * to it. remote_proxy_target derives the LaunchInputs from the plan and environment, and
 * read_context_limits gathers the candidate numbers from environment and catalog. preview_record
 * then picks one value per limit and notes its source. resolve_context_limits makes the same kind
 * of choice from the environment before preparation, then checks it against the final one. The
 * functions keep no state between calls, and catalog callbacks may be empty.
 */
#include "core/launch_context/inputs.hpp"

#include <charconv>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/version.hpp"

namespace dorv::launch_context {
using launch_plan::HarnessKind;
using launch_plan::LaunchContextRoute;
using launch_plan::ModelProvider;
using launch_plan::Source;

namespace {

std::string provider_word(ModelProvider p) {
  return std::string(launch_plan::enum_name(p));
}

// Keeps three cases apart: {false, none} for an absent variable, {true, none} for one that does
// not parse, and {true, n} for a number. Callers test `present` first, so an invalid setting still
// takes precedence over catalog values.
EnvNumber env_number(const std::vector<launch_plan::EnvPair>& env, std::string_view name) {
  auto v = env_lookup(env, name);
  if (!v) return {};
  return {true, parse_unsigned(*v)};
}

}  // namespace

std::optional<std::string> env_lookup(const std::vector<launch_plan::EnvPair>& env,
                                      std::string_view name) {
  std::optional<std::string> out;
  // There is no early exit, because a later duplicate must overwrite an earlier one: with PATH=a
  // followed by Path=b, the lookup returns b.
  for (const auto& [k, v] : env)
    if (common::ascii::iequals(k, name)) out = v;
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  return common::parse_decimal<std::uint64_t>(t, common::LeadingPlus::allowed);
}

// Two harness values drive the result: the one in effect decides what runs, while the plan's own
// backend stands in for the provider when none is named. The branches are ordered, with unified
// routing first, then the Codex provider, then plans without a provider, then the rest.
LaunchInputs remote_proxy_target(const launch_plan::LaunchPlan& plan,
                                 const std::vector<launch_plan::EnvPair>& env,
                                 const ContextCatalog& catalog) {
  HarnessKind effective = plan.harness_in_effect();
  HarnessKind plan_harness = plan.backend;
  std::optional<std::string> plan_model;
  if (plan.model_selection) plan_model = plan.model_selection->wire_model;
  bool claude = effective == HarnessKind::Claude;

  LaunchInputs out;
  if (plan.model_provider) {
    out.provider = provider_word(*plan.model_provider);
  } else {
    // With no provider named, any backend other than Codex or DeepSeek counts as "claude".
    out.provider = plan_harness == HarnessKind::Codex      ? "codex"
                   : plan_harness == HarnessKind::DeepSeek ? "deepseek"
                                                           : "claude";
  }
  // The plan's model wins, and the provider's default only fills a gap. The callback is tested
  // first because calling an empty std::function throws.
  auto direct_for = [&](ModelProvider p) {
    out.harness = "claude";
    out.route = LaunchContextRoute::Direct;
    out.wire_model = plan_model;
    if (!out.wire_model && catalog.default_model) out.wire_model = catalog.default_model(p);
  };
  // Starts from the native route, then switches to Direct if Claude is in effect, the provider is
  // Claude or implied by the backend, and a proxy origin is set. In that case a non-empty proxy
  // model replaces the plan's model, while an empty one leaves it alone.
  auto native = [&] {
    out.harness = effective == HarnessKind::Codex      ? "codex"
                  : effective == HarnessKind::DeepSeek ? "deepseek"
                                                       : "claude";
    out.route = LaunchContextRoute::Native;
    out.wire_model = plan_model;
    bool claude_like_provider =
        plan.model_provider == ModelProvider::Claude ||
        (!plan.model_provider &&
         (plan_harness == HarnessKind::Claude || plan_harness == HarnessKind::OpenCode ||
          plan_harness == HarnessKind::Antigravity));
    if (claude && claude_like_provider && env_lookup(env, "DORV_REMOTE_PROXY_ORIGIN")) {
      out.route = LaunchContextRoute::Direct;
      auto m = env_lookup(env, "DORV_REMOTE_PROXY_MODEL");
      if (m && !m->empty()) out.wire_model = *m;
    }
  };

  // Checked before any provider, so a unified launch under Claude takes the gateway route even
  // when the plan names Codex, DeepSeek or another provider.
  if (claude && plan.routing_mode == launch_plan::RoutingMode::Unified) {
    out.harness = "claude";
    out.route = LaunchContextRoute::UnifiedGateway;
    out.wire_model = plan_model;
    return out;
  }
  if (plan.model_provider == ModelProvider::Codex) {
    if (claude) {
      out.harness = "claude";
      out.route = LaunchContextRoute::CodexBridge;
      out.wire_model = plan_model;
    } else {
      native();
    }
    return out;
  }
  if (!plan.model_provider) {
    // The plan asks for Codex but Claude is what runs, so requests go over the bridge. When Codex
    // itself is in effect, the last branch handles it natively.
    if (plan_harness == HarnessKind::Codex && claude) {
      out.harness = "claude";
      out.route = LaunchContextRoute::CodexBridge;
      out.wire_model = plan_model;
    } else if (plan_harness == HarnessKind::DeepSeek && claude) {
      direct_for(ModelProvider::DeepSeek);
    } else {
      native();
    }
    return out;
  }
  auto p = *plan.model_provider;
  // These providers go direct only under Claude. Kimi with Codex in effect, for example, falls
  // through to native and yields harness "codex" with provider "kimi".
  if ((p == ModelProvider::DeepSeek || p == ModelProvider::Kimi ||
       p == ModelProvider::OpenRouter) &&
      claude) {
    direct_for(p);
    return out;
  }
  native();
  return out;
}

ContextLimits read_context_limits(const LaunchInputs& in,
                                  const std::vector<launch_plan::EnvPair>& env,
                                  const ContextCatalog& catalog) {
  ContextLimits l;
  l.max_context_tokens = env_number(env, "CLAUDE_CODE_MAX_CONTEXT_TOKENS");
  l.auto_compact_window = env_number(env, "CLAUDE_CODE_AUTO_COMPACT_WINDOW");
  // Must be set before the window lookup below, which receives it as an argument. Only the
  // variable's presence counts, so an empty origin also sets it.
  l.remote_proxy = env_lookup(env, "DORV_REMOTE_PROXY_ORIGIN").has_value();
  // Without a wire model there is nothing to look up, so both catalog limits stay empty.
  if (in.wire_model) {
    if (catalog.context_window_for_model)
      l.wire_model_window = catalog.context_window_for_model(*in.wire_model, l.remote_proxy);
    if (catalog.builtin_auto_compact_window)
      l.builtin_auto_compact = catalog.builtin_auto_compact_window(*in.wire_model);
  }
  return l;
}

// Describes the launch as expected, with launched_at left at 0. Limits come from this one
// environment, with no comparison against what the child finally receives.
launch_plan::LaunchContextRecord preview_record(const LaunchInputs& in,
                                                const std::vector<launch_plan::EnvPair>& env,
                                                const ContextCatalog& catalog) {
  auto l = read_context_limits(in, env, catalog);
  launch_plan::LaunchContextRecord r;
  r.v = 1;
  r.launched_at = 0;
  r.dorv_version = std::string(common::kVersion);
  r.harness = in.harness;
  r.route = in.route;
  r.provider = in.provider;
  r.wire_model = in.wire_model;

  // Order decides the source. The bridge uses its fixed 1,050,000 whatever the environment says;
  // next comes a variable that is present, even an invalid one, which records no value with source
  // Ambient; the catalog window is consulted last and only for Direct.
  if (in.route == LaunchContextRoute::CodexBridge) {
    r.max_context_tokens = {l.codex_bridge_context, Source::Catalog};
  } else if (l.max_context_tokens.present) {
    r.max_context_tokens = {l.max_context_tokens.value, Source::Ambient};
  } else if (in.route == LaunchContextRoute::Direct && l.wire_model_window) {
    r.max_context_tokens = {l.wire_model_window->tokens,
                            l.wire_model_window->from_builtin ? Source::Catalog : Source::Served};
  } else {
    r.max_context_tokens = {std::nullopt, Source::Unset};
  }

  // Unlike the context maximum, a Direct launch takes this limit from the catalog alone and
  // ignores the environment variable; the other routes do the reverse.
  if (in.route == LaunchContextRoute::Direct) {
    r.auto_compact_window = l.builtin_auto_compact
                                ? launch_plan::Setting{l.builtin_auto_compact, Source::Catalog}
                                : launch_plan::Setting{std::nullopt, Source::Unset};
  } else if (l.auto_compact_window.present) {
    r.auto_compact_window = {l.auto_compact_window.value, Source::Ambient};
  } else {
    r.auto_compact_window = {std::nullopt, Source::Unset};
  }
  if (auto v = env_lookup(env, "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"))
    r.autocompact_pct_override = parse_unsigned(*v);
  return r;
}

std::optional<std::uint64_t> parse_limit_number(std::string_view text) {
  return parse_unsigned(common::ascii::trim(text));
}

namespace {

// Compares the expected setting with the text the child really gets. If {200000, Catalog} meets
// "200000", the source survives; "150000" gives {150000, Unknown}. A missing variable confirms
// only an Unset expectation and otherwise gives no value with source Unknown.
launch_plan::Setting reconcile(const launch_plan::Setting& expected,
                               const std::optional<std::string>& final_value) {
  using launch_plan::Source;
  if (!final_value) {
    if (expected.source == Source::Unset) return expected;
    return {std::nullopt, Source::Unknown};
  }
  if (auto n = parse_limit_number(*final_value)) {
    if (expected.value == n) return expected;
    return {n, Source::Unknown};
  }
  // Unreadable text agrees with an expectation that was itself present but invalid, so {none,
  // Ambient} is kept. Against a number or Unset it becomes Unknown.
  if (expected.source != Source::Unset && !expected.value) return expected;
  return {std::nullopt, Source::Unknown};
}

}  // namespace

ResolvedContextLimits resolve_context_limits(const LaunchInputs& in,
                                             const std::vector<launch_plan::EnvPair>& pre_env,
                                             const std::vector<launch_plan::EnvPair>& final_env,
                                             const ContextCatalog& catalog) {
  using launch_plan::Source;
  const auto l = read_context_limits(in, pre_env, catalog);
  // Reads the variables again with white space trimmed, the same parser reconcile uses on the
  // final text. Both sides must parse alike, or an unchanged value such as " 200000 " would look
  // different.
  auto pre_number = [&](std::string_view name) -> EnvNumber {
    auto v = env_lookup(pre_env, name);
    if (!v) return {};
    return {true, parse_limit_number(*v)};
  };
  const EnvNumber pre_max = pre_number("CLAUDE_CODE_MAX_CONTEXT_TOKENS");
  const EnvNumber pre_auto = pre_number("CLAUDE_CODE_AUTO_COMPACT_WINDOW");
  // Follows the same precedence as preview_record, so a change to the order there needs the
  // matching change here.
  launch_plan::Setting max, autoc;
  if (in.route == LaunchContextRoute::CodexBridge) {
    max = {l.codex_bridge_context, Source::Catalog};
  } else if (pre_max.present) {
    max = {pre_max.value, Source::Ambient};
  } else if (in.route == LaunchContextRoute::Direct) {
    if (l.wire_model_window)
      max = {l.wire_model_window->tokens,
             l.wire_model_window->from_builtin ? Source::Catalog : Source::Served};
    else
      max = {std::nullopt, Source::Unset};
  } else {
    max = {std::nullopt, Source::Unset};
  }
  if (in.route == LaunchContextRoute::Direct) {
    autoc = l.builtin_auto_compact ? launch_plan::Setting{l.builtin_auto_compact, Source::Catalog}
                                   : launch_plan::Setting{std::nullopt, Source::Unset};
  } else if (pre_auto.present) {
    autoc = {pre_auto.value, Source::Ambient};
  } else {
    autoc = {std::nullopt, Source::Unset};
  }
  ResolvedContextLimits r;
  r.max_context_tokens = reconcile(max, env_lookup(final_env, "CLAUDE_CODE_MAX_CONTEXT_TOKENS"));
  r.auto_compact_window =
      reconcile(autoc, env_lookup(final_env, "CLAUDE_CODE_AUTO_COMPACT_WINDOW"));
  // The percentage has no expected value to reconcile, so the final environment alone decides it;
  // unparsable text leaves it empty, just as absence does.
  if (auto v = env_lookup(final_env, "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"))
    r.autocompact_pct_override = parse_limit_number(*v);
  return r;
}

}  // namespace dorv::launch_context
