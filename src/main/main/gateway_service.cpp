/*
 * Supplies the function that starts the gateway for a launch. It maps the launch's settings to
 * gateway options, adds finalized upstreams in unified mode, starts the gateway, and returns its
 * base URL, token and handle with two functions for attaching listeners. Failures from either
 * stage come back as one error type holding a kind number and a cause.
 */
#include "main/main/gateway_service.hpp"

#include <memory>

#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/unified_config.hpp"

namespace dorv::main {

foreground_runtime::GatewayStarter codex_bridge_starter() {
  return [](const foreground_runtime::CodexBridgeSettings& settings)
             -> foreground_runtime::PrepResult<foreground_runtime::RunningGateway> {
    auto options = codex_bridge::new_gateway_options();
    options.allowed_models = settings.allowed_models;
    options.served_model = settings.served_model;
    options.served_model_effort = settings.served_model_effort;
    options.catalog_model_id = settings.catalog_model_id;
    // One agent with its subagents, side requests and a token count or two at once.
    options.connection_limit = 16;
    if (settings.unified) {
      auto config = codex_bridge::new_unified_config(std::nullopt, settings.unified->codex);
      for (const auto& u : settings.unified->upstreams) {
        config = codex_bridge::add_api_key_upstream(std::move(config), u.route, u.key);
      }
      // Runs once every upstream is in the config and before finalizing, which takes the config by
      // move.
      codex_bridge::apply_api_base_variables(config);
      auto finalized =
          codex_bridge::finalize_unified_config(std::move(config), settings.unified->redaction);
      if (!finalized) {
        return std::unexpected(foreground_runtime::BridgeStartError{
            static_cast<int>(codex_bridge::BridgeErrorKind::credentials_failed),
            finalized.error().message()});
      }
      options = codex_bridge::set_unified_upstreams(std::move(options), std::move(*finalized));
    }
    auto started = codex_bridge::start_gateway(std::move(options));
    if (!started) {
      // The launch's start-failure kinds follow the gateway's own order.
      return std::unexpected(foreground_runtime::BridgeStartError{
          static_cast<int>(started.error().kind), started.error().cause});
    }
    std::shared_ptr<codex_bridge::GatewayHandle> handle = std::move(*started);
    // The attach functions hold the gateway weakly, so keeping one does not keep the gateway
    // alive. Attaching after it is gone does nothing.
    std::weak_ptr<codex_bridge::GatewayHandle> weak = handle;
    auto attach = [weak](foreground_runtime::GatewayUsageListener listener) {
      auto gateway = weak.lock();
      if (!gateway) return;
      gateway->attach_usage_publisher(
          [listener = std::move(listener)](const codex_bridge::StatusUsage& u) {
            // The values are matched by position, so their order must follow the listener's
            // argument type; swapping two counts could still compile.
            listener({u.provider, u.model, u.cache_health, u.request_count, u.cached_input_tokens,
                      u.uncached_input_tokens, u.output_tokens, u.generation});
          });
    };
    auto attach_effort = [weak](foreground_runtime::GatewayEffortListener listener) {
      if (auto gateway = weak.lock()) gateway->attach_effort_publisher(std::move(listener));
    };
    return foreground_runtime::RunningGateway{handle->base_url(), handle->token(), handle,
                                              std::move(attach), std::move(attach_effort)};
  };
}

}  // namespace dorv::main
