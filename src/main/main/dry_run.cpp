/*
 * Turns a prepared launch into a launch plan and prints such a plan as a JSON explanation.
 * plan_route copies the arguments and the settled provider, harness and model choice into a plan,
 * resolves its route and stops when the route is refused. build_launch_plan_for runs plan_route
 * first, stores the resulting selection in the arguments, has the command builder assemble the
 * agent's command line, and then fills in from the route plan what the assembly left open.
 * explain_launch takes a plan as given and adds details from the arguments, the environment and
 * the model catalogs. Failures come back as integer exit codes.
 */
#include "main/main/dry_run.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "agents/command/builder.hpp"
#include "agents/foreground_runtime/settings.hpp"
#include "cli/launch_options/launch_options.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/launch_context/inputs.hpp"
#include "core/launch_plan/write.hpp"
#include "main/main/launch_road.hpp"
#include "route/launch_target/launch_target.hpp"
#include "route/model_manifest/current.hpp"
#include "route/openrouter_catalog/notes.hpp"
#include "route/openrouter_catalog/requested.hpp"
#include "route/provider_catalog/selection.hpp"
#include "route/route_plan/plan.hpp"
#include "runner/runner/daemon_road.hpp"
#include "settings/settings/edits.hpp"

namespace dorv::main {
namespace {

using launch_plan::HarnessChoice;
using launch_plan::HarnessKind;
using launch_plan::LaunchPlan;
using launch_plan::ModelProvider;
using Json = nlohmann::ordered_json;

// Returns the code it was given, so a caller can report and leave in one expression. Passing the
// message as an argument to "{}" keeps braces inside it from being read as placeholders.
int refuse(std::string_view message, int code) {
  common::log::error("{}", message);
  return code;
}

// Collects the environment values that route resolution takes into account. The two model names
// are trimmed, and a blank one counts as unset; the base URL is passed on exactly as found.
route_plan::RouteOverrides overrides_from_env() {
  route_plan::RouteOverrides o;
  o.base_url = common::env::get("ANTHROPIC_BASE_URL");
  if (auto s = common::env::get("CLAUDE_CODE_SUBAGENT_MODEL")) {
    std::string_view t = common::utf8::trim_white_space(*s);
    // The trimmed view points into a string that ends with this block, so the override needs its
    // own copy.
    if (!t.empty()) o.subagent_model = std::string(t);
  }
  // The proxy model counts only when the proxy origin is also present; on its own the model
  // variable is ignored.
  if (common::env::get("DORV_REMOTE_PROXY_ORIGIN"))
    if (auto m = common::env::get("DORV_REMOTE_PROXY_MODEL")) {
      std::string_view t = common::utf8::trim_white_space(*m);
      if (!t.empty()) o.remote_proxy_model = std::string(t);
    }
  return o;
}

// An absent value becomes an explicit JSON null, so its key still appears in the explanation.
Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
template <class T>
Json opt_num(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Matches three exact model ids against the manifest's defaults. Any other id, or none, gives
// nothing, which the explanation shows as null.
std::optional<std::string_view> codex_model_source(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto& d = model_manifest::codex_defaults();
  if (*id == "codex-sol") return model_manifest::source_wire_name(d.sol_source);
  if (*id == "codex-terra") return model_manifest::source_wire_name(d.terra_source);
  if (*id == "codex-luna") return model_manifest::source_wire_name(d.luna_source);
  return std::nullopt;
}

// The built-in catalog's context windows and defaults for the launch-context preview.
launch_context::ContextCatalog context_catalog() {
  launch_context::ContextCatalog c;
  c.context_window_for_model = [](std::string_view wire,
                                  bool) -> std::optional<launch_context::ContextWindow> {
    auto w = provider_catalog::context_window_for_model(wire);
    if (!w) return std::nullopt;
    // The second field is true only when the window's origin is the catalog, so a window from
    // another origin stays distinguishable.
    return launch_context::ContextWindow{w->tokens,
                                         w->origin == provider_catalog::ContextOrigin::catalog};
  };
  c.builtin_auto_compact_window = [](std::string_view wire) -> std::optional<std::uint64_t> {
    const auto* row = provider_catalog::find_by_wire_model(wire);
    // An unknown model and a known one without its own compact window both give no value.
    if (!row || !row->auto_compact_window) return std::nullopt;
    return *row->auto_compact_window;
  };
  c.default_model = [](ModelProvider p) -> std::optional<std::string> {
    return std::string(provider_catalog::default_model_for(p).wire_model);
  };
  return c;
}

std::string_view free_check_label(std::string_view id, const openrouter_catalog::Catalog& c) {
  using K = openrouter_catalog::FreeModelCheck::Kind;
  // The switch has no default, so compilers can warn when a new kind is added. A model missing
  // from the catalog leaves the switch and is reported as "unknown", not as priced.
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

// Builds the whole document before printing it, so a failure leaves no partial JSON on standard
// output. Gives 2 when the Claude settings cannot be rendered, 1 when the JSON cannot be printed,
// and 0 otherwise. The JSON type keeps insertion order, so moving an assignment moves its key in
// the output.
int explain(const args::Args& a, const LaunchPlan& plan, std::optional<bool> saved_openrouter_zdr,
            const foreground_runtime::HookTables& hook_tables) {
  const HarnessKind harness = plan.harness_in_effect();
  // A plan without a provider is treated as Claude, both in the output and in the provider checks
  // below.
  const ModelProvider provider = plan.model_provider.value_or(ModelProvider::Claude);
  Json doc = Json::object();
  if (harness == HarnessKind::Claude) {
    // For the Claude harness the shown command is this preview, rendered with the hook tables,
    // instead of plan.command.
    auto rendered = foreground_runtime::render_claude_settings_preview(hook_tables, plan);
    if (!rendered) {
      common::log::plain("cannot render Claude settings: {}", rendered.error().message());
      return 2;
    }
    doc["command"] = *rendered;
  } else {
    doc["command"] = plan.command;
  }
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
  // The order of the tests sets the precedence: the argument wins over a saved setting, and a
  // saved setting over the default. A saved false still counts as a setting, so without the
  // argument it gives "provider_setting" although it turns nothing on.
  doc["zdr_source"] = provider != ModelProvider::OpenRouter ? Json(nullptr)
                      : a.zdr                               ? Json("cli")
                      : !saved_openrouter_zdr               ? Json("built_in_default")
                                                            : Json("provider_setting");
  doc["pinned_from_previous_selection"] = plan.pinned_from_previous_selection;
  doc["route"] = plan.route ? launch_plan::write_resolved_route(*plan.route) : Json(nullptr);
  Json free_check = nullptr;
  if (provider == ModelProvider::OpenRouter && plan.model_selection) {
    const auto& sel = *plan.model_selection;
    // The wire model is preferred and the plain model id is the fallback; with neither, free_check
    // stays null. The catalog is loaded only when there is an id to check.
    if (auto id = sel.wire_model ? sel.wire_model : sel.model)
      free_check = free_check_label(*id, openrouter_catalog::load_catalog());
  }
  doc["free_check"] = free_check;
  doc["coauthor"] = launch_plan::write_coauthor(plan.coauthor);
  doc["failover"] = opt(plan.failover);
  doc["failover_allow_metered"] = plan.failover_allow_metered;
  if (harness == HarnessKind::Claude) {
    std::vector<launch_plan::EnvPair> env;
    // The preview works from a copy of the current environment, so the record reflects the
    // variables set when the explanation is made.
    for (auto& [name, value] : common::env::snapshot()) env.push_back({name, value});
    const auto catalog = context_catalog();
    doc["launch_context"] = launch_plan::write_launch_context_record(launch_context::preview_record(
        launch_context::remote_proxy_target(plan, env, catalog), env, catalog));
  } else {
    doc["launch_context"] = nullptr;
  }
  // A path may hold bytes that are not valid UTF-8, which the JSON library rejects by default when
  // serializing, so such bytes are replaced and the shown path can differ from the real one.
  doc["transcript"] =
      a.transcript ? Json(common::utf8::lossy(a.transcript->string())) : Json(nullptr);
  doc["loop_markers"] =
      plan.loop_markers ? launch_plan::write_loop_markers(*plan.loop_markers) : Json(nullptr);
  doc["soul"] = plan.soul ? launch_plan::write_soul_session_summary(*plan.soul) : Json(nullptr);
  auto text = launch_plan::print_json(doc, launch_plan::Layout::Indented);
  if (!text) return refuse(text.error().message(), 1);
  std::fprintf(stdout, "%s\n", text->c_str());
  return 0;
}

}  // namespace

// Fills the plan from the arguments and the choice first and resolves the route last, because the
// resolver reads the plan.
common::Result<LaunchPlan, int> plan_route(const args::Args& a, const LaunchChoice& choice) {
  const auto& c = choice.choice;
  LaunchPlan plan;
  plan.command = {std::string(launch_plan::harness_backend_name(c.harness))};
  // The backend arguments follow the harness name unchanged: two arguments give a command of three
  // elements.
  plan.command.insert(plan.command.end(), a.backend_args.begin(), a.backend_args.end());
  plan.unsafe_mode = a.unsafe_mode;
  plan.backend = c.harness;
  plan.effective_harness = c.harness;
  plan.routing_mode =
      c.unified ? launch_plan::RoutingMode::Unified : launch_plan::RoutingMode::Direct;
  plan.model_provider = c.provider;
  plan.provider_source = c.provider_source;
  plan.harness_source = c.harness_source;
  plan.requested_harness = c.requested_harness;
  plan.model_selection = choice.selection;
  plan.allowed_models = choice.allowed_models;
  plan.provider_only = a.provider_only;
  // The saved setting applies to OpenRouter only. A saved true with another provider leaves this
  // false unless the argument asks for it.
  plan.zdr = a.zdr || (c.provider == ModelProvider::OpenRouter &&
                       choice.saved_openrouter_zdr.value_or(false));
  plan.no_data_collection = a.no_data_collection;
  // With neither argument the plan keeps its initial value; with both, the later assignment wins
  // and redaction is off.
  if (a.redact_secrets) plan.redact_secrets = true;
  if (a.no_redact_secrets) plan.redact_secrets = false;
  plan.failover = a.failover;
  plan.failover_allow_metered = a.failover_allow_metered;
  plan.route = route_plan::resolve_launch_route(plan, overrides_from_env());
  if (auto refusal = route_plan::launch_refusal(*plan.route, openrouter_catalog::load_catalog()))
    return std::unexpected(refuse(*refusal, 1));
  return plan;
}

common::Result<command::builder::LaunchAssembly, int> build_launch_plan_for(
    args::Args& a, const LaunchChoice& choice, const std::string& program) {
  // Comes before the assembly, so a refused route ends the launch before any command line is
  // built. Its exit code is passed on without a second message.
  auto route = plan_route(a, choice);
  if (!route) return std::unexpected(route.error());
  // The selection the preparation settled (saved preferences included) is the one the agent's
  // command line carries.
  a.preset_selection = route->model_selection;
  auto surroundings = command::builder::Surroundings::current();
  // A launch through the daemon gets no stream output flags from the assembly.
  surroundings.via_daemon = [](const launch_options::LaunchOptions& o) {
    return runner::should_launch_via_daemon(o);
  };
  // Reads `a` after preset_selection was stored above; building the options earlier would miss the
  // settled selection.
  auto resolved = command::builder::resolve_launch_plan(launch_options::launch_options(a),
                                                        choice.choice, program, surroundings);
  if (!resolved) return std::unexpected(stop_launch(resolved.error()));
  command::builder::LaunchAssembly& assembly = *resolved;
  LaunchPlan& plan = assembly.plan;
  // What route planning settled and the assembly leaves open.
  if (!plan.model_selection) plan.model_selection = route->model_selection;
  if (!plan.route) plan.route = route->route;
  if (plan.allowed_models.empty()) plan.allowed_models = route->allowed_models;
  // Unlike the fields above, these two replace whatever the assembly set. A new field set in
  // plan_route reaches this plan only if it is copied here or the assembly sets it too.
  plan.provider_only = route->provider_only;
  plan.zdr = route->zdr;
  // `assembly` is a reference, so without the move the return would copy the whole assembly.
  return std::move(assembly);
}

int explain_launch(const args::Args& a, const LaunchPlan& plan, const LaunchChoice& choice,
                   const foreground_runtime::HookTables& hook_tables) {
  return explain(a, plan, choice.saved_openrouter_zdr, hook_tables);
}

}  // namespace dorv::main
