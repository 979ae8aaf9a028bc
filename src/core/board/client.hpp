#pragma once
// The board's client side: where the daemon's HTTP API of a state directory listens, and one
// request to it with the bearer token. Used by the board command, the hooks, the launcher and
// the session worker.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::board {

struct ApiEndpoint {
  std::uint16_t port = 0;
  std::string token;
};

// The explicit directory; else DORV_DAEMON_STATE_DIR when set and non-empty; else the standard
// state directory; none when that fails.
std::optional<std::filesystem::path> resolve_daemon_state_dir(
    const std::optional<std::filesystem::path>& explicit_dir);
// From "daemon.json" of the state directory; none without the file, or without either of
// `dashboard_port` and `api_token`.
std::optional<ApiEndpoint> read_api_endpoint(const std::filesystem::path& state);

struct ApiReply {
  std::uint16_t status = 0;
  std::string body;
};

// One request to http://127.0.0.1:<port><target>; a JSON body makes it a POST. Any status is a
// reply; only a transport failure is an error ("daemon API unreachable: ...").
common::Result<ApiReply> api_request(const ApiEndpoint& endpoint, std::string_view target,
                                     const std::optional<std::string>& json_body,
                                     std::chrono::milliseconds connect,
                                     std::chrono::milliseconds total);

// A card update (or any body) posted to `route` of the daemon of the state directory: the reply
// parsed as JSON (null when it is not JSON) when the daemon answered 200, else an error.
common::Result<nlohmann::ordered_json> post_board_json(const std::filesystem::path& state,
                                                       std::string_view route,
                                                       const nlohmann::ordered_json& body,
                                                       std::chrono::milliseconds connect,
                                                       std::chrono::milliseconds total);

}  // namespace dorv::board
