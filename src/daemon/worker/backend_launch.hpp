#pragma once
// The last step before a daemon session's agent is spawned: the harness-specific environment and,
// for Claude Code and Codex, the launch-scoped settings of the foreground preparation, which stay
// alive (and on disk) for as long as the result is kept.
#include <optional>
#include <string>
#include <vector>

#include "agents/foreground_runtime/prepare.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "daemon/worker/child_env.hpp"

namespace dorv::daemon::worker {

struct PreparedBackendLaunch {
  EnvList env;
  std::vector<std::string> notices;
  std::optional<foreground_runtime::PreparedBackendLaunch> foreground;
};

// The services a session worker's launch takes from the entry (a test passes its fakes the same
// way). A new service is one member here.
struct WorkerServices {
  // The hook tables the agent's settings are compiled from.
  const foreground_runtime::HookTables& hook_tables;
  const foreground_runtime::GatewayStarter* gateway = nullptr;  // the launch's model gateway
};

common::Result<PreparedBackendLaunch> prepare_backend_launch(const WorkerServices& services,
                                                             const launch_plan::LaunchPlan& plan,
                                                             EnvList env);

// DORV_BOARD_OWNER from the last non-empty DORV_BOARD_ID (else DORV_SESSION_ID), unless an owner
// is already set.
void ensure_board_owner_env(EnvList& env);

// The green-on-a-terminal notice of a launch pinned to the previous model selection.
std::optional<std::string> pinned_model_notice(const launch_plan::LaunchPlan& plan,
                                               bool stderr_is_terminal);

}  // namespace dorv::daemon::worker
