#pragma once
// Remote session creation: the checked service origin, the one request that creates a session,
// the checks of what the service returned, the status query that says why a session ended, and
// the jittered backoff that creation and the first connection share.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "remote/remote_connect/endpoint.hpp"
#include "remote/remote_connect/url.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::remote_connect::transport {

// The service's answer to session creation, read leniently.
struct Session {
  std::optional<std::string> session_id;
  std::string keyword;
  std::string ws_url;
  std::string client_token;
  std::string proxy_model = "openrouter/auto";
  std::optional<std::string> mode;
  bool e2e = false;  // the service announced end-to-end encryption
};

struct RemoteSession {
  Url origin;
  Session session;
  // The client identity, sent only inside the encrypted channel when encryption is required.
  strict_json::OptionalJson client_info;
  bool require_e2e = false;
  // Shared by every copy: the pinned peer and the resolution of the service host.
  std::shared_ptr<PeerSlot> peer_slot = std::make_shared<PeerSlot>();
  std::shared_ptr<ResolverState> resolver = std::make_shared<ResolverState>();
};

inline constexpr std::size_t kMaxSessionBody = 16384;
inline constexpr std::size_t kMaxStatusBody = 4096;

common::Result<Url> parse_remote_origin(std::string_view host);
// The text of an origin: "https://host[:port]/".
inline std::string origin_text(const Url& origin) {
  return origin.text();
}
bool valid_keyword(std::string_view keyword);
std::optional<Session> parse_session(std::string_view body);
// The checks of the keyword, the WebSocket address and its bearer; `require_e2e` is this
// attempt's requirement and `identity` the client identity kept for the encrypted channel.
common::Result<RemoteSession> check_session(const Url& origin, Session session, bool require_e2e,
                                            nlohmann::ordered_json identity);

// DORV_REMOTE_STARTUP_WINDOW_SECS: 1 to 60 s, 60 when unset or unreadable.
std::chrono::seconds startup_window(std::optional<std::string_view> value);
// DORV_REMOTE_REQUIRE_E2E exactly "1", or the origin is the built-in service.
bool requires_e2e(const Url& origin, std::optional<std::string_view> require_value);
// {host, user, cwd} of this computer, in that order.
nlohmann::ordered_json client_identity();
// {"client": {...}[, "mode": ...]}: the identity stays out when encryption is required.
nlohmann::ordered_json session_request(const nlohmann::ordered_json& identity, bool require_e2e,
                                       std::optional<std::string_view> mode);

// 500 ms doubled per earlier attempt (capped at 15 s), less up to half of it at random; the
// counter advances, saturating.
std::chrono::milliseconds retry_delay(std::uint32_t& attempt);

struct Transient {
  std::string message;
};
struct Fatal {
  std::string message;
};
template <class T>
using Attempt = std::variant<T, Transient, Fatal>;

// Runs `attempt` until it succeeds, fails fatally, or the next retry would not start before the
// deadline; the notice is printed before the first retry only.
template <class T>
common::Result<T> retry_within(std::chrono::steady_clock::time_point deadline,
                               std::string_view display,
                               const std::function<Attempt<T>()>& attempt);
void print_retry_notice(std::string_view display);

// One session at `origin`; `mode` is "full", "proxy" or none.
common::Result<RemoteSession> create_remote_session(const Url& origin,
                                                    std::optional<std::string_view> mode);
// The `state` of api/remote/status for the session's keyword, or none on any failure.
std::optional<std::string> poll_remote_status(const Url& origin, const RemoteSession& session);

template <class T>
common::Result<T> retry_within(std::chrono::steady_clock::time_point deadline,
                               std::string_view display,
                               const std::function<Attempt<T>()>& attempt) {
  std::uint32_t counter = 0;
  bool told = false;
  for (;;) {
    Attempt<T> r = attempt();
    if (auto* ok = std::get_if<0>(&r)) return std::move(*ok);
    if (auto* f = std::get_if<Fatal>(&r)) return common::fail(std::move(f->message));
    auto& t = std::get<Transient>(r);
    auto delay = retry_delay(counter);
    if (std::chrono::steady_clock::now() + delay >= deadline)
      return common::fail(std::move(t.message));
    if (!told) print_retry_notice(display);
    told = true;
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace dorv::remote_connect::transport

namespace dorv::remote_connect {

// The user's message for a state the service reports ("ended", "disconnect", "denied",
// "expired"), or none.
std::optional<std::string> close_reason_message(std::string_view state);

}  // namespace dorv::remote_connect
