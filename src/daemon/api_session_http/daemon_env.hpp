#pragma once
// The daemon's own HTTP address and dashboard token are for the tools of its sessions; a headless
// API turn's backend gets neither.
#include <string>
#include <utility>
#include <vector>

namespace dorv::daemon::api_session_http {

// The pairs without DORV_DAEMON_HTTP_SERVER and DORV_DAEMON_HTTP_TOKEN (exact names), in order.
std::vector<std::pair<std::string, std::string>> strip_daemon_http_env(
    std::vector<std::pair<std::string, std::string>> env);

}  // namespace dorv::daemon::api_session_http
