#pragma once
// Finding the service: its host resolved with a time limit (falling back to the remembered peer
// and the last good addresses when resolution is slow or failing), up to four candidates with
// both address families interleaved, and TCP (and TLS) connections raced to them 250 ms apart.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "remote/remote_connect/peer_record.hpp"
#include "remote/remote_connect/tls_api.hpp"
#include "remote/remote_connect/url.hpp"
#include "vantor_api/http.hpp"

namespace dorv::remote_connect::transport {

// The pinned peer of a session, shared by all its attempts.
class PeerSlot {
 public:
  std::optional<SocketAddress> get() const {
    std::lock_guard lk(mu_);
    return peer_;
  }
  void set(std::optional<SocketAddress> peer) {
    std::lock_guard lk(mu_);
    peer_ = peer;
  }

 private:
  mutable std::mutex mu_;
  std::optional<SocketAddress> peer_;
};

struct LookupResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<common::Result<std::vector<SocketAddress>, std::error_code>> result;
  bool done = false;
};

// The resolution of the service host: at most one lookup in flight, and the last good list.
struct ResolverState {
  std::mutex mu;
  std::shared_ptr<LookupResult> in_flight;
  std::vector<SocketAddress> cached;
};

using Resolved = common::Result<std::vector<SocketAddress>, std::error_code>;

// Waits at most `wait` for the lookup (which keeps running for the next call when it is slow);
// an empty or failed answer gives way to the pinned peer and the cached list.
Resolved resolve_with_deadline(ResolverState& state, const std::string& host, std::uint16_t port,
                               std::chrono::milliseconds wait,
                               const std::optional<SocketAddress>& pinned);
// At most four, families alternating from the first address's, duplicates dropped; a pinned peer
// not among them is added (replacing the fourth); none is "cannot resolve remote host".
common::Result<std::vector<SocketAddress>> order_candidates(
    const Resolved& resolved, const std::optional<SocketAddress>& pinned);

// The connected sockets of a race, in the order they answered. With a TLS server name each racer
// also completes its own TLS handshake before the connect deadline, so a candidate that accepts
// TCP but stalls in TLS never holds up the others.
class Race {
 public:
  struct Winner {
    SocketAddress address;
    int fd = -1;
    std::optional<tls::Session> tls;  // set when the race runs TLS
  };
  Race(const std::vector<SocketAddress>& candidates, std::chrono::steady_clock::time_point deadline,
       std::optional<std::string> tls_host = std::nullopt);
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;
  // Sets the stop flag; sockets that win afterwards are closed by their racers.
  ~Race();
  // The next connected socket; none when every racer has ended or `wait` passed (`timed_out`).
  std::optional<Winner> next(std::chrono::milliseconds wait, bool& timed_out);
  // The text of the last racer whose TLS handshake failed (empty when none did), for the
  // caller's message.
  std::string last_failure() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Winner> won;
    std::string last_failure;
    unsigned running = 0;
    bool receiver = true;
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<Shared> shared_;
};

// The HTTPS client of the service's own requests (session creation, the status query): the
// service host is resolved through the session's resolver and its candidate order (the pinned
// peer given at creation), other hosts by the system; TLS 1.2 and 1.3 with the built-in roots and
// the system's, 15 s per request, no redirects followed.
class ServiceClient {
 public:
  // One request to `path` (with its query) below the origin.
  common::Result<vantor_api::http::TransportResponse> send(vantor_api::http::HttpMethod method,
                                                           const std::string& path,
                                                           vantor_api::http::Headers headers = {},
                                                           std::string body = {}) const;

 private:
  friend common::Result<ServiceClient> service_client(const Url& origin,
                                                      std::shared_ptr<ResolverState> resolver,
                                                      std::optional<SocketAddress> pinned);
  Url origin_;
  std::string host_;  // without the brackets of an IPv6 literal
  std::uint16_t port_ = 0;
  std::shared_ptr<ResolverState> resolver_;
  std::optional<SocketAddress> pinned_;
};
// "missing remote host" or "missing remote port" when the origin lacks one.
common::Result<ServiceClient> service_client(const Url& origin,
                                             std::shared_ptr<ResolverState> resolver,
                                             std::optional<SocketAddress> pinned);

// Receive and send time-outs of a blocking socket; zero clears them.
void set_io_timeouts(int fd, std::chrono::milliseconds t);
// A TCP connection to `address` before the deadline, blocking again once connected; -1 with the
// error text otherwise.
int connect_address(const SocketAddress& address, std::chrono::steady_clock::time_point deadline,
                    std::string& error);

}  // namespace dorv::remote_connect::transport
