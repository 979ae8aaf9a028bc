#pragma once
// What a launch-context record is built from: the four launch inputs derived from the plan and
// the agent's environment, the context limits of that environment and of the catalogs, and the
// preview record the launch explanation shows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_plan/records.hpp"

namespace dorv::launch_context {

inline constexpr std::uint64_t kCodexBridgeContext = 1'050'000;

struct LaunchInputs {
  std::string harness;  // "claude", "codex" or "deepseek"
  launch_plan::LaunchContextRoute route = launch_plan::LaunchContextRoute::Native;
  std::optional<std::string> wire_model;
  std::string provider;  // "claude", "codex", "deepseek", "kimi" or "openrouter"
};

// A number that is "absent", "invalid" or a value.
struct EnvNumber {
  bool present = false;
  std::optional<std::uint64_t> value;  // none while present: invalid
};

struct ContextWindow {
  std::uint64_t tokens = 0;
  bool from_builtin = true;  // false: from a loaded (served-model) catalog
};

// The catalogs the limits come from. Until the provider catalogs are available, every lookup
// answers "not known".
struct ContextCatalog {
  std::function<std::optional<ContextWindow>(std::string_view wire_model, bool remote_proxy)>
      context_window_for_model;
  std::function<std::optional<std::uint64_t>(std::string_view wire_model)>
      builtin_auto_compact_window;
  std::function<std::optional<std::string>(launch_plan::ModelProvider)> default_model;
};

struct ContextLimits {
  EnvNumber max_context_tokens;
  EnvNumber auto_compact_window;
  bool remote_proxy = false;
  std::optional<ContextWindow> wire_model_window;
  std::optional<std::uint64_t> builtin_auto_compact;
  std::uint64_t codex_bridge_context = kCodexBridgeContext;
};

// Value of a variable (names matched ignoring ASCII case), the last entry winning.
std::optional<std::string> env_lookup(const std::vector<launch_plan::EnvPair>& env,
                                      std::string_view name);
// Unsigned decimal with an optional leading "+": "85" and "+85" read, "-5", "+" and "" do not.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

LaunchInputs remote_proxy_target(const launch_plan::LaunchPlan& plan,
                                 const std::vector<launch_plan::EnvPair>& env,
                                 const ContextCatalog& catalog = {});

ContextLimits read_context_limits(const LaunchInputs& inputs,
                                  const std::vector<launch_plan::EnvPair>& env,
                                  const ContextCatalog& catalog = {});

launch_plan::LaunchContextRecord preview_record(const LaunchInputs& inputs,
                                                const std::vector<launch_plan::EnvPair>& env,
                                                const ContextCatalog& catalog = {});

// The limits a launch really runs with: the expected values reconciled with the final child
// environment (what the foreground preparation put there wins, as `unknown` when it differs).
struct ResolvedContextLimits {
  launch_plan::Setting max_context_tokens;
  launch_plan::Setting auto_compact_window;
  std::optional<std::uint64_t> autocompact_pct_override;
  friend bool operator==(const ResolvedContextLimits&, const ResolvedContextLimits&) = default;
};
// White space trimmed, then an unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_limit_number(std::string_view text);
ResolvedContextLimits resolve_context_limits(const LaunchInputs& inputs,
                                             const std::vector<launch_plan::EnvPair>& pre_env,
                                             const std::vector<launch_plan::EnvPair>& final_env,
                                             const ContextCatalog& catalog = {});

}  // namespace dorv::launch_context
