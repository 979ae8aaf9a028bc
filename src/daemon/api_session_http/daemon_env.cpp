/*
 * Filters a by-value list by exact, case-sensitive name, so a caller's own list changes only when
 * it is moved in.
 */
#include "daemon/api_session_http/daemon_env.hpp"

#include <algorithm>

namespace dorv::daemon::api_session_http {

std::vector<std::pair<std::string, std::string>> strip_daemon_http_env(
    std::vector<std::pair<std::string, std::string>> env) {
  std::erase_if(env, [](const auto& kv) {
    return kv.first == "DORV_DAEMON_HTTP_SERVER" || kv.first == "DORV_DAEMON_HTTP_TOKEN";
  });
  return env;
}

}  // namespace dorv::daemon::api_session_http
