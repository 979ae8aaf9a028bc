#pragma once
// `dorv connect`: the user chooses how the operator may help. Full control is `remote connect`
// in the mode "full"; the proxy lends the service's model to an agent that runs here and asks
// before every tool, while the connection stays alive and resumes within the window.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "remote/remote_connect/bridge.hpp"
#include "remote/remote_connect/connection.hpp"
#include "remote/remote_connect/proxy_context.hpp"
#include "remote/remote_connect/reconnect.hpp"
#include "remote/remote_connect/session.hpp"
#include "runner/platform/windows/subprocess.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::remote_connect::connect {

struct ProxySession {
  transport::RemoteSession session;
  std::unique_ptr<transport::RemoteConnection> connection;
  RemoteProxyContext context;
  vantor_api::platform::fs::TemporaryDirectory credentials;
  std::unique_ptr<platform::windows::subprocess::CapturedChild> agent;
  std::unique_ptr<bridge::ModelBridge> model_bridge;
  std::unique_ptr<ReconnectState> reconnect;
  bool resume_allowed = false;
  std::chrono::steady_clock::time_point last_ping, last_received;
  std::chrono::milliseconds idle{1};
};

// 0 for full control, 1 for the proxy; "no selection was made" or "selection must be 1 or 2".
common::Result<int> parse_choice_line(std::optional<std::string_view> line);
nlohmann::ordered_json build_caps_event();
// The user's message for a close code that ends the session, or none.
std::optional<std::string> close_code_message(std::optional<std::uint16_t> code);
std::chrono::milliseconds next_idle_delay(ProxySession& s);

common::Result<int> run_proxy_session(ProxySession& s, const std::atomic<bool>& cancel);
// The exit code; errors are printed as "connect: {}".
int run_connect(std::string_view host, std::optional<std::string_view> model);

}  // namespace dorv::remote_connect::connect
