#pragma once
// Loopback TCP for the daemon's line protocol: connecting with a deadline, whole writes, line
// reads bounded in size and time, and the owner of the peer's socket from /proc/net/tcp{,6}.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"
#include "core/peer_uid/peer_uid.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "common/io_error.hpp"

namespace dorv::daemon::client {

using Socket = boost::asio::ip::tcp::socket;
using Millis = std::chrono::milliseconds;

// The io_context that owns every blocking socket of this process (never run).
boost::asio::io_context& blocking_io();

common::Result<Socket, common::IoError> connect_loopback(std::uint16_t port,
                                                         std::optional<Millis> timeout);
// SO_RCVTIMEO / SO_SNDTIMEO; none clears the timeout.
common::Result<void, common::IoError> set_read_timeout(Socket& s, std::optional<Millis> t);
common::Result<void, common::IoError> set_write_timeout(Socket& s, std::optional<Millis> t);

// Writes every byte: interrupted writes are retried, a zero-length write is WriteZero.
common::Result<void, common::IoError> write_all(int fd, std::string_view bytes);
inline common::Result<void, common::IoError> write_all(Socket& s, std::string_view bytes) {
  return write_all(s.native_handle(), bytes);
}

// The bytes of unfinished lines that all the readers sharing it may hold together, so many
// clients that never end their lines cannot hold the whole memory of the process.
class LineBudget {
 public:
  explicit LineBudget(std::size_t cap) : cap_(cap) {}
  // False, taking nothing, when `n` more would pass the cap.
  bool take(std::size_t n);
  void give(std::size_t n);
  std::size_t held() const { return held_.load(); }

 private:
  std::atomic<std::size_t> held_{0};
  std::size_t cap_;
};

struct LineLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;  // the line feed counted
  std::optional<Millis> deadline;            // for the whole line
  const char* timeout_text = "timed out";
  const char* size_text = "line too long";
  LineBudget* budget = nullptr;  // shared with the other readers; none: this line's own cap only
  const char* budget_text = "too many unfinished lines are held; try again";
  std::size_t* bytes_read = nullptr;  // when given: how many bytes were read, however it ended
};
// Reads up to and including the first line feed, or to the end of the stream. Bytes after the
// line feed are dropped (one request, one reply per connection).
common::Result<std::string, common::IoError> read_line(int fd, const LineLimits& limits);

using peer_uid::peer_uid;

}  // namespace dorv::daemon::client
