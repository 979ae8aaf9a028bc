/*
 * Answers HTTP requests on a loopback port with replies computed by a handler, and records each
 * complete request. One thread accepts, and every connection gets a worker that parses requests,
 * stores them, calls the handler and replies until the peer closes. mu_ guards the open sockets
 * and the recorded requests, but the handler runs outside it, so handlers sharing state across
 * connections must do their own locking. Destruction wakes the threads by shutting sockets down,
 * then joins them.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the client tests: each instance is its own origin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii.hpp"

namespace vantor_test {

struct SeenRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Names match without regard to case and the first match wins. An absent header and an empty one
  // both give "", so use has() to tell them apart.
  std::string header(std::string_view name) const {
    for (auto& [n, v] : headers)
      if (common::ascii::iequals(n, name)) return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (auto& [n, v] : headers)
      if (common::ascii::iequals(n, name)) return true;
    return false;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, writes the raw answer itself (or nothing at all, to stall).
  std::function<void(int fd)> raw;
};

inline bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit LoopbackServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    // The port was zero at bind, so the kernel picked a free one; it is read back here for base().
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body, when the mutex and lists declared after this thread member already
    // exist.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // After this join no new connection can be added, so the lists below no longer grow.
    accept_thread_.join();
    {
      // Shutting the sockets down wakes workers blocked in recv. The lock must be released before
      // the joins below, because finish() takes it too.
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout makes the loop look at stop_ again even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Counts every accepted connection and is not lowered on close, so a test can tell whether a
      // client reused one.
      ++connections_;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    // Holds bytes received beyond the current request, so a body or a further request that arrived
    // in the same recv is not lost.
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c);
        buf.append(tmp, size_t(n));
      }
      SeenRequest r;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      r.method = first.substr(0, first.find(' '));
      r.target = first.substr(first.find(' ') + 1);
      // Cuts the protocol version: "GET /x HTTP/1.1" leaves "/x HTTP/1.1" and then "/x".
      r.target = r.target.substr(0, r.target.rfind(' '));
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string l = head.substr(pos, e - pos);
        size_t colon = l.find(':');
        std::string v = l.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(l.substr(0, colon), v);
        pos = e + 2;
      }
      // Without a Content-Length the body is taken as empty.
      size_t len = r.has("content-length") ? std::stoul(r.header("content-length")) : 0;
      while (buf.size() < len) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c);
        buf.append(tmp, size_t(n));
      }
      r.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lk(mu_);
        // Stored before the handler runs, so a request shows up in seen() even while its reply is
        // stalled.
        seen_.push_back(r);
      }
      Reply rep = handler_(r);
      if (rep.raw) {
        // A raw reply owns the connection: status, headers and body are ignored, and the socket is
        // closed afterwards.
        rep.raw(c);
        return finish(c);
      }
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
      for (auto& [n, v] : rep.headers) out += n + ": " + v + "\r\n";
      // Added after the handler's own headers, so a handler that also sets this one would send it
      // twice.
      out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n";
      // A HEAD reply states the body's length but must not carry the body.
      if (r.method != "HEAD") out += rep.body;
      if (!send_all(c, out)) return finish(c);
    }
  }
  void finish(int c) {
    std::lock_guard lk(mu_);
    // Removal and close share one lock. Otherwise the destructor could shut down a descriptor
    // number that was already closed and reused.
    std::erase(conns_, c);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vantor_test
