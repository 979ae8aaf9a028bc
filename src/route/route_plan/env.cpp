// The Claude Code environment of a route: where requests go, which token they carry, the model
// of each slot, the context and the request timeout.
#include <algorithm>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "route/route_plan/plan.hpp"

namespace dorv::route_plan {
namespace {

using launch_plan::DiscoveryFiltered;
using launch_plan::DiscoveryOn;

bool discovery_on(const ResolvedRoute& r) {
  return std::holds_alternative<DiscoveryOn>(r.discovery);
}
// The gateway and the bridge turn discovery on for a filtered list too, while the direct
// environment uses the strict test above and leaves it off.
bool discovery_on_or_filtered(const ResolvedRoute& r) {
  return discovery_on(r) || std::holds_alternative<DiscoveryFiltered>(r.discovery);
}

// Every builder starts here, so the plan carries the route's scrub list and apply needs no access
// to the route.
HarnessEnvPlan start(const ResolvedRoute& r) {
  HarnessEnvPlan p;
  p.scrub = r.scrub;
  return p;
}

void context_and_effort(HarnessEnvPlan& p, const ResolvedRoute& r) {
  if (r.context.auto_compact_window)
    p.set("CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(*r.context.auto_compact_window));
  if (r.context.max_tokens)
    p.set_default("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(*r.context.max_tokens));
  if (r.effort.per_turn_capability)
    p.set_default("CLAUDE_CODE_MODEL_CAPABILITIES", *r.effort.per_turn_capability);
}

}  // namespace

// Scrubbing comes first, so a scrubbed variable counts as absent when keep_existing is tested
// below. Settings then run in order, and each one that is applied erases every spelling of its
// name before appending, which leaves a single entry; with two settings of one name, the later
// replaces the earlier unless it has keep_existing.
void HarnessEnvPlan::apply(std::vector<EnvPair>& env) const {
  for (const auto& key : scrub)
    std::erase_if(env, [&](const EnvPair& e) { return key.matches(e.first); });
  for (const auto& s : settings) {
    auto same = [&](const EnvPair& e) { return common::ascii::iequals(e.first, s.name); };
    if (s.keep_existing && std::any_of(env.begin(), env.end(), same)) continue;
    std::erase_if(env, same);
    env.emplace_back(s.name, s.value);
  }
}

HarnessEnvPlan direct_route_env(const ResolvedRoute& r, std::string_view api_key) {
  HarnessEnvPlan p = start(r);
  // A direct route has at most one upstream, the provider itself. Without one the base URL is left
  // unset.
  if (!r.upstreams.empty()) p.set("ANTHROPIC_BASE_URL", r.upstreams.front().base_url);
  p.set("ANTHROPIC_AUTH_TOKEN", std::string(api_key));
  const auto& s = r.slots;
  const std::pair<const char*, const std::optional<SlotModel>*> slots[] = {
      {"ANTHROPIC_MODEL", &s.main},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", &s.opus},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", &s.sonnet},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", &s.haiku},
      {"CLAUDE_CODE_SUBAGENT_MODEL", &s.subagent},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL", &s.fable}};
  // An empty slot sets nothing. plan_route scrubs all six names for a direct route, so such a
  // variable ends up absent and not inherited from the user's shell.
  for (auto [name, slot] : slots)
    if (*slot) p.set(name, (*slot)->wire_id);
  // The variable is set to an empty string, which differs from leaving it out. The scrub removes
  // any inherited key first and this puts the blank one in its place.
  if (const auto* row = api_key_provider(r.provider); row && row->blank_anthropic_key)
    p.set("ANTHROPIC_API_KEY", "");
  if (discovery_on(r)) p.set("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1");
  context_and_effort(p, r);
  if (r.timeout_ms) p.set_default("API_TIMEOUT_MS", std::to_string(*r.timeout_ms));
  return p;
}

HarnessEnvPlan gateway_route_env(const ResolvedRoute& r, std::string_view gateway_base_url,
                                 std::string_view token,
                                 const std::optional<std::string>& extra_header) {
  HarnessEnvPlan p = start(r);
  p.set("ANTHROPIC_BASE_URL", std::string(gateway_base_url));
  // The gateway token travels in its own header and ANTHROPIC_AUTH_TOKEN is not touched, so the
  // harness keeps its own login. Custom headers share one variable, one per line, hence the
  // newline before the extra header.
  std::string headers = "X-Dorv-Gateway-Token: " + std::string(token);
  if (extra_header) headers += "\n" + *extra_header;
  p.set("ANTHROPIC_CUSTOM_HEADERS", headers);
  p.set("DORV_GATEWAY_TOKEN", std::string(token));
  if (discovery_on_or_filtered(r)) p.set("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1");
  if (r.timeout_ms) p.set_default("API_TIMEOUT_MS", std::to_string(*r.timeout_ms));
  context_and_effort(p, r);
  const auto& s = r.slots;
  // The main slot has no entry here, so this route never sets ANTHROPIC_MODEL.
  const std::pair<const char*, const std::optional<SlotModel>*> slots[] = {
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", &s.opus},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", &s.sonnet},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", &s.haiku},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL", &s.fable},
      {"CLAUDE_CODE_SUBAGENT_MODEL", &s.subagent}};
  for (auto [name, slot] : slots)
    if (*slot) {
      const SlotModel& m = **slot;
      // A verbatim slot sends its wire id even when it has a discovery id. plan_route marks a
      // subagent override that way; other slots prefer the discovery id and fall back to the wire
      // id.
      p.set(name, m.verbatim ? m.wire_id : m.discovery_id.value_or(m.wire_id));
    }
  return p;
}

HarnessEnvPlan codex_bridge_env(const ResolvedRoute& r, std::string_view bridge_base_url,
                                std::string_view token) {
  HarnessEnvPlan p = start(r);
  p.set("ANTHROPIC_BASE_URL", std::string(bridge_base_url));
  p.set("ANTHROPIC_AUTH_TOKEN", std::string(token));
  const std::pair<const char*, const std::optional<SlotModel>*> slots[] = {
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", &r.slots.opus},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", &r.slots.sonnet}};
  for (auto [name, slot] : slots)
    if (*slot) {
      p.set(name, (*slot)->wire_id);
      // The label variable is the slot's name plus a suffix, such as
      // ANTHROPIC_DEFAULT_OPUS_MODEL_NAME. Both labels are on the bridge's scrub list, so an old
      // label cannot stay attached to a new model.
      if ((*slot)->display_name) p.set(std::string(name) + "_NAME", *(*slot)->display_name);
    }
  if (discovery_on_or_filtered(r)) p.set("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1");
  // Set here and not through context_and_effort, so the bridge exports neither a compact window
  // nor an effort capability.
  if (r.context.max_tokens)
    p.set("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(*r.context.max_tokens));
  if (r.timeout_ms) p.set_default("API_TIMEOUT_MS", std::to_string(*r.timeout_ms));
  return p;
}

// One matching entry is enough: the loop goes on past a duplicate whose value is off. " 1 " and
// "TRUE" count as on, while "0", "yes" and an empty value do not.
bool disables_nonessential_traffic(const std::vector<EnvPair>& env) {
  for (const auto& [name, value] : env) {
    if (!common::ascii::iequals(name, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC")) continue;
    std::string_view v = common::utf8::trim_white_space(value);
    if (v == "1" || common::ascii::iequals(v, "true")) return true;
  }
  return false;
}

}  // namespace dorv::route_plan
