#pragma once
// The gh shim's side of a brokered read: one POST to the daemon's dashboard port (found in
// daemon.json, with its capability cookie), the read reply decoded, the staleness note, the
// replay of the brokered response to the real `gh` by a loopback server at a token-named path,
// and the invalidation after a write. Every failure is silent: the caller then runs `gh` itself.
// Also the reserve percentage the daemon's floor keeps for interactive use.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "daemon/gh_broker/wire.hpp"

namespace dorv::gh_broker::client {

struct BrokerClient {
  std::filesystem::path state_dir;
  std::string gh;
  wire::Pairs env;
  std::optional<std::string> session_id;
  bool fresh = false;
};

struct RecordedResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

inline constexpr std::size_t kMaxReplyBody = 50'331'648;

// One POST of `route` to 127.0.0.1:<dashboard_port> (never a proxy), 500 ms to connect and
// `timeout` overall; none on any failure.
std::optional<HttpReply> post_json(const std::filesystem::path& state_dir, std::string_view route,
                                   std::string_view body, std::chrono::milliseconds timeout);
std::optional<RecordedResponse> read(const BrokerClient& client, std::string_view endpoint,
                                     const std::optional<std::string>& hostname);
void invalidate(const BrokerClient& client, const std::optional<std::vector<std::string>>& tags);

std::string reserve_note(const wire::StaleNote& note);

// A complete HTTP/1.1 reply: the recorded headers minus framing and encoding ones (and any with a
// line break), a fresh Content-Length and "Connection: close".
std::string render_replay_response(const RecordedResponse& response);
// "http://127.0.0.1:<port>/dorv-gh-replay/<token>"; the thread "dorv-gh-replay" accepts for the
// life of the process and answers each connection on a thread of its own: a GET of exactly that
// path gets the recorded reply, anything else a 404.
common::Result<std::string> start_replay_server(const RecordedResponse& response);

// `DORV_GH_BROKER_RESERVE_PCT`, else `git.gh_read_broker_reserve_pct`, else 10; at most 100;
// recomputed at most once a minute.
std::uint64_t reserve_percent();
std::uint64_t parse_reserve_pct(const std::optional<std::string>& env_value,
                                std::uint64_t fallback);

}  // namespace dorv::gh_broker::client
