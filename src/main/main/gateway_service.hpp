#pragma once
// The model gateway as a service of the launch road: a Codex bridge started in this process for
// the launch that needs it, on 127.0.0.1 with a fresh token.
#include "agents/foreground_runtime/gateway_service.hpp"

namespace dorv::main {

foreground_runtime::GatewayStarter codex_bridge_starter();

}  // namespace dorv::main
