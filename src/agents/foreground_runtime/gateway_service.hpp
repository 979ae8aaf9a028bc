#pragma once
// The local model gateway as the launch road sees it: a service the entry builds and passes down
// (the gateway group sits above this one), started for a launch whose route needs it. The
// running gateway lives as long as the handle the launch keeps.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/foreground_runtime/settings.hpp"

namespace dorv::foreground_runtime {

// What the Codex bridge of one launch serves.
struct CodexBridgeSettings {
  std::vector<std::string> allowed_models;
  std::optional<std::string> served_model;
  std::optional<std::string> served_model_effort;
  std::optional<std::string> catalog_model_id;
};

struct RunningGateway {
  std::string base_url;
  std::string token;
  std::shared_ptr<void> handle;  // stops the gateway when the last copy goes
};

// Starts a Codex bridge; its start failures are kinds 0 to 3.
using GatewayStarter = std::function<PrepResult<RunningGateway>(const CodexBridgeSettings&)>;

}  // namespace dorv::foreground_runtime
