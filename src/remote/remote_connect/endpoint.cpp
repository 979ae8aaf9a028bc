#include "remote/remote_connect/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/thread_name.hpp"
#include "common/version.hpp"
#include "gateway/serve_transport.hpp"

namespace dorv::remote_connect::transport {

namespace {

using Clock = std::chrono::steady_clock;

Resolved system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || !res) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  std::vector<SocketAddress> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SocketAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(a.ip.data(), &in->sin_addr, 4);
      a.port = ntohs(in->sin_port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.v6 = true;
      std::memcpy(a.ip.data(), &in->sin6_addr, 16);
      a.port = ntohs(in->sin6_port);
      a.scope = in->sin6_scope_id;
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Resolved resolve_with_deadline(ResolverState& state, const std::string& host, std::uint16_t port,
                               std::chrono::milliseconds wait,
                               const std::optional<SocketAddress>& pinned) {
  std::lock_guard lk(state.mu);
  Resolved result = std::unexpected(std::make_error_code(std::errc::timed_out));
  if (!state.in_flight) {
    auto slot = std::make_shared<LookupResult>();
    try {
      std::thread([slot, host, port] {
        common::set_thread_name("dorv-relay-dns");
        auto r = system_resolve(host, port);
        std::lock_guard l(slot->mu);
        slot->result = std::move(r);
        slot->done = true;
        slot->cv.notify_all();
      }).detach();
      state.in_flight = slot;
    } catch (const std::system_error& e) {
      result = std::unexpected(e.code());
    }
  }
  if (state.in_flight) {
    std::unique_lock l(state.in_flight->mu);
    if (state.in_flight->cv.wait_for(l, wait, [&] { return state.in_flight->done; })) {
      if (state.in_flight->result) {
        result = std::move(*state.in_flight->result);
      } else {
        result = std::unexpected(std::make_error_code(std::errc::broken_pipe));
      }
      l.unlock();
      state.in_flight.reset();
      if (result && !result->empty()) state.cached = *result;
    }
  }
  if (result && !result->empty()) return result;
  std::vector<SocketAddress> fallback;
  if (pinned) fallback.push_back(*pinned);
  fallback.insert(fallback.end(), state.cached.begin(), state.cached.end());
  if (!fallback.empty()) return fallback;
  return result;
}

common::Result<std::vector<SocketAddress>> order_candidates(
    const Resolved& resolved, const std::optional<SocketAddress>& pinned) {
  std::vector<SocketAddress> first, second, out;
  if (resolved && !resolved->empty()) {
    const bool family = resolved->front().v6;
    for (const auto& a : *resolved) (a.v6 == family ? first : second).push_back(a);
  }
  auto add = [&](const SocketAddress& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  std::size_t i = 0, j = 0;
  while (out.size() < 4 && (i < first.size() || j < second.size())) {
    if (i < first.size()) add(first[i++]);
    if (out.size() < 4 && j < second.size()) add(second[j++]);
  }
  if (pinned && std::find(out.begin(), out.end(), *pinned) == out.end()) {
    if (out.size() == 4)
      out[3] = *pinned;
    else
      out.push_back(*pinned);
  }
  if (out.empty()) return common::fail(std::string("cannot resolve remote host"));
  return out;
}

void set_io_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connect_address(const SocketAddress& a, Clock::time_point deadline, std::string& error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.v6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
    in->sin6_family = AF_INET6;
    std::memcpy(&in->sin6_addr, a.ip.data(), 16);
    in->sin6_port = htons(a.port);
    in->sin6_scope_id = a.scope;
    len = sizeof *in;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, a.ip.data(), 4);
    in->sin_port = htons(a.port);
    len = sizeof *in;
  }
  int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno == EINPROGRESS) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1 &&
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0)
      rc = 0;
    else
      error = err ? std::strerror(err) : "connection timed out";
  } else if (rc != 0) {
    error = std::strerror(errno);
  }
  if (rc != 0) {
    ::close(s);
    return -1;
  }
  const int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

Race::Race(const std::vector<SocketAddress>& candidates, Clock::time_point deadline,
           std::optional<std::string> tls_host)
    : shared_(std::make_shared<Shared>()) {
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    {
      std::lock_guard lk(shared_->mu);
      ++shared_->running;
    }
    auto body = [shared = shared_, index, address = candidates[index], deadline, tls_host] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250) * index);
      int fd = -1;
      std::string error, tls_error;
      std::optional<tls::Session> tls;
      if (!shared->stop.load() && Clock::now() < deadline) {
        fd = connect_address(address, deadline, error);
        if (fd >= 0 && tls_host) {
          // The handshake and its records are bounded by the connect deadline too.
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
          auto t = [&]() -> common::Result<tls::Session> {
            if (left.count() <= 0) return common::fail(std::string("connection timed out"));
            set_io_timeouts(fd, left);
            return tls::Session::connect(fd, *tls_host);
          }();
          if (t) {
            tls.emplace(std::move(*t));
          } else {
            tls_error = t.error().message();
            ::close(fd);
            fd = -1;
          }
        }
      }
      std::lock_guard lk(shared->mu);
      --shared->running;
      if (fd >= 0) {
        if (shared->receiver) {
          shared->won.push_back(Winner{address, fd, std::move(tls)});
        } else {
          tls.reset();
          ::close(fd);
        }
      } else if (!tls_error.empty()) {
        // A refused or silent TCP candidate says nothing the caller's own message does not.
        shared->last_failure = std::move(tls_error);
      }
      shared->cv.notify_all();
    };
    try {
      std::thread(body).detach();
    } catch (const std::system_error&) {
      std::lock_guard lk(shared_->mu);
      --shared_->running;
    }
  }
}

Race::~Race() {
  shared_->stop.store(true);
  std::lock_guard lk(shared_->mu);
  shared_->receiver = false;
  for (auto& w : shared_->won) {
    w.tls.reset();
    ::close(w.fd);
  }
  shared_->won.clear();
}

std::string Race::last_failure() const {
  std::lock_guard lk(shared_->mu);
  return shared_->last_failure;
}

std::optional<Race::Winner> Race::next(std::chrono::milliseconds wait, bool& timed_out) {
  std::unique_lock lk(shared_->mu);
  timed_out = !shared_->cv.wait_for(lk, wait,
                                    [&] { return !shared_->won.empty() || shared_->running == 0; });
  if (shared_->won.empty()) return std::nullopt;
  timed_out = false;
  std::optional<Winner> w(std::move(shared_->won.front()));
  shared_->won.pop_front();
  return w;
}

namespace {

// The trust anchors of the service's HTTPS requests as one PEM bundle: the built-in roots, the
// system's bundle, and a root only a test can add. Bundles are kept for the process's life, since
// a transfer reads them by reference.
std::string_view service_roots_pem() {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<const std::string>> bundles;
  const auto test_root = tls::test_root_file();
  std::lock_guard lk(mu);
  auto& bundle = bundles[test_root.value_or("")];
  if (!bundle) {
    std::string pem(serve_transport::webpki_root_store());
    const std::string system =
        common::env::get("SSL_CERT_FILE").value_or("/etc/ssl/certs/ca-certificates.crt");
    // A system store that cannot be read leaves the built-in roots alone.
    for (const auto& file : {std::optional<std::string>(system), test_root})
      if (file)
        if (auto text = common::read_file(*file, 16 * common::kMiB)) pem += "\n" + *text;
    bundle = std::make_unique<const std::string>(std::move(pem));
  }
  return *bundle;
}

// The address of a candidate as curl's resolve entries spell it.
std::string address_text(const SocketAddress& a) {
  std::string text = a.text();
  return text.substr(0, text.rfind(':'));
}

}  // namespace

common::Result<ServiceClient> service_client(const Url& origin,
                                             std::shared_ptr<ResolverState> resolver,
                                             std::optional<SocketAddress> pinned) {
  if (origin.host.empty()) return common::fail(std::string("missing remote host"));
  auto port = origin.port_or_default();
  if (!port) return common::fail(std::string("missing remote port"));
  ServiceClient c;
  c.origin_ = origin;
  c.host_ = origin.host;
  if (c.host_.size() > 1 && c.host_.front() == '[' && c.host_.back() == ']')
    c.host_ = c.host_.substr(1, c.host_.size() - 2);
  c.port_ = *port;
  c.resolver_ = resolver ? std::move(resolver) : std::make_shared<ResolverState>();
  c.pinned_ = pinned;
  return c;
}

common::Result<vantor_api::http::TransportResponse> ServiceClient::send(
    vantor_api::http::HttpMethod method, const std::string& path, vantor_api::http::Headers headers,
    std::string body) const {
  namespace vh = vantor_api::http;
  const auto wait = pinned_ ? std::chrono::milliseconds(500) : std::chrono::seconds(5);
  auto candidates =
      order_candidates(resolve_with_deadline(*resolver_, host_, port_, wait, pinned_), pinned_);
  if (!candidates) return std::unexpected(candidates.error());
  vh::HttpTransportConfig config;
  config.connect_timeout = config.total_timeout = config.read_timeout = std::chrono::seconds(15);
  config.max_redirects = 0;
  config.root_pem = service_roots_pem();
  std::string entry = origin_.host + ":" + std::to_string(port_) + ":";
  for (std::size_t i = 0; i < candidates->size(); ++i)
    entry += (i ? "," : "") + address_text((*candidates)[i]);
  config.resolved.push_back(std::move(entry));
  auto client = vh::TransportClient::create(vantor_api::async_engine::shared_engine(), config);
  if (!client) return common::fail(client.error().message());
  if (!vh::has_header(headers, "user-agent"))
    headers.emplace_back("User-Agent", "dorv/" + std::string(common::kVersion));
  vh::TransportRequest request;
  request.url = origin_.text() + path;
  request.headers = std::move(headers);
  request.method = method;
  request.body = std::move(body);
  auto sent = client->send(std::move(request));
  if (!sent) return common::fail(sent.error().message());
  return std::move(*sent);
}

}  // namespace dorv::remote_connect::transport
