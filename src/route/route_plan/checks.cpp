// The four launch checks of a route and the refusal of the first one that refuses.
#include <fmt/core.h>

#include "common/quote.hpp"
#include "route/openrouter_catalog/notes.hpp"
#include "route/route_plan/plan.hpp"

namespace dorv::route_plan {
namespace {

using launch_plan::Applicability;
using launch_plan::Applies;
using launch_plan::NotApplicable;
using launch_plan::Unsupported;

// Callers that leave out the refusal produce a check that cannot stop a launch. launch_refusal
// looks at that last value alone, so an Unsupported applicability or a "refused" verdict blocks
// nothing without it.
EvaluatedCheck make(std::string name, Applicability a, std::string verdict,
                    std::optional<std::string> refusal = std::nullopt) {
  return {LaunchCheck{std::move(name), std::move(a), std::move(verdict)}, std::move(refusal)};
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item except the first, so an empty list gives "[]" and two
    // items give one ", " between them.
    if (i) out += ", ";
    out += common::debug_quoted(items[i]);
  }
  return out + "]";
}

// Informational only: no branch passes a refusal, so the request path never blocks a launch. Only
// the gateway and the Codex bridge count as having dorv in the path.
EvaluatedCheck request_path(const ResolvedRoute& route) {
  constexpr std::string_view kVerdictNo =
      "not offered here; the direct route has no dorv egress by design";
  switch (route.backend) {
    case RouteBackend::Unified:
    case RouteBackend::CodexBridge:
      return make("request_path_features", Applies{},
                  "failover, retries, error translation and catalog filtering run in dorv");
    case RouteBackend::DeepSeekNative:
      return make("request_path_features",
                  NotApplicable{"the DeepSeek harness owns its own request path"},
                  std::string(kVerdictNo));
    default:
      return make("request_path_features",
                  NotApplicable{"dorv is not in the request path on a direct route"},
                  std::string(kVerdictNo));
  }
}

// The guards run from the outside in: the provider must be OpenRouter and the main slot must be
// filled before its wire id is read. Both early exits count as not applicable and let the launch
// continue.
EvaluatedCheck free_cost(const ResolvedRoute& route, const openrouter_catalog::Catalog& catalog) {
  constexpr std::string_view kNoFree = "no `:free` wire id on this launch";
  if (route.provider != ModelProvider::OpenRouter)
    return make("openrouter_free_cost",
                NotApplicable{"the launch does not name an OpenRouter model"},
                std::string(kNoFree));
  if (!route.slots.main)
    return make("openrouter_free_cost", NotApplicable{"the launch names no model"},
                std::string(kNoFree));
  const std::string& wire = route.slots.main->wire_id;
  auto check = openrouter_catalog::check_free_model(wire, catalog);
  using K = openrouter_catalog::FreeModelCheck::Kind;
  std::string_view status = check.kind == K::not_free_variant ? "not_requested"
                            : check.kind == K::free           ? "free"
                            : check.kind == K::priced         ? "not_free"
                                                              : "unknown";
  // Whether the launch is refused rests on this notice alone; the status computed above only
  // labels the passing verdict. The verdict copies the refusal text here, before the refusal is
  // moved into the result.
  auto refusal = openrouter_catalog::free_tier_notice(wire, check, catalog);
  std::string verdict = refusal ? "refused: " + *refusal
                                : fmt::format("proved free by the offline catalog ({})", status);
  return make("openrouter_free_cost", Applies{}, std::move(verdict), std::move(refusal));
}

// The routing record is empty when none of the three flags was given, so the first guard also
// protects the later read of its provider list.
EvaluatedCheck provider_only(const ResolvedRoute& route) {
  if (!route.upstream_routing)
    return make("provider_only", NotApplicable{"no OpenRouter routing flags on this launch"},
                "nothing to pin");
  // With only --zdr or --no-data-collection set the list is empty and the verdict ends in "[]".
  if (route.provider == ModelProvider::OpenRouter && route.backend == RouteBackend::Direct)
    return make(
        "provider_only", Applies{},
        "rendered into CLAUDE_CODE_EXTRA_BODY for " + quoted_list(route.upstream_routing->only));
  if (route.provider == ModelProvider::OpenRouter && route.backend == RouteBackend::Unified)
    return make("provider_only", Applies{},
                "the gateway injects provider.only per request (#1863)");
  // Flags were given but this combination of provider and backend has nothing to apply them, so
  // the launch is refused instead of dropping them silently. The same text serves as the
  // applicability reason and as the refusal.
  std::string reason =
      "--provider-only, --zdr and --no-data-collection apply only to an OpenRouter launch dorv "
      "routes";
  return make("provider_only", Unsupported{reason}, "refused before launch", reason);
}

// Only the gateway can carry out an enabled policy, so any other backend refuses. This can happen
// without a switch: a selected OpenRouter model ending in ":free" enables redaction in
// describe_data_policy, and on the Direct backend that launch stops here unless redaction is
// explicitly turned off.
EvaluatedCheck redaction(const ResolvedRoute& route) {
  const auto& p = route.redaction;
  if (!p.enabled) return make("secret_redaction", NotApplicable{p.reason}, p.reason);
  if (route.backend == RouteBackend::Unified) return make("secret_redaction", Applies{}, p.reason);
  std::string reason =
      "secret redaction requires dorv's gateway; use --unified with the Claude harness";
  return make("secret_redaction", Unsupported{reason}, p.reason, reason);
}

}  // namespace

// The order is visible to the user, because launch_refusal reports the first refusal in this
// sequence. The route must already have its slots, routing flags and redaction policy, which is
// why plan_route calls this last.
std::vector<EvaluatedCheck> launch_checks(const ResolvedRoute& route,
                                          const openrouter_catalog::Catalog& catalog) {
  std::vector<EvaluatedCheck> out;
  out.push_back(request_path(route));
  out.push_back(free_cost(route, catalog));
  out.push_back(provider_only(route));
  out.push_back(redaction(route));
  return out;
}

// The checks are evaluated again because the route stores only their LaunchCheck halves, without
// refusals. If both the free cost and the provider check refuse, only the "openrouter_free_cost:
// ..." text comes back.
std::optional<std::string> launch_refusal(const ResolvedRoute& route,
                                          const openrouter_catalog::Catalog& catalog) {
  for (const auto& c : launch_checks(route, catalog))
    if (c.refusal) return c.check.name + ": " + *c.refusal;
  return std::nullopt;
}

}  // namespace dorv::route_plan
