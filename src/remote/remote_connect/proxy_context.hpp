#pragma once
// The session proxy that remote connect hands a launch through the environment.
#include <expected>
#include <optional>
#include <string>
#include "common/error.hpp"

namespace dorv::remote_connect {

struct RemoteProxyContext {
  std::string origin;
  std::string token;
  std::string model;
  std::optional<std::string> bridge;
};

// None when no proxy variable is set; an error for a partial set, so a half-configured proxy
// never falls back to the user's own credentials.
common::Result<std::optional<RemoteProxyContext>, std::string> load_remote_proxy_context();

}  // namespace dorv::remote_connect
