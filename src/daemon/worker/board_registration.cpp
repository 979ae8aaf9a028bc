#include "daemon/worker/board_registration.hpp"

#include <poll.h>

#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "core/state_paths.hpp"
#include "daemon/client/net.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/worker/worker_shared.hpp"

namespace dorv::daemon::worker {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> last_value(const EnvList& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : env)
    if (common::ascii::iequals(k, name)) {
      auto t = std::string(common::ascii::trim(v));
      out = t.empty() ? std::nullopt : std::optional(t);
    }
  return out;
}

void remove_ci(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const auto& p) { return common::ascii::iequals(p.first, name); });
}

}  // namespace

BoardIdentity resolve_board_identity(const std::string& session_id, const EnvList& client_env) {
  const bool nested = last_value(client_env, "IN_DORV") == std::optional<std::string>("1");
  const auto board = last_value(client_env, "DORV_BOARD_ID");
  const auto env_session = last_value(client_env, "DORV_SESSION_ID");
  const auto parent = last_value(client_env, "DORV_BOARD_PARENT");
  const auto owner = last_value(client_env, "DORV_BOARD_OWNER");
  const bool inherited = board && nested && (board == env_session || board == owner);
  if (board && !inherited) {
    BoardIdentity id{*board, parent};
    if (!id.parent && owner && owner != board) id.parent = owner;
    return id;
  }
  if (nested) {
    BoardIdentity id{session_id, owner};
    if (!id.parent) id.parent = board;
    if (!id.parent) id.parent = env_session;
    return id;
  }
  if (env_session) return BoardIdentity{*env_session, parent};
  return BoardIdentity{session_id, parent};
}

std::string_view harness_label(launch_plan::HarnessKind kind) {
  switch (kind) {
    case launch_plan::HarnessKind::Claude:
      return "claude";
    case launch_plan::HarnessKind::Codex:
      return "codex";
    case launch_plan::HarnessKind::DeepSeek:
      return "dsh";
    case launch_plan::HarnessKind::OpenCode:
      return "opencode";
    case launch_plan::HarnessKind::Antigravity:
      return "agy";
  }
  return "claude";
}

std::optional<nlohmann::json> post_board_agent(const std::optional<fs::path>& state_in,
                                               const nlohmann::ordered_json& card) {
  fs::path state;
  if (state_in) {
    state = *state_in;
  } else if (auto s = common::env::get_nonempty("DORV_DAEMON_STATE_DIR")) {
    state = *s;
  } else if (auto d = state_paths::state_dir()) {
    state = *d;
  } else {
    return std::nullopt;
  }
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info || !info->dashboard_port || !info->api_token) return std::nullopt;
  try {
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    auto sock = client::connect_loopback(*info->dashboard_port, 200ms);
    if (!sock) return std::nullopt;
    (void)client::set_read_timeout(*sock, 500ms);
    (void)client::set_write_timeout(*sock, 500ms);
    const std::string body = card.dump();
    const std::string host = "127.0.0.1:" + std::to_string(*info->dashboard_port);
    std::string req = "POST /v1/board/agents HTTP/1.1\r\nHost: " + host +
                      "\r\nAuthorization: Bearer " + *info->api_token +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!client::write_all(*sock, req)) return std::nullopt;
    std::string reply;
    char buf[4096];
    while (reply.size() < (1u << 20)) {
      // asio's blocking read waits past the socket's read time-out: the deadline is kept here.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{sock->native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      boost::system::error_code ec;
      std::size_t n = sock->read_some(boost::asio::buffer(buf), ec);
      if (n) reply.append(buf, n);
      if (ec) break;
    }
    if (reply.rfind("HTTP/1.1 200", 0) != 0 && reply.rfind("HTTP/1.0 200", 0) != 0)
      return std::nullopt;
    auto pos = reply.find("\r\n\r\n");
    if (pos == std::string::npos) return std::nullopt;
    auto parsed = nlohmann::json::parse(reply.substr(pos + 4), nullptr, false);
    if (parsed.is_discarded()) return nlohmann::json::object();
    return parsed;
  } catch (...) {
    return std::nullopt;
  }
}

std::shared_ptr<BoardRegistration> register_board_agent(const fs::path& state,
                                                        const BoardIdentity& identity,
                                                        const std::optional<std::string>& cwd,
                                                        std::string_view kind) {
  nlohmann::ordered_json card;
  card["id"] = identity.id;
  card["cwd"] = cwd.value_or("");
  card["kind"] = kind;
  card["active"] = true;
  if (identity.parent) card["parent"] = *identity.parent;
  (void)post_board_agent(state, card);
  return std::make_shared<BoardRegistration>(state, identity.id, common::unix_ms_now());
}

BoardRegistration::~BoardRegistration() {
  release();
  std::lock_guard lk(toucher_mu_);
  if (toucher_.joinable()) toucher_.join();
}

bool BoardRegistration::released() const {
  std::lock_guard lk(mu_);
  return released_;
}

void BoardRegistration::touch_if_due() {
  const std::uint64_t now = common::unix_ms_now();
  std::uint64_t last = last_touch_ms_.load();
  if (now >= last && now - last < 60000) return;
  if (!last_touch_ms_.compare_exchange_strong(last, now)) return;
  std::lock_guard tl(toucher_mu_);
  // One post at a time: one still on its way (bounded, 500 ms) stands for this touch too.
  if (toucher_busy_.load()) return;
  if (toucher_.joinable()) toucher_.join();
  toucher_busy_.store(true);
  try {
    // The registration owns and joins this thread, so it may use `this`.
    toucher_ = std::jthread([this] {
      common::set_thread_name("dorv-worker-board-touch");
      {
        std::lock_guard lk(mu_);
        if (!released_) {
          nlohmann::ordered_json card;
          card["id"] = id_;
          card["active"] = true;
          (void)post_board_agent(state_, card);
        }
      }
      toucher_busy_.store(false);
    });
  } catch (...) {
    toucher_busy_.store(false);
  }
}

void BoardRegistration::release() {
  std::lock_guard lk(mu_);
  if (released_) return;
  released_ = true;
  nlohmann::ordered_json card;
  card["id"] = id_;
  card["release"] = true;
  (void)post_board_agent(state_, card);
}

void apply_board_env(EnvList& env, const BoardIdentity& identity) {
  remove_ci(env, "DORV_BOARD_OWNER");
  remove_ci(env, "DORV_BOARD_PARENT");
  remove_ci(env, "DORV_BOARD_ID");
  env.emplace_back("DORV_BOARD_ID", identity.id);
  env.emplace_back("DORV_BOARD_OWNER", identity.id);
  if (identity.parent) env.emplace_back("DORV_BOARD_PARENT", *identity.parent);
}

}  // namespace dorv::daemon::worker
