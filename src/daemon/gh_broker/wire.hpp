#pragma once
// The JSON documents of the broker routes: the read request and reply (with its staleness note),
// the watch request and reply, the invalidation request, and the two keys of daemon.json a broker
// client reads. Writers are compact with keys in order; readers ignore unknown keys, refuse a
// repeated key, and take the positional array form too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::gh_broker::wire {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ReadRequest {
  std::string gh;
  std::string endpoint;
  std::optional<std::string> hostname;
  Pairs env;
  std::optional<std::string> session_id;
  bool fresh = false;
  bool interactive = false;
};

struct StaleNote {
  std::uint64_t age_ms = 0, remaining = 0, limit = 0, reset_s = 0;
};

struct ReadReply {
  std::uint16_t status = 200;
  Pairs headers;
  std::string body_b64;
  std::string outcome = "ok";
  std::optional<StaleNote> stale;
};

struct WatchRequest {
  std::string gh;
  std::optional<std::string> hostname;
  Pairs env;
  std::optional<std::string> session_id;
  std::vector<std::string> endpoints;
  std::vector<std::optional<std::string>> seen;
  std::uint64_t wait_ms = 0;
};

struct WatchReply {
  std::vector<std::optional<std::string>> digests;
  std::vector<std::uint64_t> changed;
  std::optional<std::uint64_t> deferred_until_s;
};

struct InvalidateRequest {
  std::optional<std::vector<std::string>> tags;
};

struct DaemonListener {
  std::optional<std::uint16_t> dashboard_port;
  std::optional<std::string> dashboard_token;
};

// Errors carry the JSON reader's own message (it names the field).
common::Result<ReadRequest> read_read_request(std::string_view json);
common::Result<ReadReply> read_read_reply(std::string_view json);
common::Result<WatchRequest> read_watch_request(std::string_view json);
common::Result<WatchReply> read_watch_reply(std::string_view json);
common::Result<InvalidateRequest> read_invalidate_request(std::string_view json);
common::Result<DaemonListener> read_daemon_listener(std::string_view json);

std::string write_read_request(const ReadRequest& r);
std::string write_read_reply(const ReadReply& r);  // no `stale` key without a note
std::string write_watch_request(const WatchRequest& r);
std::string write_watch_reply(const WatchReply& r);

}  // namespace dorv::gh_broker::wire
