#pragma once
// Route planning: the launch plan, the harness environment's overrides, the OpenRouter catalog
// and the per-turn effort switch become the ResolvedRoute that every later reader uses (the
// environment builders, the gateway, the launch checks, the explanation, the worker). Pure: it
// reads no files and starts no processes beyond the read-once tables it consults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "route/openrouter_catalog/catalog.hpp"
#include "route/provider_catalog/selection.hpp"
#include "route/route_plan/records.hpp"

namespace dorv::route_plan {

using launch_plan::LaunchCheck;
using launch_plan::LaunchPlan;
using launch_plan::SlotModel;
using launch_plan::SlotModels;

// The plan's stored route, or one planned now (catalog loaded, per-turn switch read).
ResolvedRoute resolve_launch_route(const LaunchPlan& plan, const RouteOverrides& overrides);
ResolvedRoute plan_route(const LaunchPlan& plan, const RouteOverrides& overrides,
                         const openrouter_catalog::Catalog& catalog, bool per_turn_effort);
RouteBackend route_backend(const LaunchPlan& plan);
// The route's provider: the plan's explicit one, else the one the prepared harness implies.
ModelProvider route_provider(const LaunchPlan& plan);
// The server settings' DeepSeek default model for provider deepseek; none otherwise.
std::optional<std::string> deepseek_model_override(ModelProvider provider);

// The redaction policy of a launch: an explicit switch, then a free OpenRouter model, then
// whether the route explicitly allows data collection. Patterns are the eleven default families.
launch_plan::Policy describe_data_policy(ModelProvider provider,
                                         const std::optional<std::string>& wire_model,
                                         std::optional<bool> redact_secrets,
                                         bool data_collection_allowed);
// A Codex model text (name, alias, optional effort qualifier) to the wire model the Codex bridge
// runs; an outside name with "-" or "." passes unchanged; none for anything else.
std::optional<std::string> resolve_codex_slot_model(std::string_view text);

// --- slot models and allowlists ----------------------------------------------------------------

std::optional<SlotModel> make_slot_model(std::string_view text);
using provider_catalog::match_catalog_model;
std::optional<std::string> pick_allowlisted_model(const std::vector<std::string>& allowlist,
                                                  const std::optional<ResolvedModelSelection>& sel);
SlotModels direct_slots(const ApiKeyProvider& row, const std::optional<ResolvedModelSelection>& sel,
                        const std::vector<std::string>& allowlist,
                        const std::optional<std::string>& subagent_override);
std::vector<std::string> codex_bridge_allowlist(const LaunchPlan& plan);
std::string opencode_model(ModelProvider provider,
                           const std::optional<ResolvedModelSelection>& sel);
std::optional<std::uint32_t> opencode_context_window(std::string_view model);
std::optional<std::uint32_t> lookup_routed_model(std::string_view wire_model);
// The wire model each provider runs when nothing was chosen ("claude-sonnet-5-5" for claude).
std::string_view provider_default_wire_model(ModelProvider provider);

// --- launch checks ------------------------------------------------------------------------------

struct EvaluatedCheck {
  LaunchCheck check;
  std::optional<std::string> refusal;
};
std::vector<EvaluatedCheck> launch_checks(const ResolvedRoute& route,
                                          const openrouter_catalog::Catalog& catalog);
// "{name}: {refusal}" of the first refusing check, or none.
std::optional<std::string> launch_refusal(const ResolvedRoute& route,
                                          const openrouter_catalog::Catalog& catalog);

// --- the Claude Code environment of a route -----------------------------------------------------

HarnessEnvPlan direct_route_env(const ResolvedRoute& route, std::string_view api_key);
HarnessEnvPlan gateway_route_env(const ResolvedRoute& route, std::string_view gateway_base_url,
                                 std::string_view token,
                                 const std::optional<std::string>& extra_header);
HarnessEnvPlan codex_bridge_env(const ResolvedRoute& route, std::string_view bridge_base_url,
                                std::string_view token);
bool disables_nonessential_traffic(const std::vector<EnvPair>& env);

}  // namespace dorv::route_plan
