#pragma once
// A raw loopback HTTP/1.1 client for tests: writes exactly the bytes given and parses the reply
// with Beast, keeping header order, so tests see what a real client would.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/ascii.hpp"

namespace dorv::test {

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;  // a whole reply was read
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (common::ascii::iequals(k, name)) return v;
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers)
      if (k == name) ++n;
    return n;
  }
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port) : sock_(io_) {
    boost::system::error_code ec;
    sock_.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    connected_ = !ec;
    if (connected_) {
      timeval tv{10, 0};
      ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int one = 1;
      ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Reads one reply; `head_only` for a reply to HEAD.
  HttpReply read(bool head_only = false) {
    namespace http = boost::beast::http;
    HttpReply out;
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    p.skip(head_only);
    boost::system::error_code ec;
    http::read(sock_, buf_, p, ec);
    if (ec) return out;
    auto& m = p.get();
    out.ok = true;
    out.status = static_cast<int>(m.result_int());
    out.reason = std::string(m.reason());
    for (const auto& f : m)
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = m.body();
    return out;
  }

  // Reads raw bytes until `stop` appears or the peer closes.
  std::string read_until(std::string_view stop) {
    std::string got(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    char tmp[4096];
    while (got.find(stop) == std::string::npos) {
      ssize_t n = ::recv(sock_.native_handle(), tmp, sizeof tmp, 0);
      if (n <= 0) break;
      got.append(tmp, static_cast<std::size_t>(n));
    }
    return got;
  }

  // True when bytes (or the end) are there to read within `ms`.
  bool readable(int ms) {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // True when the peer closed (reads end) within the time-out.
  bool closed_by_peer() {
    char c;
    return ::recv(sock_.native_handle(), &c, 1, 0) == 0;
  }

  HttpReply request(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string_view body = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    if (!send(req)) return {};
    return read(method == "HEAD");
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  bool connected_ = false;
};

}  // namespace dorv::test
