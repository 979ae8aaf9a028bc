#pragma once
// The gh shim's side of a cached GitHub read: the recorded reply is replayed to the real `gh` by
// a one-request HTTP server on a loopback port, at an address that carries a fresh capability.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::gh_broker::client {

struct RecordedResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A complete HTTP/1.1 reply: the recorded headers minus framing and encoding ones (and any with a
// line break), a fresh Content-Length and "Connection: close".
std::string render_replay_response(const RecordedResponse& response);
// "http://127.0.0.1:<port>/dorv-gh-replay/<token>"; the thread "dorv-gh-replay" accepts for the
// life of the process and answers each connection on a thread of its own: a GET of exactly that
// path gets the recorded reply, anything else a 404.
common::Result<std::string> start_replay_server(const RecordedResponse& response);

}  // namespace dorv::gh_broker::client
