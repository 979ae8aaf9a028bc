#pragma once
// The foreground launch preparation: the road to the provider (direct, the Codex bridge, the
// unified gateway, or plain), the agent's environment, the notes for the user and the
// launch-scoped Claude settings.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/foreground_runtime/env.hpp"
#include "agents/foreground_runtime/gateway_service.hpp"
#include "agents/foreground_runtime/settings.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::foreground_runtime {

struct PreparedBackendLaunch {
  EnvList env;
  std::vector<std::string> notes;
  std::optional<LaunchScopedSettingsFile> settings;
  std::shared_ptr<void> gateway;  // the launch's gateway, kept running while this lives
  std::function<void(GatewayUsageListener)> attach_gateway_usage;  // empty without a gateway
  std::function<void(GatewayEffortListener)> attach_gateway_effort;  // empty without a gateway
  std::shared_ptr<void> scratch;  // an owner-only folder of the launch, removed with it
};

// Reads the provider secret the caller's credential store holds: the key, or nothing when it is
// absent or cannot be read.
using CredentialRead = std::function<std::optional<std::string>()>;

// The provider key of a launch as its key variable holds it (DEEPSEEK_API_KEY, KIMI_API_KEY or
// OPENROUTER_API_KEY, chosen by the plan's provider; DEEPSEEK_API_KEY for any other provider),
// trimmed; nothing when it is unset, blank or not UTF-8. The stored credentials are not in this
// build, so the variable is the only place a key can come from.
CredentialRead credential_from_environment(const launch_plan::LaunchPlan& plan);

// `gateway` starts the launch's gateway; without it a road that needs one stops.
PrepResult<PreparedBackendLaunch> prepare_foreground_launch(
    const HookTables& tables, const launch_plan::LaunchPlan& plan, EnvList env,
    const CredentialRead& store, const GatewayStarter* gateway = nullptr);

// The launch preparation as every road runs it: the foreground preparation, then the `--effort`
// level and the co-author attribution merged into the launch-scoped settings.
PrepResult<PreparedBackendLaunch> prepare_launch_with_settings(
    const HookTables& tables, const launch_plan::LaunchPlan& plan, EnvList env,
    const CredentialRead& store, const GatewayStarter* gateway = nullptr);

// The directories of `--add-dir` in an agent command line (before any "--").
std::vector<std::string> add_dir_arguments(const std::vector<std::string>& command);
// DORV_HOOK_ROOTS of a launch: the `--add-dir` folders, then `additionalDirectories` of the
// repository's `.claude/settings.json` and `.claude/settings.local.json`; none outside a repository
// or with no folder.
std::optional<std::string> hook_roots_json(const launch_plan::LaunchPlan& plan);
inline std::string default_api_timeout_ms() {
  return "600000";
}

}  // namespace dorv::foreground_runtime
