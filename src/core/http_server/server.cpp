#include "core/http_server/server.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "core/peer_uid/peer_uid.hpp"

namespace dorv::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string_view reason_phrase(std::uint16_t status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r == "<unknown-status>") return {};
  return {r.data(), r.size()};
}

namespace {

using common::ascii::iequals;

void set_timeout(int fd, int opt, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A fault in the client's bytes, as opposed to the socket's or the stream's end.
bool framing_error(const beast::error_code& ec) {
  return ec && &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

void log_connection(std::string_view what) {
  common::log::write_prefixed("[dorv-http] ", common::log::Level::warning, what);
}

}  // namespace

// What the accept loop sees of a connection: since when it waits on its client (0 while a
// handler holds it) and by when its request head must be whole (0 when none is being read).
// The accept loop shuts the read side down to end a late head or to make room; `cut` says why.
// Making room claims the connection by swapping its waiting time for `kDropped`, and the
// connection leaves the waiting state by swapping in 0: whichever swap comes first wins, so a
// request that has just reached its handler is never cut away under it.
struct ConnectionWatch {
  static constexpr std::int64_t kDropped = -1;
  std::atomic<std::int64_t> waiting_since{0};
  std::atomic<std::int64_t> head_deadline{0};
  enum Cut : int { none, late_head, made_room };
  std::atomic<int> cut{none};

  // Waiting on the client from now, unless the connection was dropped meanwhile.
  void start_waiting() {
    std::int64_t busy = 0;
    waiting_since.compare_exchange_strong(busy, steady_ns());
  }
  // Busy from now; false when the connection was dropped to make room first.
  bool stop_waiting() {
    auto v = waiting_since.load();
    while (v != kDropped)
      if (waiting_since.compare_exchange_weak(v, 0)) return true;
    return false;
  }
  // The accept loop's claim on a connection that waits since `since`.
  bool claim_for_room(std::int64_t since) {
    return since > 0 && waiting_since.compare_exchange_strong(since, kDropped);
  }
};

// The write side of a connection: every write waits at most `timeout` for the client to take
// more bytes, then fails. A blocking socket's own send time-out is not enough here: asio waits on
// without limit once a send times out.
struct TimedWriter {
  tcp::socket& sock;
  std::chrono::milliseconds timeout;
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    iovec iov[16];
    std::size_t n = 0, total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < 16; ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      total += b.size();
      ++n;
    }
    ec = {};
    if (total == 0) return 0;
    for (;;) {
      pollfd p{sock.native_handle(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      const ssize_t sent = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    const auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// One client connection: the parser of the current request, its reply state and the hand-off
// between the connection's thread and whoever holds the Request.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, const Limits& limits, std::shared_ptr<ConnectionWatch> watch)
      : sock_(std::move(s)), limits_(limits), watch_(std::move(watch)) {}

  tcp::socket& socket() { return sock_; }
  // Each later write waits at most this long for the client to take more bytes.
  void set_write_timeout(std::chrono::milliseconds t) { out_.timeout = t; }

  // Reads the next request head. False when the connection is over.
  bool read_head(Request& out) {
    // Waiting since the accept or since the previous reply was let go (`release`).
    // A quiet keep-alive client may wait the idle time; the head deadline starts at its first byte.
    if (buf_.size() == 0) {
      pollfd p{sock_.native_handle(), POLLIN, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(limits_.idle.count()));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
    }
    watch_->head_deadline.store(
        steady_ns() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.head_deadline).count());
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits_.head_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    buf_.max_size(std::max(buf_.size(), limits_.head_bytes + 4096));
    beast::error_code ec;
    std::string thrown;
    try {
      bhttp::read_header(sock_, buf_, *parser_, ec);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    watch_->head_deadline.store(0);
    if (!thrown.empty()) {
      log_connection("refused a request head: " + thrown);
      write_simple(431, "request head not accepted: " + thrown);
      return false;
    }
    if (ec) {
      if (watch_->cut.load() == ConnectionWatch::late_head) {
        log_connection("dropped a client whose request head took longer than " +
                       std::to_string(limits_.head_deadline.count()) + " ms");
        write_simple(408, "request head not received in time");
      } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        write_simple(431, "request head too large");
      } else if (framing_error(ec)) {
        write_simple(400, "malformed request: " + ec.message());
      }
      return false;
    }
    if (!watch_->stop_waiting()) return false;  // dropped to make room as the head came in
    const auto& h = parser_->get();
    auto text = [](beast::string_view v) { return std::string(v.data(), v.size()); };
    out.method_ = text(h.method_string());
    out.target_ = text(h.target());
    version_ = h.version();
    keep_alive_ = h.keep_alive();
    head_request_ = h.method() == bhttp::verb::head;
    auto expect = h.find(bhttp::field::expect);
    expects_continue_ = expect != h.end() && iequals(text(expect->value()), "100-continue");
    continue_sent_ = false;
    {
      std::lock_guard lock(mu_);
      released_ = false;
      answered_ = false;
    }
    return true;
  }

  common::Result<std::string> read_body(std::size_t cap) {
    std::string out;
    if (broken_) return common::fail("connection is closed");
    if (parser_->is_done()) return out;
    if (expects_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(outbound(), asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        broken_ = true;
        return common::fail("request body could not be read: " + ec.message());
      }
    }
    if (body_failed_) return common::fail("request body could not be read");
    // Waiting on the client's body counts as waiting: such a connection may make room.
    watch_->start_waiting();
    struct Busy {
      ConnectionWatch& w;
      ~Busy() { w.stop_waiting(); }
    } busy{*watch_};
    char tmp[8192];
    while (out.size() < cap && !parser_->is_done()) {
      std::size_t want = std::min(sizeof tmp, cap - out.size());
      auto& body = parser_->get().body();
      body.data = tmp;
      body.size = want;
      beast::error_code ec;
      std::string thrown;
      try {
        ec = parse_body_step();
      } catch (const std::exception& e) {
        thrown = e.what();
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      if (!thrown.empty() || framing_error(ec)) {
        // The client broke the framing: no more of this connection is read, but the handler
        // may still answer it.
        body_failed_ = true;
        keep_alive_ = false;
        std::string why = !thrown.empty() ? thrown
                          : ec == bhttp::error::buffer_overflow
                              ? "a chunk-size line or the trailer exceeds " +
                                    std::to_string(limits_.trailer_bytes) + " bytes"
                              : ec.message();
        log_connection("refused a request body: " + why);
        return common::fail("request body could not be read: " + why);
      }
      if (ec) {
        broken_ = true;
        return common::fail("request body could not be read: " + ec.message());
      }
      out.append(tmp, want - parser_->get().body().size);
    }
    return out;
  }

  // Parses what the buffer holds, reading more from the socket when the parser needs it, until
  // some progress (or the end, or a failure). The parser is handed at most trailer_bytes at a
  // time, so a chunk-size line (with its extensions) or a trailer part that does not fit in them
  // is refused, however the bytes arrived.
  beast::error_code parse_body_step() {
    buf_.max_size(std::numeric_limits<std::size_t>::max());  // bounded by the steps below
    for (;;) {
      if (buf_.size() > 0) {
        const std::size_t give = std::min(buf_.size(), limits_.trailer_bytes);
        beast::error_code ec;
        const auto data = buf_.data();
        const std::size_t used = parser_->put(asio::buffer(data.data(), give), ec);
        buf_.consume(used);
        const bool more = ec == bhttp::error::need_more || (!ec && used == 0);
        if (!more) return ec;
        if (used > 0) continue;
        if (give == limits_.trailer_bytes) return bhttp::error::buffer_overflow;
      }
      beast::error_code ec;
      const std::size_t n = sock_.read_some(buf_.prepare(8192), ec);
      if (ec == asio::error::eof) {
        parser_->put_eof(ec);
        return ec;
      }
      if (ec) return ec;
      buf_.commit(n);
    }
  }

  // Before a reply: the rest of an unread body is skipped when that is cheap, else the
  // connection closes after the reply.
  void settle_body() {
    if (broken_ || parser_->is_done()) return;
    if (body_failed_) {
      keep_alive_ = false;
      return;
    }
    if (expects_continue_ && !continue_sent_) {
      keep_alive_ = false;  // the client still waits for our go-ahead: never make it send
      return;
    }
    auto len = parser_->content_length_remaining();
    if (!len || *len > limits_.drain_bytes) {
      keep_alive_ = false;
      return;
    }
    auto skipped = read_body(*len);
    if (!skipped || !parser_->is_done()) keep_alive_ = false;
  }

  bool write_reply(Reply r) {
    settle_body();
    if (broken_) return false;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version_};
    auto reason = reason_phrase(r.status);
    res.reason(beast::string_view(reason.data(), reason.size()));
    for (auto& [k, v] : r.headers) res.insert(beast::string_view(k), v);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    beast::error_code ec;
    if (head_request_) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(outbound(), sr, ec);
    } else {
      bhttp::write(outbound(), res, ec);
    }
    if (ec) broken_ = true;
    return !ec;
  }

  bool start_chunked(std::uint16_t status, std::vector<Header> headers) {
    settle_body();
    if (broken_) return false;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
    auto reason = reason_phrase(status);
    res.reason(beast::string_view(reason.data(), reason.size()));
    for (auto& [k, v] : headers) res.insert(beast::string_view(k), v);
    res.keep_alive(keep_alive_);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    beast::error_code ec;
    bhttp::write_header(outbound(), sr, ec);
    if (ec) broken_ = true;
    return !ec;
  }

  bool write_chunk(std::string_view bytes) {
    if (broken_) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the reply
    beast::error_code ec;
    asio::write(outbound(), bhttp::make_chunk(asio::buffer(bytes.data(), bytes.size())), ec);
    if (ec) broken_ = true;
    return !ec;
  }

  bool write_last_chunk() {
    if (broken_) return false;
    beast::error_code ec;
    asio::write(outbound(), bhttp::make_chunk_last(), ec);
    if (ec) broken_ = true;
    return !ec;
  }

  void write_simple(std::uint16_t status, std::string text) {
    keep_alive_ = false;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    auto reason = reason_phrase(status);
    res.reason(beast::string_view(reason.data(), reason.size()));
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    bhttp::write(outbound(), res, ec);
  }

  // The holder of the request is done with it.
  void release(bool answered) {
    // From the moment the reply is out, the connection waits on its client again; the
    // connection's thread may take a while to come round to the next head.
    watch_->start_waiting();
    std::lock_guard lock(mu_);
    answered_ = answered_ || answered;
    released_ = true;
    cv_.notify_all();
  }
  bool wait_released() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    return answered_;
  }

  // The parsed head stays in the parser until the next request is read, which waits for the
  // holder of this one to let go.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& f : parser_->get()) {
      auto n = f.name_string();
      if (iequals(std::string_view(n.data(), n.size()), name)) {
        auto v = f.value();
        return std::string_view(v.data(), v.size());
      }
    }
    return std::nullopt;
  }

  std::vector<Header> headers() const {
    std::vector<Header> out;
    for (const auto& f : parser_->get()) {
      auto n = f.name_string();
      auto v = f.value();
      out.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
    }
    return out;
  }

  bool write_raw(std::string_view bytes) {
    keep_alive_ = false;
    if (broken_) return false;
    beast::error_code ec;
    asio::write(outbound(), asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) broken_ = true;
    return !ec;
  }

  bool reusable() const { return !broken_ && keep_alive_; }
  TimedWriter& outbound() { return out_; }
  void mark_broken() { broken_ = true; }

 private:
  tcp::socket sock_;
  Limits limits_;
  TimedWriter out_{sock_, limits_.write};
  std::shared_ptr<ConnectionWatch> watch_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = true, head_request_ = false, expects_continue_ = false;
  bool continue_sent_ = false, broken_ = false, body_failed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = true, answered_ = false;
};

// ---- Request

void Request::drop_unanswered() noexcept {
  if (!conn_) return;
  // A handler that dropped its request unanswered: the client still gets a reply.
  Reply r;
  r.status = 500;
  conn_->write_reply(std::move(r));
  conn_->mark_broken();
  conn_->release(false);
  conn_.reset();
}

Request::~Request() {
  drop_unanswered();
}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    drop_unanswered();
    conn_ = std::move(other.conn_);
    method_ = std::move(other.method_);
    target_ = std::move(other.target_);
  }
  return *this;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  if (!conn_) return std::nullopt;
  return conn_->header(name);
}

std::vector<Header> Request::headers() const {
  if (!conn_) return {};
  return conn_->headers();
}

common::Result<std::string> Request::read_body(std::size_t cap) {
  if (!conn_) return common::fail("request was already answered");
  return conn_->read_body(cap);
}

bool Request::respond(Reply reply) && {
  auto c = std::move(conn_);
  if (!c) return false;
  bool ok = c->write_reply(std::move(reply));
  c->release(true);
  return ok;
}

ChunkedWriter Request::respond_chunked(std::uint16_t status, std::vector<Header> headers) && {
  auto c = std::move(conn_);
  if (!c) return {};
  if (!c->start_chunked(status, std::move(headers))) {
    c->release(true);
    return {};
  }
  return ChunkedWriter(std::move(c));
}

EventStreamWriter Request::respond_event_stream(std::uint16_t status,
                                                std::vector<Header> headers) && {
  bool typed = false;
  for (const auto& [k, v] : headers) typed = typed || iequals(k, "content-type");
  if (!typed) headers.emplace_back("Content-Type", "text/event-stream");
  return EventStreamWriter(std::move(*this).respond_chunked(status, std::move(headers)));
}

RawWriter Request::respond_raw() && {
  auto c = std::move(conn_);
  if (!c) return {};
  return RawWriter(std::move(c));
}

// ---- RawWriter

RawWriter::RawWriter(RawWriter&& o) noexcept : conn_(std::move(o.conn_)) {}
RawWriter& RawWriter::operator=(RawWriter&& o) noexcept {
  if (this != &o) {
    close();
    conn_ = std::move(o.conn_);
  }
  return *this;
}
RawWriter::~RawWriter() {
  close();
}

bool RawWriter::write(std::string_view bytes) {
  if (!conn_) return false;
  return conn_->write_raw(bytes);
}

void RawWriter::set_send_timeout(std::chrono::milliseconds timeout) {
  if (conn_) conn_->set_write_timeout(timeout);
}

void RawWriter::close() {
  if (!conn_) return;
  conn_->write_raw({});  // marks the connection as not reusable
  conn_->release(true);
  conn_.reset();
}

// ---- ChunkedWriter

ChunkedWriter::ChunkedWriter(ChunkedWriter&& o) noexcept : conn_(std::move(o.conn_)) {}
ChunkedWriter& ChunkedWriter::operator=(ChunkedWriter&& o) noexcept {
  if (this != &o) {
    finish();
    conn_ = std::move(o.conn_);
  }
  return *this;
}
ChunkedWriter::~ChunkedWriter() {
  finish();
}

bool ChunkedWriter::write(std::string_view bytes) {
  if (!conn_) return false;
  if (conn_->write_chunk(bytes)) return true;
  conn_->release(true);
  conn_.reset();
  return false;
}

bool ChunkedWriter::finish() {
  if (!conn_) return false;
  bool ok = conn_->write_last_chunk();
  conn_->release(true);
  conn_.reset();
  return ok;
}

// ---- EventStreamWriter

std::string EventStreamWriter::format_event(std::string_view event, std::string_view data) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  std::size_t start = 0;
  for (;;) {
    auto nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

bool EventStreamWriter::send(std::string_view event, std::string_view data) {
  return w_.write(format_event(event, data));
}

bool EventStreamWriter::comment(std::string_view text) {
  std::string line = ": ";
  line += text;
  line += "\n\n";
  return w_.write(line);
}

// ---- Server

Server::Server(int fd, std::uint16_t port, Limits limits, Handler handler)
    : fd_(fd), port_(port), limits_(limits), handler_(std::move(handler)) {}

common::Result<std::unique_ptr<Server>> Server::bind_loopback(std::uint16_t port, Limits limits,
                                                              Handler handler) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return common::fail(e);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return common::fail(e);
  }
  return std::unique_ptr<Server>(new Server(fd, ntohs(addr.sin_port), limits, std::move(handler)));
}

Server::~Server() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Server::active_connections() const {
  std::lock_guard lock(mu_);
  return conns_.size() - finished_.size();
}

void Server::reap_finished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (auto id : finished_) {
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      done.push_back(std::move(it->second.thread));
      conns_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

namespace {

// Accepted sockets are used blocking, one thread each; the context only gives them a home. It is
// never destroyed: it is made by the first connection, so at exit it would go before a server
// made earlier (a static one), whose connection threads still close their sockets through it.
asio::io_context& connection_io() {
  static auto* io = new asio::io_context;
  return *io;
}

bool same_user_peer(tcp::socket& s) {
  auto uid = peer_uid::peer_uid(s.native_handle());
  return uid && *uid == ::geteuid();
}

}  // namespace

void Server::end_late_heads() {
  const auto now = steady_ns();
  for (auto& [id, slot] : conns_) {
    auto deadline = slot.watch->head_deadline.load();
    if (slot.fd < 0 || deadline == 0 || now < deadline) continue;
    int none = ConnectionWatch::none;
    // Only the read side: the connection still tells its client why.
    if (slot.watch->cut.compare_exchange_strong(none, ConnectionWatch::late_head))
      ::shutdown(slot.fd, SHUT_RD);
  }
}

bool Server::drop_longest_waiting() {
  std::vector<std::pair<std::int64_t, Slot*>> waiting;
  for (auto& [id, slot] : conns_) {
    auto since = slot.watch->waiting_since.load();
    if (slot.fd < 0 || since <= 0 || slot.watch->cut.load() != ConnectionWatch::none) continue;
    // Bytes from the client that its thread has not read yet: it is the server that lags, not
    // the client (and closing over unread bytes would reset the reply to a request already sent).
    int pending = 0;
    if (::ioctl(slot.fd, FIONREAD, &pending) == 0 && pending > 0) continue;
    waiting.emplace_back(since, &slot);
  }
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [since, slot] : waiting) {
    // Lost to a connection that has just turned busy: try the next longest waiting.
    if (!slot->watch->claim_for_room(since)) continue;
    slot->watch->cut.store(ConnectionWatch::made_room);
    ::shutdown(slot->fd, SHUT_RDWR);
    return true;
  }
  return false;
}

void Server::serve() {
  std::size_t dropped = 0;
  // When the accept loop began waiting for a free slot (`waiting`); a plain pair rather than an
  // optional, which GCC's release build mistakes for a read of an unset value.
  bool waiting = false;
  std::chrono::steady_clock::time_point wait_start{};
  while (!stopping_.load()) {
    if (limits_.queue_at_cap) {
      std::size_t live = 0;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, slot] : conns_) live += slot.fd >= 0 ? 1 : 0;
      }
      if (live >= std::max<std::size_t>(limits_.max_connections, 1)) {
        if (!waiting) {
          waiting = true;
          wait_start = std::chrono::steady_clock::now();
        }
        // Woken as a connection ends, so the next client is let in at once; the time-out keeps
        // stop() seen within a few milliseconds.
        {
          std::unique_lock lock(mu_);
          slot_freed_.wait_for(lock, std::chrono::milliseconds(5),
                               [&] { return !finished_.empty() || stopping_.load(); });
        }
        reap_finished();
        continue;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    reap_finished();
    {
      std::lock_guard lock(mu_);
      end_late_heads();
    }
    if (n <= 0) waiting = false;  // nobody was waiting after all
    if (n <= 0 || stopping_.load()) continue;
    int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    if (waiting) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - wait_start);
      waiting = false;
      if (limits_.admitted_after_wait) limits_.admitted_after_wait(waited);
    }
    std::lock_guard lock(mu_);
    std::size_t live = 0;
    for (auto& [id, slot] : conns_)
      if (slot.fd >= 0 && slot.watch->cut.load() != ConnectionWatch::made_room) ++live;
    if (live >= limits_.max_connections && !drop_longest_waiting()) {
      ::close(cfd);
      // One line per burst, not one per refused client.
      if (dropped++ % 256 == 0)
        log_connection("refused a connection: all " + std::to_string(limits_.max_connections) +
                       " connections are busy");
      continue;
    }
    std::uint64_t id = next_id_++;
    auto& slot = conns_[id];
    slot.fd = cfd;
    slot.watch = std::make_shared<ConnectionWatch>();
    // Counts as waiting from the accept on, so a connection that never speaks can make room.
    slot.watch->waiting_since.store(steady_ns());
    slot.thread = std::jthread([this, id, cfd, watch = slot.watch] {
      common::set_thread_name(limits_.connection_thread);
      set_timeout(cfd, SO_RCVTIMEO, limits_.idle);
      set_timeout(cfd, SO_SNDTIMEO, limits_.write);
      int one = 1;
      ::setsockopt(cfd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
      tcp::socket sock(connection_io(), tcp::v4(), cfd);
      // Before the socket closes, so the accept loop never shuts a reused descriptor down.
      auto forget_fd = [&] {
        std::lock_guard lock(mu_);
        conns_[id].fd = -1;
      };
      // No request, however malformed, and no handler failure ends the server: what escapes a
      // connection ends that connection alone.
      try {
        // Another user's process never gets a byte from this listener.
        if (!limits_.same_user_only || same_user_peer(sock)) {
          auto conn = std::make_shared<Connection>(std::move(sock), limits_, watch);
          try {
            while (!stopping_.load()) {
              Request req;
              if (!conn->read_head(req)) break;
              req.conn_ = conn;
              handler_(std::move(req));
              conn->wait_released();
              if (!conn->reusable()) break;
            }
          } catch (const std::exception& e) {
            log_connection(std::string("closed a connection after a failure: ") + e.what());
          } catch (...) {
            log_connection("closed a connection after an unknown failure");
          }
          forget_fd();
          beast::error_code ec;
          conn->socket().shutdown(tcp::socket::shutdown_both, ec);
          conn->socket().close(ec);
        } else {
          forget_fd();
          beast::error_code ec;
          sock.close(ec);
        }
      } catch (...) {
        log_connection("closed a connection after an unknown failure");
      }
      std::lock_guard lock(mu_);
      conns_[id].fd = -1;
      finished_.push_back(id);
      slot_freed_.notify_one();
    });
  }
}

common::Result<void> Server::start(std::string thread_name) {
  try {
    accept_thread_.emplace([this, name = std::move(thread_name)] {
      common::set_thread_name(name);
      serve();
    });
  } catch (const std::system_error& e) {
    return common::fail(e.what());
  }
  return {};
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    slot_freed_.notify_all();
  }
  if (accept_thread_ && accept_thread_->joinable()) accept_thread_->join();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  std::vector<std::jthread> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) all.push_back(std::move(c.thread));
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  conns_.clear();
  finished_.clear();
}

}  // namespace dorv::http_server
