// Request bytes from a client of the HTTP server (the daemon's dashboard and API, the model
// gateway): heads, bodies of either framing, chunk extensions and trailers. One real server on
// loopback serves every input; each input is one connection. The first byte picks how much of
// the body the handler reads. Whatever the bytes, the server must answer or close, and must
// still serve the next connection (an escaped exception ends the process, which is a finding).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_server/server.hpp"
#include "fuzz_support.hpp"

namespace hs = dorv::http_server;
using dorv::fuzz::broken;

namespace {

hs::Server& server() {
  static std::unique_ptr<hs::Server> s = [] {
    hs::Limits l;
    l.same_user_only = false;  // no /proc scan per connection: the parser is what is fuzzed
    l.idle = std::chrono::milliseconds(500);
    l.head_deadline = std::chrono::milliseconds(500);
    l.write = std::chrono::milliseconds(500);
    auto made = hs::Server::bind_loopback(0, l, [](hs::Request req) {
      std::size_t cap = 0;
      if (auto mode = req.header("x-mode")) cap = mode->size() * 4096;
      if (req.target().find('b') != std::string_view::npos) cap += 64 * 1024;
      std::string answer;
      if (cap > 0) {
        auto body = req.read_body(cap);
        answer = body ? std::to_string(body->size()) : body.error().message();
      }
      if (req.target().find('c') != std::string_view::npos) {
        auto w = std::move(req).respond_chunked(200, {});
        w.write(answer);
        return;
      }
      std::move(req).respond({200, {}, answer});
    });
    if (!made) broken("the server did not bind");
    if (!(*made)->start("fuzz-http")) broken("the server did not start");
    return std::move(*made);
  }();
  return *s;
}

int connect_to(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // libFuzzer's timer signal can interrupt a connect on a loaded machine: a failed attempt is
  // tried again for a while before the server counts as gone.
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    if (fd >= 0) ::close(fd);
    if (attempt == 40) return -1;
    ::usleep(50000);
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends the bytes, ends the writing side, and reads until the server closes.
std::string exchange(std::uint16_t port, std::string_view bytes) {
  int fd = connect_to(port);
  if (fd < 0) broken("the server stopped taking connections");
  std::string got;
  char buf[16384];
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed on what it had seen: fine
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // Read what comes meanwhile, so a large reply never blocks both sides.
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
  }
  ::shutdown(fd, SHUT_WR);
  while (true) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& s = server();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string got = exchange(s.port(), bytes);
  // An answer is an HTTP/1.x reply (a 1.0 request gets a 1.0 one), or the connection closed.
  if (!got.empty() && !got.starts_with("HTTP/1.1 ") && !got.starts_with("HTTP/1.0 "))
    broken("a reply that is not HTTP");
  // The server is still there for the next client (a loaded machine may miss a time-out once).
  for (int attempt = 0;; ++attempt) {
    std::string next = exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    if (next.starts_with("HTTP/1.1 200")) break;
    if (attempt == 2) broken("the server no longer answers");
  }
  return 0;
}
