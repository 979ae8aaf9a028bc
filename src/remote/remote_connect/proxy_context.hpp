#pragma once
// The session proxy that remote connect hands a launch through the environment: one validating
// constructor, the loopback bridge it may carry, and the isolated environment of the agent that
// talks to it (never the user's own configuration or credentials).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::remote_connect {

struct RemoteProxyContext {
  std::string origin;  // the service origin, ending in "/"
  std::string token;
  std::string model;
  std::optional<std::string> bridge;  // http://127.0.0.1:PORT/
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The service's client-token prefix.
inline constexpr std::string_view kClientTokenPrefix = "hc_";

// None when no proxy variable is set; an error for a partial set, so a half-configured proxy
// never falls back to the user's own credentials.
common::Result<std::optional<RemoteProxyContext>> load_remote_proxy_context();
common::Result<void> set_remote_proxy_bridge(RemoteProxyContext& context, std::string_view bridge);
// Creates `root`/claude/.claude.json holding the finished-onboarding record.
common::Result<void> prepare_remote_agent_config(const std::filesystem::path& root);
// Provider keys, tokens, secrets and routing of the local set-up: what an environment handed to
// a remote session (its agents and shells) never carries.
bool is_scrubbed_variable(std::string_view name);
// Every inherited variable `is_scrubbed_variable` names left out.
EnvList scrub_environment(const EnvList& inherited);
// The agent's environment in name order: the scrubbed inherited list with the proxy's variables
// laid over it.
EnvList remote_agent_environment(const RemoteProxyContext& context, const EnvList& inherited,
                                 const std::filesystem::path& root);
// Inside the launched process: the same environment from the CLAUDE_CONFIG_DIR it was given.
common::Result<EnvList> isolated_agent_environment(const RemoteProxyContext& context,
                                                   EnvList inherited);

}  // namespace dorv::remote_connect

namespace dorv::remote_connect::transport {

common::Result<RemoteProxyContext> validate_proxy_context(std::string_view origin,
                                                          std::string_view token,
                                                          std::string_view model);

}  // namespace dorv::remote_connect::transport
