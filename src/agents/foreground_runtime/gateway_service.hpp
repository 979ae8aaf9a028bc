#pragma once
// The local model gateway as the launch road sees it: a service the entry builds and passes down
// (the gateway group sits above this one), started for a launch whose route needs it. The
// running gateway lives as long as the handle the launch keeps.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/foreground_runtime/settings.hpp"

namespace dorv::foreground_runtime {

// An API-key upstream of a unified launch: its route byte (2 DeepSeek, 3 Kimi, 4 OpenRouter) and
// key.
struct UnifiedUpstreamKey {
  std::uint8_t route = 2;
  std::string key;
};
// A unified launch's gateway: the keyed upstreams found and whether the Codex route is on.
struct UnifiedSettings {
  std::vector<UnifiedUpstreamKey> upstreams;
  bool codex = false;
  std::uint8_t redaction = 2;  // 0 off, 1 on, 2 by each route's data policy
};

// What the Codex bridge of one launch serves; with `unified`, the unified gateway instead.
struct CodexBridgeSettings {
  std::vector<std::string> allowed_models;
  std::optional<std::string> served_model;
  std::optional<std::string> served_model_effort;
  std::optional<std::string> catalog_model_id;
  std::optional<UnifiedSettings> unified;
};

// The gateway's usage totals of the launch, as the status line shows them.
struct GatewayUsage {
  std::string provider;
  std::string model;
  std::string cache_health;
  std::uint64_t request_count = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t uncached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t generation = 0;
};
using GatewayUsageListener = std::function<void(const GatewayUsage&)>;
// An effort level a request asked for, and whether a sub-agent asked.
using GatewayEffortListener = std::function<void(std::string_view level, bool agent)>;

struct RunningGateway {
  std::string base_url;
  std::string token;
  std::shared_ptr<void> handle;  // stops the gateway when the last copy goes
  // Sends every later update of the gateway's usage totals to the listener.
  std::function<void(GatewayUsageListener)> attach_usage;
  // Sends every later effort event of the gateway's requests to the listener.
  std::function<void(GatewayEffortListener)> attach_effort;
};

// Starts a Codex bridge; its start failures are kinds 0 to 3.
using GatewayStarter = std::function<PrepResult<RunningGateway>(const CodexBridgeSettings&)>;

}  // namespace dorv::foreground_runtime
