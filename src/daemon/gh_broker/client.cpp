#include "daemon/gh_broker/client.hpp"

#include <unistd.h>

#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "common/ascii.hpp"
#include "common/thread_name.hpp"
#include "daemon/client/net.hpp"
#include "daemon/dashboard_auth/capability_token.hpp"

namespace dorv::gh_broker::client {

namespace asio = boost::asio;
namespace net = daemon::client;

namespace {
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool dropped_header(std::string_view name, std::string_view value) {
  for (std::string_view h :
       {"connection", "keep-alive", "content-length", "content-encoding", "transfer-encoding"})
    if (common::ascii::iequals(name, h)) return true;
  auto breaks = [](std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
  };
  return breaks(name) || breaks(value);
}

// One connection: the request head, then the recorded reply for a GET of the secret path and a
// 404 for anything else.
void serve_replay(asio::ip::tcp::socket sock, const std::string& path, const std::string& reply) {
  // Only this user's processes get the reply; the secret path stays on top of that.
  if (net::peer_uid(sock.native_handle()) != static_cast<std::uint32_t>(::geteuid())) return;
  (void)net::set_read_timeout(sock, net::Millis(10000));
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() <= 65535) {
    auto n = ::read(sock.native_handle(), buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view line(head);
  line = line.substr(0, line.find('\n'));
  auto word = [&line]() {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
      line.remove_prefix(1);
    auto end = line.find_first_of(" \t\r");
    auto w = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return w;
  };
  const auto method = word();
  const auto target = word();
  (void)net::write_all(sock,
                       method == "GET" && target == path ? std::string_view(reply) : kNotFound);
}

void accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::string path,
                 std::shared_ptr<const std::string> reply) {
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket sock(net::blocking_io());
    acceptor->accept(sock, ec);
    if (ec) {
      if (!acceptor->is_open()) return;
      continue;
    }
    try {
      // Detached: each connection thread owns its socket and ends with it.
      std::thread([sock = std::move(sock), path, reply]() mutable {
        common::set_thread_name("dorv-gh-replay-conn");
        serve_replay(std::move(sock), path, *reply);
      }).detach();
    } catch (const std::system_error&) {
      // The connection is dropped; the loop goes on.
    }
  }
}
}  // namespace

std::string render_replay_response(const RecordedResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\n";
  for (const auto& [name, value] : r.headers)
    if (!dropped_header(name, value)) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

common::Result<std::string> start_replay_server(const RecordedResponse& response) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(net::blocking_io());
  boost::system::error_code ec;
  acceptor->open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor->bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail(ec.message());
  const auto port = acceptor->local_endpoint(ec).port();
  if (ec) return common::fail(ec.message());
  auto token = daemon::dashboard_auth::new_capability_token();
  if (!token) return common::fail(token.error().message());
  const std::string path = "/dorv-gh-replay/" + *token;
  auto reply = std::make_shared<const std::string>(render_replay_response(response));
  try {
    // Detached: the replay address serves for as long as the shim process lives.
    std::thread([acceptor, path, reply] {
      common::set_thread_name("dorv-gh-replay");
      accept_loop(acceptor, path, reply);
    }).detach();
  } catch (const std::system_error& e) {
    return common::fail(e.what());
  }
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace dorv::gh_broker::client
