#include "main/main/dry_run.hpp"
#include "common/error.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "agents/command/builder.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/launch_plan/write.hpp"
#include "route/launch_target/launch_target.hpp"
#include "route/model_manifest/current.hpp"
#include "route/openrouter_catalog/notes.hpp"
#include "route/openrouter_catalog/requested.hpp"
#include "route/provider_catalog/selection.hpp"
#include "route/route_plan/plan.hpp"
#include "settings/settings/edits.hpp"

namespace dorv::main {
namespace {

using launch_plan::HarnessChoice;
using launch_plan::HarnessKind;
using launch_plan::LaunchPlan;
using launch_plan::ModelProvider;
using Json = nlohmann::ordered_json;

int refuse(std::string_view message, int code) {
  std::fprintf(stderr, "[dorv] error: %.*s\n", static_cast<int>(message.size()), message.data());
  return code;
}

std::optional<ModelProvider> parse_provider(std::string_view text) {
  std::string t = common::ascii::lower(text);
  if (t == "native") return ModelProvider::Claude;
  return launch_plan::enum_from_name<ModelProvider>(t);
}

// The provider switches in the order the metered banners name them, then --provider.
std::optional<ModelProvider> command_line_provider(const args::Args& a) {
  if (a.deepseek) return ModelProvider::DeepSeek;
  if (a.kimi) return ModelProvider::Kimi;
  if (a.openrouter) return ModelProvider::OpenRouter;
  if (a.codex) return ModelProvider::Codex;
  if (a.claude) return ModelProvider::Claude;
  if (a.provider) return parse_provider(*a.provider);
  return std::nullopt;
}

route_plan::RouteOverrides overrides_from_env() {
  route_plan::RouteOverrides o;
  o.base_url = common::env::get("ANTHROPIC_BASE_URL");
  if (auto s = common::env::get("CLAUDE_CODE_SUBAGENT_MODEL")) {
    std::string_view t = common::utf8::trim_white_space(*s);
    if (!t.empty()) o.subagent_model = std::string(t);
  }
  if (common::env::get("DORV_REMOTE_PROXY_ORIGIN"))
    if (auto m = common::env::get("DORV_REMOTE_PROXY_MODEL")) {
      std::string_view t = common::utf8::trim_white_space(*m);
      if (!t.empty()) o.remote_proxy_model = std::string(t);
    }
  return o;
}

Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
template <class T>
Json opt_num(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::optional<std::string_view> codex_model_source(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto& d = model_manifest::codex_defaults();
  if (*id == "codex-sol") return model_manifest::source_wire_name(d.sol_source);
  if (*id == "codex-terra") return model_manifest::source_wire_name(d.terra_source);
  if (*id == "codex-luna") return model_manifest::source_wire_name(d.luna_source);
  return std::nullopt;
}

std::string_view free_check_label(std::string_view id, const openrouter_catalog::Catalog& c) {
  using K = openrouter_catalog::FreeModelCheck::Kind;
  switch (openrouter_catalog::check_free_model(id, c).kind) {
    case K::not_free_variant:
      return "not_requested";
    case K::free:
      return "free";
    case K::priced:
      return "not_free";
    case K::not_in_catalog:
      break;
  }
  return "unknown";
}

int explain_launch(const args::Args& a, const LaunchPlan& plan,
                   std::optional<bool> saved_openrouter_zdr) {
  const HarnessKind harness = plan.harness_in_effect();
  const ModelProvider provider = plan.model_provider.value_or(ModelProvider::Claude);
  Json doc = Json::object();
  doc["command"] = plan.command;
  doc["unsafe_mode"] = plan.unsafe_mode;
  doc["allow_plan_mode"] = plan.allow_plan_mode;
  doc["iterations"] = plan.iterations;
  doc["backend"] = launch_plan::harness_backend_name(harness);
  doc["routing_mode"] = launch_plan::enum_name(plan.routing_mode);
  doc["model_provider"] = launch_plan::enum_name(provider);
  doc["requested_harness"] =
      launch_plan::enum_name(plan.requested_harness.value_or(HarnessChoice::Default));
  doc["effective_harness"] = launch_plan::harness_backend_name(harness);
  doc["provider_source"] = launch_plan::setting_source_name(
      plan.provider_source.value_or(launch_plan::SettingSource::BuiltInDefault));
  doc["harness_source"] = launch_plan::setting_source_name(
      plan.harness_source.value_or(launch_plan::SettingSource::BuiltInDefault));
  doc["launch_mode"] = launch_plan::enum_name(plan.launch_mode);
  doc["graphics"] = {{"mode", launch_plan::enum_name(plan.graphics.mode)},
                     {"image", opt(plan.graphics.image_path)}};
  doc["repeat_interval_secs"] =
      plan.repeat_schedule ? Json(plan.repeat_schedule->interval_secs) : Json(nullptr);
  doc["loop_interval_secs"] = opt_num(plan.loop_interval_secs);
  doc["codex_model"] = opt(plan.codex_model);
  doc["model_selection"] = plan.model_selection
                               ? launch_plan::write_resolved_model_selection(*plan.model_selection)
                               : Json(nullptr);
  auto source = provider == ModelProvider::Codex && plan.model_selection
                    ? codex_model_source(plan.model_selection->model)
                    : std::nullopt;
  doc["codex_model_source"] = source ? Json(*source) : Json(nullptr);
  doc["allowed_models"] = plan.allowed_models;
  doc["provider_only"] = plan.provider_only;
  doc["zdr"] = plan.zdr;
  doc["zdr_source"] = provider != ModelProvider::OpenRouter ? Json(nullptr)
                      : a.zdr                               ? Json("cli")
                      : !saved_openrouter_zdr               ? Json("built_in_default")
                                                            : Json("provider_setting");
  doc["pinned_from_previous_selection"] = plan.pinned_from_previous_selection;
  doc["route"] = plan.route ? launch_plan::write_resolved_route(*plan.route) : Json(nullptr);
  Json free_check = nullptr;
  if (provider == ModelProvider::OpenRouter && plan.model_selection) {
    const auto& sel = *plan.model_selection;
    if (auto id = sel.wire_model ? sel.wire_model : sel.model)
      free_check = free_check_label(*id, openrouter_catalog::load_catalog());
  }
  doc["free_check"] = free_check;
  doc["coauthor"] = launch_plan::write_coauthor(plan.coauthor);
  doc["failover"] = opt(plan.failover);
  doc["failover_allow_metered"] = plan.failover_allow_metered;
  // The launch-context preview needs the agent's launch-scoped settings, built elsewhere.
  doc["launch_context"] = nullptr;
  doc["transcript"] = nullptr;
  doc["loop_markers"] =
      plan.loop_markers ? launch_plan::write_loop_markers(*plan.loop_markers) : Json(nullptr);
  doc["soul"] = plan.soul ? launch_plan::write_soul_session_summary(*plan.soul) : Json(nullptr);
  auto text = launch_plan::print_json(doc, launch_plan::Layout::Indented);
  if (!text) return refuse(text.error().message(), 1);
  std::fprintf(stdout, "%s\n", text->c_str());
  return 0;
}

}  // namespace

common::Result<PlannedLaunch, int> plan_launch(const args::Args& a) {
  std::optional<ModelProvider> provider = command_line_provider(a);
  if (!provider && a.model) provider = provider_catalog::provider_for_model(*a.model);
  std::optional<HarnessChoice> harness;
  if (a.harness) harness = launch_plan::enum_from_name<HarnessChoice>(*a.harness);
  if (a.antigravity) harness = HarnessChoice::Antigravity;
  const bool unified = a.unified || a.mode == std::optional<std::string>("unified");

  std::optional<settings::ProviderSettings> saved;
  if (auto s = settings::provider_settings()) saved = std::move(*s);
  auto target = launch_target::resolve_launch_target(
      unified, provider, harness, saved ? saved->preferred_provider : std::nullopt,
      saved ? saved->preferred_harness : std::nullopt);
  if (!target) return std::unexpected(refuse(target.error().message(), 2));

  std::optional<provider_catalog::ProviderSettings> entry;
  if (saved)
    for (const auto& p : saved->preferences)
      if (p.provider == target->provider)
        entry = provider_catalog::ProviderSettings{p.model, p.context_window, p.effort};
  const bool direct = target->routing_mode == launch_plan::RoutingMode::Direct;
  auto selection = provider_catalog::resolve_launch_model_selection(
      target->provider, a.model, a.effort, a.context_window, entry, direct,
      route_plan::deepseek_model_override(target->provider));
  if (!selection) return std::unexpected(refuse(selection.error().message(), 2));

  auto allowlist = openrouter_catalog::collect_requested_models(a, *selection);
  if (*selection) {
    const auto& s = **selection;
    if (auto e =
            provider_catalog::check_allowed_model(allowlist, s.wire_model ? s.wire_model : s.model))
      return std::unexpected(refuse(*e, 2));
  }
  if (auto e = openrouter_catalog::check_provider_only(a.provider_only))
    return std::unexpected(refuse(*e, 2));

  PlannedLaunch out;
  out.unified = unified;
  out.saved_openrouter_zdr = saved ? saved->openrouter_zdr : std::nullopt;
  LaunchPlan& plan = out.plan;
  plan.command = {std::string(launch_plan::harness_backend_name(target->effective_harness))};
  plan.command.insert(plan.command.end(), a.backend_args.begin(), a.backend_args.end());
  plan.unsafe_mode = a.unsafe_mode;
  plan.backend = target->effective_harness;
  plan.effective_harness = target->effective_harness;
  plan.routing_mode = target->routing_mode;
  plan.model_provider = target->provider;
  plan.provider_source = target->provider_source;
  plan.harness_source = target->harness_source;
  plan.requested_harness = target->requested_harness;
  plan.model_selection = *selection;
  plan.allowed_models = std::move(allowlist);
  plan.provider_only = a.provider_only;
  plan.zdr = a.zdr || (target->provider == ModelProvider::OpenRouter && saved &&
                       saved->openrouter_zdr.value_or(false));
  plan.no_data_collection = a.no_data_collection;
  if (a.redact_secrets) plan.redact_secrets = true;
  if (a.no_redact_secrets) plan.redact_secrets = false;
  plan.failover = a.failover;
  plan.failover_allow_metered = a.failover_allow_metered;
  plan.route = route_plan::resolve_launch_route(plan, overrides_from_env());
  if (auto refusal = route_plan::launch_refusal(*plan.route, openrouter_catalog::load_catalog()))
    return std::unexpected(refuse(*refusal, 1));
  return out;
}

int run_dry_run(const args::Args& a) {
  auto planned = plan_launch(a);
  if (!planned) return planned.error();
  const LaunchPlan& route = planned->plan;
  // The command the launch would run: the assembly with the route's choice and model selection.
  args::Args options = a.copy_without_api_key();
  options.preset_selection = route.model_selection;
  command::builder::LaunchChoice choice;
  choice.unified = planned->unified;
  choice.provider = route.model_provider.value_or(ModelProvider::Claude);
  choice.harness = route.harness_in_effect();
  choice.provider_source = route.provider_source;
  choice.harness_source = route.harness_source;
  choice.requested_harness = route.requested_harness;
  LaunchPlan plan =
      command::builder::resolve_launch_plan(
          options, choice, std::string(launch_plan::harness_backend_name(choice.harness)))
          .plan;
  plan.allowed_models = route.allowed_models;
  plan.provider_only = route.provider_only;
  plan.zdr = route.zdr;
  if (!plan.route) plan.route = route.route;
  return explain_launch(a, plan, planned->saved_openrouter_zdr);
}

}  // namespace dorv::main
