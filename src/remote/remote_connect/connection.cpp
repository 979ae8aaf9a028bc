#include "remote/remote_connect/connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/utf8.hpp"
#include "entry/multicall/remote_assist.hpp"
#include "remote/remote_connect/crypto_api.hpp"
#include "remote/remote_connect/endpoint.hpp"
#include "remote/remote_connect/peer_record.hpp"

namespace dorv::remote_connect::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::uint8_t kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

const std::string& service() {
  static const std::string s(multicall::kRemoteServiceHost);
  return s;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string accept_key(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto& loaded = crypto::load();
  if (!loaded) return {};
  unsigned char md[20];
  unsigned int len = 0;
  if ((*loaded)->digest(in.data(), in.size(), md, &len, (*loaded)->sha1(), nullptr) != 1) return {};
  return common::base64::encode(std::string_view(reinterpret_cast<char*>(md), len));
}

// One whole frame at the front of `in`: its bytes are removed and the frame returned.
struct Frame {
  bool fin = true;
  std::uint8_t opcode = 0;
  std::string payload;
};
common::Result<std::optional<Frame>> take_frame(std::string& in) {
  if (in.size() < 2) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(in[0]);
  const auto b1 = static_cast<std::uint8_t>(in[1]);
  if (b0 & 0x70) return common::fail(std::string("WebSocket protocol error: reserved bits"));
  if (b1 & 0x80) return common::fail(std::string("WebSocket protocol error: masked server frame"));
  std::uint64_t len = b1 & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    if (in.size() < 4) return std::nullopt;
    len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[2])) << 8) |
          static_cast<std::uint8_t>(in[3]);
    head = 4;
  } else if (len == 127) {
    if (in.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[2 + i]);
    head = 10;
  }
  if (len > kMaxMessage) return common::fail(std::string("WebSocket frame too large"));
  if (in.size() < head + len) return std::nullopt;
  Frame f;
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0F;
  f.payload = in.substr(head, len);
  in.erase(0, head + len);
  return f;
}

enum class Io { ok, would_block, closed, failed };

// One read or write on the connection's socket, through TLS when it has it.
Io io_read(RemoteConnection& c, char* buf, std::size_t size, std::size_t& n, bool wait,
           std::string& error) {
  if (c.tls) {
    switch (c.tls->read(buf, size, n)) {
      case tls::Session::Io::ok:
        return Io::ok;
      case tls::Session::Io::would_block:
        return Io::would_block;
      case tls::Session::Io::closed:
        return Io::closed;
      case tls::Session::Io::failed:
        error = "remote TLS read failed";
        return Io::failed;
    }
  }
  for (;;) {
    ssize_t r = ::recv(c.fd(), buf, size, wait ? 0 : MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::would_block;
    if (r < 0) {
      error = std::strerror(errno);
      return Io::failed;
    }
    if (r == 0) return Io::closed;
    n = static_cast<std::size_t>(r);
    return Io::ok;
  }
}

Io io_write(RemoteConnection& c, const char* buf, std::size_t size, std::size_t& n,
            std::string& error) {
  if (c.tls) {
    switch (c.tls->write(buf, size, n)) {
      case tls::Session::Io::ok:
        return Io::ok;
      case tls::Session::Io::would_block:
        return Io::would_block;
      case tls::Session::Io::closed:
        error = "Connection reset while sending";
        return Io::failed;
      case tls::Session::Io::failed:
        error = "remote TLS write failed";
        return Io::failed;
    }
  }
  for (;;) {
    ssize_t r = ::send(c.fd(), buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::would_block;
    if (r < 0) {
      error = std::strerror(errno);
      return Io::failed;
    }
    if (r == 0) {
      error = "Connection reset while sending";
      return Io::failed;
    }
    n = static_cast<std::size_t>(r);
    return Io::ok;
  }
}

common::Result<void> write_out(RemoteConnection& c) {
  while (!c.outbound.empty()) {
    std::size_t n = 0;
    std::string error;
    switch (io_write(c, c.outbound.data(), c.outbound.size(), n, error)) {
      case Io::ok:
        c.outbound.erase(0, n);
        break;
      case Io::would_block:
        c.needs_flush = true;
        return {};
      default:
        return common::fail(error);
    }
  }
  c.needs_flush = false;
  return {};
}

common::Result<void> queue_frame(RemoteConnection& c, std::uint8_t opcode,
                                 std::string_view payload) {
  std::string frame = encode_frame(opcode, payload);
  if (c.outbound.size() + frame.size() > kMaxQueuedOutput)
    return common::fail(std::string("remote output queue is full"));
  c.outbound += frame;
  return write_out(c);
}

// Reads one message with the socket's blocking time-outs (the greeting).
common::Result<Message> read_blocking(RemoteConnection& c);

std::optional<Message> to_message(RemoteConnection& c, Frame f, std::string& error);

// Ends an encrypted connection whose frame failed: keys wiped, close 4400 "e2e".
Message close_for_e2e_failure(RemoteConnection& c) {
  c.closed = true;
  if (c.e2e) c.e2e->wipe();
  c.e2e.reset();
  std::string payload = "\x11\x30";
  payload[0] = static_cast<char>(4400 >> 8);
  payload[1] = static_cast<char>(4400 & 0xFF);
  payload += "e2e";
  c.outbound += encode_frame(kClose, payload);
  c.close_sent = true;
  if (write_out(c) && c.outbound.empty()) {
    if (c.tls) c.tls->shutdown();
    ::shutdown(c.fd(), SHUT_RDWR);
  }
  return Message{Message::Kind::close, "e2e", 4400};
}

}  // namespace

RemoteConnection::~RemoteConnection() {
  if (e2e) e2e->wipe();
  if (fd_ >= 0) ::close(fd_);
}

std::string encode_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  const std::string mask = random_bytes(4);
  f += mask;
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

namespace {

std::optional<Message> to_message(RemoteConnection& c, Frame f, std::string& error) {
  switch (f.opcode) {
    case kPing:
    case kPong:
    case kClose: {
      if (!f.fin || f.payload.size() > 125) {
        error = "WebSocket protocol error: bad control frame";
        return std::nullopt;
      }
      Message m;
      m.kind = f.opcode == kPing   ? Message::Kind::ping
               : f.opcode == kPong ? Message::Kind::pong
                                   : Message::Kind::close;
      if (f.opcode == kClose && f.payload.size() >= 2) {
        m.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(f.payload[1]));
        m.data = f.payload.substr(2);
      } else if (f.opcode != kClose) {
        m.data = std::move(f.payload);
      }
      if (f.opcode == kClose) {
        // Answer the closing handshake once; nothing is read after it.
        if (!c.close_sent) {
          c.outbound += encode_frame(kClose, f.payload.substr(0, 2));
          c.close_sent = true;
          (void)write_out(c);
        }
        c.closed = true;
      }
      return m;
    }
    case kText:
    case kBinary:
    case 0: {
      if (f.opcode == 0 && !c.partial_kind) {
        error = "WebSocket protocol error: stray continuation";
        return std::nullopt;
      }
      if (f.opcode != 0) {
        if (c.partial_kind) {
          error = "WebSocket protocol error: unfinished message";
          return std::nullopt;
        }
        c.partial_kind = f.opcode == kText ? Message::Kind::text : Message::Kind::binary;
        c.partial.clear();
      }
      if (c.partial.size() + f.payload.size() > kMaxMessage) {
        error = "WebSocket message too large";
        return std::nullopt;
      }
      c.partial += f.payload;
      if (!f.fin) return std::nullopt;
      Message m{*c.partial_kind, std::move(c.partial), std::nullopt};
      c.partial_kind.reset();
      c.partial.clear();
      return m;
    }
    default:
      error = "WebSocket protocol error: unknown opcode";
      return std::nullopt;
  }
}

// Whole messages from what has arrived; for an encrypted connection binary frames are opened.
common::Result<std::optional<Message>> next_buffered(RemoteConnection& c) {
  for (;;) {
    auto f = take_frame(c.inbound);
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::nullopt;
    std::string error;
    auto m = to_message(c, std::move(**f), error);
    if (!error.empty()) return common::fail(error);
    if (!m) continue;
    if (!c.e2e || m->kind == Message::Kind::ping || m->kind == Message::Kind::pong ||
        m->kind == Message::Kind::close)
      return m;
    if (m->kind != Message::Kind::binary) return close_for_e2e_failure(c);
    auto opened = e2e::open_frame(*c.e2e, m->data);
    if (!opened || (opened->kind == 0 && !common::utf8::valid(opened->bytes)))
      return close_for_e2e_failure(c);
    return Message{opened->kind == 0 ? Message::Kind::text : Message::Kind::binary,
                   std::move(opened->bytes), std::nullopt};
  }
}

common::Result<Message> read_blocking(RemoteConnection& c) {
  for (;;) {
    auto m = next_buffered(c);
    if (!m) return std::unexpected(m.error());
    if (*m) return std::move(**m);
    char buf[16384];
    std::size_t n = 0;
    std::string error;
    switch (io_read(c, buf, sizeof buf, n, true, error)) {
      case Io::ok:
        c.inbound.append(buf, n);
        break;
      case Io::closed:
        return common::fail(std::string("connection closed"));
      default:
        return common::fail(error.empty() ? std::string("timed out") : error);
    }
  }
}

}  // namespace

namespace {
common::Result<std::unique_ptr<RemoteConnection>, ConnectFailure> finish_connection(
    const RemoteSession& session, const Url& url, Race::Winner& winner,
    std::chrono::milliseconds handshake, const ReconnectBudget* budget);
}  // namespace

bool within_budget(const ReconnectBudget* budget) {
  if (!budget) return true;
  return !(budget->stop && budget->stop->load()) &&
         std::chrono::steady_clock::now() < budget->deadline;
}

common::Result<std::unique_ptr<RemoteConnection>, ConnectFailure> connect_remote(
    const RemoteSession& session, const ReconnectBudget* budget) {
  const Transient ended{"remote reconnect ended"};
  if (!within_budget(budget)) return std::unexpected(ended);
  const std::string url_text =
      session.session.ws_url + "&resume=1&e2e=" + std::to_string(e2e::kVersion);
  auto url = parse_url(url_text);
  if (!url) return std::unexpected(Transient{"invalid remote WebSocket URL"});
  if (url->host.empty()) return std::unexpected(Transient{"missing remote host"});
  auto port = url->port_or_default();
  if (!port) return std::unexpected(Transient{"missing remote port"});
  std::string host = url->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const auto pinned = session.peer_slot->get();
  std::chrono::milliseconds wait =
      pinned ? std::chrono::milliseconds(500) : std::chrono::seconds(5);
  if (budget)
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                              budget->deadline - std::chrono::steady_clock::now()));
  auto resolved = resolve_with_deadline(*session.resolver, host, *port,
                                        std::max(wait, std::chrono::milliseconds(0)), pinned);
  if (!within_budget(budget)) return std::unexpected(ended);
  auto candidates = order_candidates(resolved, pinned);
  if (!candidates) return std::unexpected(Transient{candidates.error().message()});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  if (budget && budget->deadline < deadline) deadline = budget->deadline;
  const auto handshake =
      candidates->size() > 1 ? std::chrono::seconds(5) : std::chrono::seconds(15);
  // Each racer of a secure connection runs its own TLS handshake with the host as server name.
  Race race(*candidates, deadline,
            url->scheme == "wss" ? std::optional<std::string>(host) : std::nullopt);
  std::string last_error = "cannot reach remote host";
  auto failed = [&] {
    if (auto text = race.last_failure(); !text.empty()) last_error = text;
    return Transient{last_error};
  };
  for (;;) {
    if (!within_budget(budget)) return std::unexpected(ended);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(failed());
    bool timed_out = false;
    auto winner =
        race.next(budget ? std::min(left, std::chrono::milliseconds(100)) : left, timed_out);
    if (!winner) {
      if (timed_out) continue;
      return std::unexpected(failed());
    }
    // The upgrade and the greeting get the handshake step, never past the connect deadline.
    const auto step = std::max(std::chrono::milliseconds(1),
                               std::min<std::chrono::milliseconds>(
                                   handshake, std::chrono::ceil<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())));
    auto conn = finish_connection(session, *url, *winner, step, budget);
    if (conn) {
      if (url->scheme == "wss") {
        session.peer_slot->set(winner->address);
        if (auto path = peer_record_path(*url, common::home_dir()))
          write_peer_record(*path, winner->address);
      }
      return conn;
    }
    if (auto* t = std::get_if<Transient>(&conn.error())) {
      last_error = t->message;
      continue;
    }
    return conn;
  }
}

namespace {

// TLS, the upgrade, the greeting and its end-to-end negotiation on one raced socket.
common::Result<std::unique_ptr<RemoteConnection>, ConnectFailure> finish_connection(
    const RemoteSession& session, const Url& url_ref, Race::Winner& winner,
    std::chrono::milliseconds handshake, const ReconnectBudget* budget) {
  const Transient ended{"remote reconnect ended"};
  const Url* url = &url_ref;
  const int fd = winner.fd;
  auto conn = std::make_unique<RemoteConnection>(fd);
  if (winner.tls) conn->tls.emplace(std::move(*winner.tls));
  winner.tls.reset();
  set_io_timeouts(fd, handshake);
  if (!within_budget(budget)) return std::unexpected(ended);
  if (url->scheme == "wss" && !conn->tls)
    return std::unexpected(Transient{"remote TLS handshake failed"});

  if (!within_budget(budget)) return std::unexpected(ended);
  // The upgrade: Beast lays out the request and parses the answer; bytes after it stay ours.
  const std::string key = common::base64::encode(random_bytes(16));
  http::request<http::empty_body> req{http::verb::get,
                                      url->path + (url->query ? "?" + *url->query : ""), 11};
  req.set(http::field::host, url->port ? url->host + ":" + std::to_string(*url->port) : url->host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  std::ostringstream head;
  head << req;
  conn->outbound = head.str();
  if (!write_out(*conn) || conn->needs_flush)
    return std::unexpected(Transient{"could not connect remote session"});
  http::response_parser<http::empty_body> parser;
  parser.header_limit(16384);
  parser.skip(true);  // a 101 has no body; any other answer is judged by its status alone
  std::string raw;
  while (!parser.is_header_done()) {
    char buf[4096];
    std::size_t n = 0;
    std::string error;
    if (io_read(*conn, buf, sizeof buf, n, true, error) != Io::ok)
      return std::unexpected(Transient{"could not connect remote session"});
    raw.append(buf, n);
    boost::system::error_code ec;
    std::size_t used = parser.put(asio::buffer(raw), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec) return std::unexpected(Transient{"could not connect remote session"});
    raw.erase(0, used);
  }
  const auto& res = parser.get();
  const unsigned status = res.result_int();
  if (status != 101) {
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
      return std::unexpected(Transient{"could not connect remote session"});
    return std::unexpected(Rejected{});
  }
  if (res[http::field::sec_websocket_accept] != accept_key(key))
    return std::unexpected(Transient{"could not connect remote session"});
  conn->inbound = std::move(raw);
  if (!within_budget(budget)) return std::unexpected(ended);

  auto greeting = read_blocking(*conn);
  if (!greeting) return std::unexpected(Transient{"remote server did not greet"});
  nlohmann::json g = greeting->kind == Message::Kind::text
                         ? nlohmann::json::parse(greeting->data, nullptr, false)
                         : nlohmann::json(nullptr);
  if (g.is_discarded()) g = nullptr;
  auto offer = e2e::parse_offer(g);
  if (!offer) return std::unexpected(Fatal{offer.error().message()});
  if (!*offer) {
    if (session.require_e2e) {
      close_with_budget(*conn, 1000, "", std::chrono::seconds(2));
      return std::unexpected(Fatal{
          service() + " did not offer end-to-end encryption; refusing to continue in plaintext"});
    }
    conn->pending = std::move(*greeting);
  } else {
    if (!session.session.session_id)
      return std::unexpected(Fatal{service() + " offered encryption without a session id"});
    auto keys = e2e::generate_client_keys();
    if (!keys) return std::unexpected(Fatal{keys.error().message()});
    if (!queue_frame(*conn, kText, e2e::accept_message(*keys).dump()) || conn->needs_flush)
      return std::unexpected(Transient{"remote connection lost"});
    auto state = e2e::derive_keys(*keys, **offer, *session.session.session_id);
    if (!state) return std::unexpected(Fatal{state.error().message()});
    conn->e2e.emplace(std::move(*state));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(Transient{"cannot make the remote socket non-blocking"});
  set_io_timeouts(fd, std::chrono::milliseconds(0));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

}  // namespace

common::Result<std::optional<Message>> receive(RemoteConnection& c) {
  if (c.pending) {
    auto m = std::move(*c.pending);
    c.pending.reset();
    return std::optional<Message>(std::move(m));
  }
  if (c.closed) return common::fail(std::string("already closed"));
  for (;;) {
    auto m = next_buffered(c);
    if (!m || *m) return m;
    if (c.inbound.size() > kMaxMessage + 14)
      return common::fail(std::string("WebSocket message too large"));
    char buf[16384];
    std::size_t n = 0;
    std::string error;
    switch (io_read(c, buf, sizeof buf, n, false, error)) {
      case Io::ok:
        c.inbound.append(buf, n);
        break;
      case Io::would_block:
        return std::nullopt;
      case Io::closed:
        return common::fail(std::string("connection reset"));
      case Io::failed:
        return common::fail(error);
    }
  }
}

common::Result<void> send(RemoteConnection& c, const Message& m) {
  if (c.closed) return common::fail(std::string("already closed"));
  switch (m.kind) {
    case Message::Kind::text:
    case Message::Kind::binary: {
      const bool text = m.kind == Message::Kind::text;
      if (!c.e2e) return queue_frame(c, text ? kText : kBinary, m.data);
      auto sealed = e2e::seal_frame(*c.e2e, text ? 0 : 1, m.data);
      if (!sealed) return std::unexpected(sealed.error());
      return queue_frame(c, kBinary, *sealed);
    }
    case Message::Kind::ping:
      return queue_frame(c, kPing, m.data.substr(0, 125));
    case Message::Kind::pong:
      return queue_frame(c, kPong, m.data.substr(0, 125));
    case Message::Kind::close: {
      std::string payload;
      if (m.close_code) {
        payload.push_back(static_cast<char>(*m.close_code >> 8));
        payload.push_back(static_cast<char>(*m.close_code & 0xFF));
        payload += m.data.substr(0, 123);
      }
      c.close_sent = true;
      return queue_frame(c, kClose, payload);
    }
  }
  return {};
}

common::Result<void> flush_pending(RemoteConnection& c) {
  if (!c.needs_flush || c.outbound.empty()) return {};
  return write_out(c);
}

void close_with_budget(RemoteConnection& c, std::uint16_t code, std::string_view reason,
                       std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  if (!c.close_sent && !c.closed) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload += reason.substr(0, 123);
    c.outbound += encode_frame(kClose, payload);
    c.close_sent = true;
  }
  while (!c.outbound.empty() && std::chrono::steady_clock::now() < until) {
    if (!write_out(c)) break;
    if (!c.outbound.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.closed = true;
  // The service ends its side once the socket goes: it need not wait for its close time-out.
  if (c.tls) c.tls->shutdown();
  ::shutdown(c.fd(), SHUT_RDWR);
}

common::Result<std::unique_ptr<RemoteConnection>> connect_within_startup_window(
    RemoteSession& session) {
  auto ws = parse_url(session.session.ws_url);
  const std::string display = ws && !ws->host.empty() ? ws->host : "the remote server";
  const auto deadline = std::chrono::steady_clock::now() +
                        startup_window(common::env::get("DORV_REMOTE_STARTUP_WINDOW_SECS"));
  std::function<Attempt<std::unique_ptr<RemoteConnection>>()> attempt =
      [&]() -> Attempt<std::unique_ptr<RemoteConnection>> {
    auto c = connect_remote(session);
    if (c) return std::move(*c);
    if (std::holds_alternative<Rejected>(c.error()))
      return Fatal{"could not connect remote session"};
    if (auto* t = std::get_if<Transient>(&c.error())) return std::move(*t);
    return std::get<Fatal>(std::move(c.error()));
  };
  auto conn = retry_within(deadline, display, attempt);
  if (!conn) return std::unexpected(conn.error());
  if ((*conn)->encrypted()) {
    session.require_e2e = true;
    if (auto info = std::move(session.client_info)) {
      session.client_info.reset();
      nlohmann::ordered_json event;
      event["type"] = "client_info";
      event["client"] = std::move(*info);
      if (!send(**conn, Message{Message::Kind::text, event.dump(), std::nullopt}))
        return common::fail(std::string("remote connection lost"));
    }
  } else if (session.origin.host != "localhost" && session.origin.host != "127.0.0.1" &&
             session.origin.host != "[::1]") {
    std::fputs(
        "remote: this server does not offer end-to-end encryption; anything between you and it "
        "that terminates TLS can read this session.\n",
        stderr);
  }
  return conn;
}

}  // namespace dorv::remote_connect::transport
