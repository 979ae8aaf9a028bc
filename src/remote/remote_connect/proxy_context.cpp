#include "remote/remote_connect/proxy_context.hpp"
#include "common/error.hpp"

#include "common/env.hpp"

namespace dorv::remote_connect {

common::Result<std::optional<RemoteProxyContext>, std::string> load_remote_proxy_context() {
  auto origin = common::env::get_nonempty("DORV_REMOTE_PROXY_ORIGIN");
  auto token = common::env::get_nonempty("DORV_REMOTE_PROXY_TOKEN");
  auto model = common::env::get_nonempty("DORV_REMOTE_PROXY_MODEL");
  auto bridge = common::env::get_nonempty("DORV_REMOTE_PROXY_BRIDGE");
  if (!origin && !token && !model && !bridge) return std::nullopt;
  if (!origin || !token || !model)
    return std::unexpected(
        std::string("incomplete remote proxy context; refusing local credential fallback"));
  return RemoteProxyContext{*origin, *token, *model, bridge};
}

}  // namespace dorv::remote_connect
