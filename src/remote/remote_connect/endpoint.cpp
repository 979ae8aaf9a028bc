#include "remote/remote_connect/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/thread_name.hpp"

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

Race::Race(const std::vector<SocketAddress>& candidates, Clock::time_point deadline)
    : shared_(std::make_shared<Shared>()) {
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    {
      std::lock_guard lk(shared_->mu);
      ++shared_->running;
    }
    auto body = [shared = shared_, index, address = candidates[index], deadline] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250) * index);
      int fd = -1;
      if (!shared->stop.load() && Clock::now() < deadline) {
        std::string error;
        fd = connect_address(address, deadline, error);
      }
      std::lock_guard lk(shared->mu);
      --shared->running;
      if (fd >= 0) {
        if (shared->receiver)
          shared->won.push_back(Winner{address, fd});
        else
          ::close(fd);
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
  for (auto& w : shared_->won) ::close(w.fd);
  shared_->won.clear();
}

std::optional<Race::Winner> Race::next(std::chrono::milliseconds wait, bool& timed_out) {
  std::unique_lock lk(shared_->mu);
  timed_out = !shared_->cv.wait_for(lk, wait,
                                    [&] { return !shared_->won.empty() || shared_->running == 0; });
  if (shared_->won.empty()) return std::nullopt;
  timed_out = false;
  auto w = shared_->won.front();
  shared_->won.pop_front();
  return w;
}

}  // namespace dorv::remote_connect::transport
