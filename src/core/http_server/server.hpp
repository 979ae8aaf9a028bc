#pragma once
// A small HTTP/1.1 server on Boost.Beast over a loopback listener. It parses requests (head limit,
// capped body reads), hands each one to a handler as a Request that must be answered once, and
// writes the reply: a whole body with its length, chunks, or an event stream. Every connection is
// served on a thread of its own, so a handler that waits never holds up another connection. It
// knows nothing of routes, tokens or JSON: the daemon API and the model gateway put those on top.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include "common/error.hpp"

namespace dorv::http_server {

using Header = std::pair<std::string, std::string>;

struct Reply {
  std::uint16_t status = 200;
  std::vector<Header> headers;  // in this order; the server adds only its framing headers
  std::string body;
};

struct Limits {
  std::size_t head_bytes = 64 * 1024;  // request line and headers together
  // A chunk-size line (with its extensions) and the trailer part each must fit in this.
  std::size_t trailer_bytes = 8 * 1024;
  // At the cap, the connection that has waited longest on its client is dropped for a new one;
  // when every connection is busy in a handler, the new one is closed at once.
  std::size_t max_connections = 256;
  // Instead: at the cap, new clients wait in the listen backlog until a connection ends; the
  // callback hears how long the one admitted next had to wait.
  bool queue_at_cap = false;
  std::function<void(std::chrono::milliseconds waited)> admitted_after_wait;
  std::chrono::milliseconds idle{60'000};  // a silent client is dropped after this
  // From the first byte of a request head to its blank line, however slowly it trickles in.
  std::chrono::milliseconds head_deadline{10'000};
  std::chrono::milliseconds write{30'000};  // a client that reads nothing is dropped after this
  std::size_t drain_bytes =
      1024 * 1024;             // unread body skipped to keep a connection; more closes it
  bool same_user_only = true;  // refuse peers whose socket belongs to another user
  std::string connection_thread = "dorv-http-conn";  // the name of each connection's thread
};

// The standard reason phrase of a status, or "" for a code without one.
std::string_view reason_phrase(std::uint16_t status);

class Connection;
struct ConnectionWatch;

// A reply whose bytes the handler frames itself (status line, headers, body or chunks), for peers
// that fix their own bytes. The connection is closed after it.
class RawWriter {
 public:
  RawWriter() = default;
  RawWriter(RawWriter&&) noexcept;
  RawWriter& operator=(RawWriter&&) noexcept;
  ~RawWriter();
  bool write(std::string_view bytes);
  void close();
  bool ok() const { return conn_ != nullptr; }
  // Each later write fails once the client has taken no bytes for this long (the server's write
  // limit until then).
  void set_send_timeout(std::chrono::milliseconds timeout);

 private:
  friend class Request;
  explicit RawWriter(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  std::shared_ptr<Connection> conn_;
};

// A chunked reply in progress. Each write sends one chunk; finish (or destruction) sends the last
// chunk. A failed write makes every later write fail; the connection is then closed.
class ChunkedWriter {
 public:
  ChunkedWriter() = default;
  ChunkedWriter(ChunkedWriter&&) noexcept;
  ChunkedWriter& operator=(ChunkedWriter&&) noexcept;
  ~ChunkedWriter();
  bool write(std::string_view bytes);
  bool finish();
  bool ok() const { return conn_ != nullptr; }

 private:
  friend class Request;
  explicit ChunkedWriter(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  std::shared_ptr<Connection> conn_;
};

// Server-sent events over a chunked reply ("text/event-stream").
class EventStreamWriter {
 public:
  EventStreamWriter() = default;
  explicit EventStreamWriter(ChunkedWriter w) : w_(std::move(w)) {}
  // One event: "event: <name>" when a name is given, one "data: " line per line of data, then a
  // blank line.
  bool send(std::string_view event, std::string_view data);
  // A comment line, which clients ignore (keeps idle streams open).
  bool comment(std::string_view text);
  bool finish() { return w_.finish(); }

  static std::string format_event(std::string_view event, std::string_view data);

 private:
  ChunkedWriter w_;
};

// One parsed request. It is moved to whoever answers it; answering consumes it.
class Request {
 public:
  Request(Request&&) noexcept = default;
  // Assigning over a request that was never answered answers it first (500), so its connection
  // is never left waiting.
  Request& operator=(Request&& other) noexcept;
  ~Request();
  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // The first header whose name equals `name`, ASCII case ignored; its value as received. The
  // view lives as long as the request.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every header line in arrival order, names as sent.
  std::vector<Header> headers() const;

  // Reads at most `cap` bytes of the body; what lies beyond is never read (the connection is then
  // not reused). A client that announced "Expect: 100-continue" is told to go on first.
  common::Result<std::string> read_body(std::size_t cap);

  // Writes the reply with its Content-Length. False when it could not be written.
  bool respond(Reply reply) &&;
  // Starts a chunked reply; headers as given plus the framing ones.
  ChunkedWriter respond_chunked(std::uint16_t status, std::vector<Header> headers) &&;
  EventStreamWriter respond_event_stream(std::uint16_t status, std::vector<Header> headers) &&;
  // Hands the connection over for a reply framed by the caller.
  RawWriter respond_raw() &&;

 private:
  friend class Connection;
  friend class Server;
  Request() = default;
  void drop_unanswered() noexcept;
  std::shared_ptr<Connection> conn_;
  std::string method_, target_;
};

using Handler = std::function<void(Request)>;

class Server {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free one).
  static common::Result<std::unique_ptr<Server>> bind_loopback(std::uint16_t port, Limits limits,
                                                               Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // The accept loop on the calling thread, until stop().
  void serve();
  // serve() on a thread of its own with that name.
  common::Result<void> start(std::string thread_name);
  // Stops accepting, wakes every connection and waits for their threads.
  void stop();

  std::size_t active_connections() const;

 private:
  Server(int fd, std::uint16_t port, Limits limits, Handler handler);
  void reap_finished();
  // Ends heads past their deadline; at the cap, makes room by dropping the longest waiting
  // connection. Both under mu_. False when no connection can be dropped.
  void end_late_heads();
  bool drop_longest_waiting();
  struct Slot {
    int fd = -1;
    std::shared_ptr<ConnectionWatch> watch;
    std::jthread thread;
  };
  int fd_ = -1;
  std::uint16_t port_ = 0;
  Limits limits_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::optional<std::jthread> accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable slot_freed_;  // a connection has ended (for queue_at_cap)
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Slot> conns_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace dorv::http_server
