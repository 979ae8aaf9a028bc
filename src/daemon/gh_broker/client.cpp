#include "daemon/gh_broker/client.hpp"

#include <unistd.h>

#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "common/ascii.hpp"
#include "common/thread_name.hpp"
#include "daemon/daemon/client/net.hpp"
#include "daemon/dashboard_auth/capability_token.hpp"

namespace dorv::gh_broker::client {

namespace asio = boost::asio;
namespace net = daemon::client;

namespace {
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";

bool dropped_header(std::string_view name, std::string_view value) {
  for (std::string_view h :
       {"connection", "keep-alive", "content-length", "content-encoding", "transfer-encoding"})
    if (common::ascii::iequals(name, h)) return true;
  auto breaks = [](std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
  };
  return breaks(name) || breaks(value);
}

// The request target of the head read so far, once its first line is complete.
std::optional<std::string> request_target(const std::string& head) {
  auto eol = head.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  std::string_view line(head.data(), eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.substr(0, sp1) != "GET")
    return std::string();
  return std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
}

void serve(asio::ip::tcp::acceptor& acceptor, const std::string& path, const std::string& reply) {
  // One reply is handed out; strangers and wrong paths are turned away until it is.
  for (int attempts = 0; attempts < 64; ++attempts) {
    boost::system::error_code ec;
    asio::ip::tcp::socket sock(net::blocking_io());
    acceptor.accept(sock, ec);
    if (ec) return;
    auto local = sock.local_endpoint(ec);
    auto peer = sock.remote_endpoint(ec);
    if (ec || net::tcp_peer_uid(local, peer) != static_cast<std::uint32_t>(::geteuid())) continue;
    (void)net::set_read_timeout(sock, net::Millis(5000));
    (void)net::set_write_timeout(sock, net::Millis(5000));
    std::string head;
    std::optional<std::string> target;
    char buf[2048];
    while (!(target = request_target(head)) && head.size() < 16384) {
      auto n = ::read(sock.native_handle(), buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const bool hit = target && *target == path;
    (void)net::write_all(sock, hit ? std::string_view(reply) : kNotFound);
    if (hit) return;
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
  std::string reply = render_replay_response(response);
  try {
    // Detached: the thread owns its listener and ends after the one reply (or when the real gh
    // never comes and the shim's process exits).
    std::thread([acceptor, path, reply = std::move(reply)] {
      common::set_thread_name("dorv-gh-replay");
      serve(*acceptor, path, reply);
    }).detach();
  } catch (const std::system_error& e) {
    return common::fail(e.what());
  }
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace dorv::gh_broker::client
