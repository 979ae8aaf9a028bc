#include "agents/foreground_runtime/prepare.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "agents/codex_model/model_label.hpp"
#include "agents/opencode_harness.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/credential_store/store.hpp"
#include "core/provider_catalog.hpp"
#include "route/codex_credentials/credentials.hpp"
#include "route/openrouter_catalog/catalog.hpp"
#include "route/provider_auth/api_keys.hpp"
#include "route/route_plan/plan.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::foreground_runtime {

namespace fs = std::filesystem;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;

namespace {

PrepResult<void> fail(int kind, std::string text = {}) {
  return std::unexpected(BridgeStartError{kind, std::move(text)});
}

bool nonessential_traffic_disabled(const EnvList& env) {
  const auto* p = find_env(env, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC");
  if (!p) return false;
  auto v = common::ascii::lower(common::ascii::trim(p->second));
  return v == "1" || v == "true";
}

// The unified router is not in this build, and a launch started without the gateway service has
// no gateway at all: a road that needs it stops after its own checks, with the start failure.
PrepResult<void> gateway_unavailable() {
  return fail(2, "the local model gateway is not available in this build");
}

// Notes are whole message lines: the runner holds or writes them as they stand.
std::string note_line(std::string_view text) {
  return common::log::format_message(common::log::Level::plain, text);
}

PrepResult<void> direct_road(const HookTables& tables, const launch_plan::LaunchPlan& plan,
                             const launch_plan::ResolvedRoute& route,
                             const route_plan::ApiKeyProvider& provider, EnvList& env,
                             std::vector<std::string>& notes, const CredentialRead& store,
                             std::optional<LaunchScopedSettingsFile>& settings) {
  if (route.upstreams.empty()) return fail(6);
  std::optional<std::string> key;
  const auto& credential = route.upstreams.front().credential;
  if (std::holds_alternative<launch_plan::CredentialVault>(credential)) {
    key = store ? store() : std::nullopt;
  } else if (const auto* e = std::get_if<launch_plan::CredentialEnv>(&credential)) {
    key = common::env::get(e->name);
    if (key && !common::utf8::valid(*key)) key.reset();
  }
  if (!key) return fail(6);
  if (auto r = preflight_free_openrouter_model(provider.provider, plan, *key); !r) return r;
  route_plan::direct_route_env(route, *key).apply(env);
  if (auto r = apply_openrouter_extra_body(env, provider.provider, route.upstream_routing); !r)
    return fail(4, r.error().text);
  if (provider.provider == ModelProvider::OpenRouter && !plan.allowed_models.empty()) {
    std::string models;
    for (const auto& m : plan.allowed_models) models += (models.empty() ? "" : ", ") + m;
    notes.push_back(note_line(
        "gateway model discovery is off for this launch; models are pinned to: " + models));
  }
  const auto* timeout = find_api_timeout_env(env);
  notes.push_back(note_line(fmt::format(
      "direct {} route: Claude Code API timeout {} ms (set API_TIMEOUT_MS to override); dorv does "
      "not monitor this request",
      provider.display_name, timeout ? timeout->second : default_api_timeout_ms())));
  auto file = write_direct_launch_settings(tables, plan);
  if (!file) return std::unexpected(file.error());
  if (*file) settings.emplace(std::move(**file));
  return {};
}

void image_note(const launch_plan::LaunchPlan& plan, std::vector<std::string>& notes) {
  namespace pc = provider_catalog;
  const pc::CatalogModel* row = nullptr;
  if (plan.model_selection) {
    if (plan.model_selection->model) row = pc::find_by_id(*plan.model_selection->model);
    if (!row && plan.model_selection->wire_model)
      row = pc::find_by_wire_model(*plan.model_selection->wire_model);
  } else {
    auto provider = plan.model_provider;
    if (!provider && plan.backend == HarnessKind::DeepSeek) provider = ModelProvider::DeepSeek;
    if (provider == ModelProvider::DeepSeek || provider == ModelProvider::Kimi ||
        provider == ModelProvider::OpenRouter)
      row = pc::provider_default_model(*provider);
  }
  if (!row || row->accepts_images) return;
  const auto* fallback = pc::provider_default_model(row->provider);
  notes.push_back(note_line(fmt::format(
      "{} cannot accept images: pasted screenshots are dropped upstream with no error. Use "
      "`--model {}` for image work.",
      row->id, fallback ? fallback->id : row->id)));
}

}  // namespace

CredentialRead credential_from_environment(const launch_plan::LaunchPlan& plan) {
  auto provider = plan.model_provider;
  const bool keyed = provider == ModelProvider::DeepSeek || provider == ModelProvider::Kimi ||
                     provider == ModelProvider::OpenRouter;
  // The provider's key wherever the credential store finds it: the vault, the owner-only file,
  // then the key variable.
  const auto* p = provider_auth::key_provider(keyed ? *provider : ModelProvider::DeepSeek);
  return [p]() -> std::optional<std::string> {
    if (!p) return std::nullopt;
    auto value = credential_store::read(provider_auth::open_api_key_store(*p));
    if (!value || !*value) return std::nullopt;
    auto key = std::string(common::utf8::trim_white_space(**value));
    credential_store::wipe(**value);
    if (key.empty()) return std::nullopt;
    return key;
  };
}

std::vector<std::string> add_dir_arguments(const std::vector<std::string>& command) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < command.size(); ++i) {
    const auto& w = command[i];
    if (w == "--") break;
    if (w.starts_with("--add-dir=")) {
      if (w.size() > 10) out.push_back(w.substr(10));
    } else if (w == "--add-dir") {
      while (i + 1 < command.size() && !command[i + 1].starts_with("-"))
        out.push_back(command[++i]);
    }
  }
  return out;
}

std::optional<std::string> hook_roots_json(const launch_plan::LaunchPlan& plan) {
  auto cwd = fs::path(plan.cwd.value_or("."));
  auto root = find_enclosing_git_dir(cwd);
  if (!root) return std::nullopt;
  std::vector<std::string> dirs;
  for (const auto& d : add_dir_arguments(plan.command))
    dirs.push_back(
        resolve_against_cwd(plan.cwd ? std::optional<fs::path>(*plan.cwd) : std::nullopt, d)
            .string());
  // The repository's own Claude settings widen the hook roots as they widen the agent's reach;
  // they are read as the agent reads them.
  for (const char* name : {"settings.json", "settings.local.json"}) {
    auto text = common::read_file(*root / ".claude" / name, 8 * common::kMiB);
    if (!text) continue;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) continue;
    auto perms = doc.find("permissions");
    if (perms == doc.end() || !perms->is_object()) continue;
    auto extra = perms->find("additionalDirectories");
    if (extra == perms->end() || !extra->is_array()) continue;
    for (const auto& e : *extra) {
      if (!e.is_string()) continue;
      auto t = std::string(common::ascii::trim(e.get<std::string>()));
      if (t.empty()) continue;
      fs::path p(t);
      dirs.push_back((p.is_absolute() ? p : *root / p).string());
    }
  }
  if (dirs.empty()) return std::nullopt;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& d : dirs) arr.push_back({{"kind", "extern"}, {"path", d}});
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The launch's route, read with the environment's hints, and its check against the catalog.
PrepResult<launch_plan::ResolvedRoute> checked_route(const launch_plan::LaunchPlan& plan,
                                                     const EnvList& env) {
  route_plan::RouteOverrides context;
  if (const auto* p = find_env(env, "ANTHROPIC_BASE_URL")) context.base_url = p->second;
  if (const auto* p = find_env(env, "CLAUDE_CODE_SUBAGENT_MODEL")) {
    auto t = std::string(common::ascii::trim(p->second));
    if (!t.empty()) context.subagent_model = t;
  }
  if (find_env(env, "DORV_REMOTE_PROXY_ORIGIN"))
    if (const auto* p = find_env(env, "DORV_REMOTE_PROXY_MODEL")) {
      auto t = std::string(common::ascii::trim(p->second));
      if (!t.empty()) context.remote_proxy_model = t;
    }
  auto route = route_plan::resolve_launch_route(plan, context);
  auto catalog = openrouter_catalog::load_catalog();
  if (auto complaint = route_plan::launch_refusal(route, catalog))
    return std::unexpected(BridgeStartError{4, *complaint});
  return route;
}

// The road to the provider: the unified gateway, the Codex bridge, a direct keyed provider, or
// plain; each writes its launch settings.

// The Codex bridge road: the gateway started for this launch and the agent pointed at it.
PrepResult<void> codex_bridge_road(const HookTables& tables, const launch_plan::LaunchPlan& plan,
                                   const launch_plan::ResolvedRoute& route,
                                   std::optional<codex_model::CodexModelChoice> model, EnvList& env,
                                   const GatewayStarter* gateway, PreparedBackendLaunch& out) {
  if (!gateway || !*gateway) return gateway_unavailable();
  CodexBridgeSettings settings;
  settings.allowed_models = route.allowlist;
  if (model) {
    settings.served_model = model->model;
    if (model->effort)
      settings.served_model_effort = std::string(launch_plan::effort_level_name(*model->effort));
  }
  if (plan.model_selection && plan.model_selection->provider == ModelProvider::Codex)
    settings.catalog_model_id = plan.model_selection->model;
  auto running = (*gateway)(settings);
  if (!running) return std::unexpected(running.error());
  route_plan::codex_bridge_env(route, running->base_url, running->token).apply(env);
  auto file = write_gateway_launch_settings(tables, plan, running->base_url, "Authorization",
                                            "Bearer $ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_AUTH_TOKEN");
  if (!file) return std::unexpected(file.error());
  out.settings.emplace(std::move(*file));
  out.gateway = std::move(running->handle);
  out.attach_gateway_usage = std::move(running->attach_usage);
  out.attach_gateway_effort = std::move(running->attach_effort);
  return {};
}

// The unified road: one gateway for every configured provider, the agent pointed at it with the
// gateway token; each keyed provider joins with the key its store holds.
PrepResult<void> unified_road(const HookTables& tables, const launch_plan::LaunchPlan& plan,
                              const launch_plan::ResolvedRoute& route, EnvList& env,
                              const GatewayStarter* gateway, PreparedBackendLaunch& out) {
  if (!gateway || !*gateway) return gateway_unavailable();
  CodexBridgeSettings settings;
  settings.allowed_models = route.allowlist;
  UnifiedSettings unified;
  for (const auto& up : route.upstreams) {
    if (up.provider == ModelProvider::Codex) {
      unified.codex = codex_credentials::probe_bridge_credential() ==
                      codex_credentials::BridgeCredentialStatus::Usable;
      continue;
    }
    const auto* p = provider_auth::key_provider(up.provider);
    if (!p) continue;
    auto key = credential_store::read(provider_auth::open_api_key_store(*p));
    if (!key || !*key || common::utf8::trim_white_space(**key).empty()) continue;
    unified.upstreams.push_back({static_cast<std::uint8_t>(up.provider), std::move(**key)});
  }
  if (plan.redact_secrets) unified.redaction = *plan.redact_secrets ? 1 : 0;
  settings.unified = std::move(unified);
  auto running = (*gateway)(settings);
  if (!running) return std::unexpected(running.error());
  route_plan::gateway_route_env(route, running->base_url, running->token, std::nullopt).apply(env);
  auto file = write_gateway_launch_settings(tables, plan, running->base_url, "X-Dorv-Gateway-Token",
                                            "$DORV_GATEWAY_TOKEN", "DORV_GATEWAY_TOKEN");
  if (!file) return std::unexpected(file.error());
  out.settings.emplace(std::move(*file));
  out.gateway = std::move(running->handle);
  out.attach_gateway_usage = std::move(running->attach_usage);
  out.attach_gateway_effort = std::move(running->attach_effort);
  return {};
}

// OpenCode is told its provider through OPENCODE_CONFIG_CONTENT; its key stays in a file of the
// launch's own folder.
PrepResult<void> opencode_road(const launch_plan::ResolvedRoute& route, EnvList& env,
                               const CredentialRead& store, PreparedBackendLaunch& out) {
  auto dir = vantor_api::platform::fs::temp_dir();
  if (!dir) return fail(4, "could not create the OpenCode launch folder: " + dir.error().message());
  auto held = std::make_shared<vantor_api::platform::fs::TemporaryDirectory>(std::move(*dir));
  opencode_harness::OpenCodeLaunch launch;
  launch.route = route;
  launch.provider = route.provider;
  if (const auto* row = route_plan::api_key_provider(route.provider))
    launch.key_variable = std::string(row->key_variable);
  launch.stored_key = store;
  launch.key_dir = held->path();
  if (auto bad = opencode_harness::prepare_launch_config(launch, env)) return fail(4, *bad);
  out.scratch = std::move(held);
  return {};
}

PrepResult<void> take_road(const HookTables& tables, const launch_plan::LaunchPlan& plan,
                           const launch_plan::ResolvedRoute& route, EnvList& env,
                           const CredentialRead& store, const GatewayStarter* gateway,
                           PreparedBackendLaunch& out) {
  const bool claude = plan.harness_in_effect() == HarnessKind::Claude;
  auto provider = plan.model_provider;
  bool codex_models =
      provider == ModelProvider::Codex || (!provider && plan.backend == HarnessKind::Codex);
  bool keyed = provider == ModelProvider::DeepSeek || provider == ModelProvider::Kimi ||
               provider == ModelProvider::OpenRouter ||
               (!provider && plan.backend == HarnessKind::DeepSeek);
  if (claude && plan.routing_mode == launch_plan::RoutingMode::Unified) {
    if (nonessential_traffic_disabled(env)) return fail(8);
    return unified_road(tables, plan, route, env, gateway, out);
  }
  if (claude && codex_models) {
    if (nonessential_traffic_disabled(env)) return fail(8);
    bool selected = plan.model_selection &&
                    plan.model_selection->provider == ModelProvider::Codex &&
                    plan.model_selection->wire_model;
    std::optional<codex_model::CodexModelChoice> model;
    if (selected) {
      model = codex_model::CodexModelChoice{*plan.model_selection->wire_model,
                                            plan.model_selection->effort};
    } else if (plan.codex_model) {
      auto m = codex_model::resolve_slot_model(*plan.codex_model);
      if (!m) return fail(4, codex_model::describe_codex_model_error(m.error()));
      model = std::move(*m);
    }
    return codex_bridge_road(tables, plan, route, std::move(model), env, gateway, out);
  }
  if (plan.harness_in_effect() == HarnessKind::OpenCode) return opencode_road(route, env, store, out);
  if (claude && keyed) {
    auto kind = provider.value_or(ModelProvider::DeepSeek);
    const auto* row = route_plan::api_key_provider(kind);
    if (!row) return fail(6);
    return direct_road(tables, plan, route, *row, env, out.notes, store, out.settings);
  }
  auto file = write_direct_launch_settings(tables, plan);
  if (!file) return std::unexpected(file.error());
  if (*file) out.settings.emplace(std::move(**file));
  return {};
}

// The variables the agent's hooks read: the repository hooks' dispatch, the worktree gate, the
// hook roots, plan mode, and the route context.
void set_hook_environment(const HookTables& tables, const launch_plan::LaunchPlan& plan,
                          bool has_settings, EnvList& env) {
  const auto harness = plan.harness_in_effect();
  if (has_settings && compile_repo_hooks(tables, plan)) env.emplace_back("DORV_HOOK_DISPATCH", "1");
  std::erase_if(env, [](const auto& p) { return p.first == "DORV_WORKTREE_GATE"; });
  if (harness != HarnessKind::Codex && harness != HarnessKind::DeepSeek &&
      harness != HarnessKind::OpenCode && !plan.unsafe_mode)
    env.emplace_back("DORV_WORKTREE_GATE", "1");
  if (auto roots = hook_roots_json(plan)) env.emplace_back("DORV_HOOK_ROOTS", *roots);
  push_env_var(env, "DORV_ALLOW_PLAN_MODE", plan.allow_plan_mode ? "1" : "0");
  build_route_context(env, plan);
}

}  // namespace

PrepResult<PreparedBackendLaunch> prepare_foreground_launch(const HookTables& tables,
                                                            const launch_plan::LaunchPlan& plan,
                                                            EnvList env,
                                                            const CredentialRead& store,
                                                            const GatewayStarter* gateway) {
  PreparedBackendLaunch out;
  auto route = checked_route(plan, env);
  if (!route) return std::unexpected(route.error());
  if (auto r = take_road(tables, plan, *route, env, store, gateway, out); !r)
    return std::unexpected(r.error());
  if (plan.harness_in_effect() == HarnessKind::Claude) image_note(plan, out.notes);
  set_hook_environment(tables, plan, out.settings.has_value(), env);
  out.env = std::move(env);
  return out;
}

PrepResult<PreparedBackendLaunch> prepare_launch_with_settings(const HookTables& tables,
                                                               const launch_plan::LaunchPlan& plan,
                                                               EnvList env,
                                                               const CredentialRead& store,
                                                               const GatewayStarter* gateway) {
  auto prepared = prepare_foreground_launch(tables, plan, std::move(env), store, gateway);
  if (!prepared) return prepared;
  if (auto r = merge_launch_settings_with_effort(tables, prepared->settings, plan); !r)
    return std::unexpected(r.error());
  if (auto r = merge_launch_settings(tables, prepared->settings, plan); !r)
    return std::unexpected(r.error());
  return prepared;
}

}  // namespace dorv::foreground_runtime
