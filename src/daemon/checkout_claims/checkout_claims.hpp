#pragma once
// Which sessions are present in which Git checkout, and which of them holds its claim. A
// session's presence lives as long as the connection that announced it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include "core/claim_record.hpp"
#include "runner/checkout_presence/client.hpp"
#include "strict_json/reader.hpp"

namespace dorv::daemon::checkout_claims {

using claim_record::CheckoutOccupant;

using checkout_presence::CheckoutKey;

namespace req = claim_record::req;
using claim_record::CheckoutRequest;
using claim_record::parse_checkout_request;

// Two paths compared component by component: "/" and "\" alike, repeated and trailing
// separators and "." components ignored, a drive letter without case.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool same_checkout(const CheckoutKey& a, const CheckoutKey& b);

struct CheckoutClaims {
  std::mutex mu;
  std::map<std::uint64_t, std::pair<CheckoutKey, CheckoutOccupant>> presences;
  std::chrono::steady_clock::time_point grace_deadline;
};

// Whether the peer of a connection may act for a session id ("dorv-<pid>-<start>"): only the
// session's own process and the processes it started may announce, claim or release as it, so
// one agent cannot take or drop another session's checkout by naming its id. A forced release
// (the `claim` command's confirmed release) is the one request that may name another session.
using SpeaksFor = std::function<bool(std::string_view session_id)>;

// One process by id and creation second (0 when unknown).
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_secs = 0;
};
// True when a process of `lineage` (the peer's processes and all their ancestors) is the one
// `session_id` names; a 0 start second on either side matches any.
bool lineage_speaks_for(const std::vector<ProcessIdentity>& lineage, std::string_view session_id);
// The check for the peer of the connected socket `fd`, worked out on first use.
SpeaksFor peer_speaks_for(int fd);

struct CheckoutAnswer {
  std::string line;             // compact JSON and a line feed
  bool holds_presence = false;  // an accepted `present`: the caller keeps the connection
};

// Decides one request. An accepted `present` is stored under `connection`; the caller keeps
// reading the connection and then calls end_presence.
CheckoutAnswer handle_checkout_request(CheckoutClaims& claims, const CheckoutRequest& request,
                                       std::uint64_t connection, const SpeaksFor& speaks_for);
void end_presence(CheckoutClaims& claims, std::uint64_t connection);

// The daemon's reply to `who_all`: every present session with its checkout, as the reply lists
// them; any other reply (or a malformed one) is an error.
using CheckoutPresence = std::pair<CheckoutKey, CheckoutOccupant>;
common::Result<std::vector<CheckoutPresence>, strict_json::Error> parse_who_all_reply(
    std::string_view line);

// The client side: one request line to the daemon of the state directory, one reply line.
common::Result<std::string> send_checkout_request(const std::filesystem::path& state,
                                                  std::string_view request_json);

}  // namespace dorv::daemon::checkout_claims
