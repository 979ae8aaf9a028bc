#pragma once
// The TCP socket under the remote-connect TLS layer (or directly under a plain WebSocket), paired
// with an optional absolute deadline that bounds every blocking read and write of a connection
// attempt by the time left before it.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include "common/error.hpp"

namespace dorv::remote_connect::transport {

class DeadlineSocket {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Takes ownership of a connected socket.
  DeadlineSocket(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
  DeadlineSocket(DeadlineSocket&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_) { o.fd_ = -1; }
  DeadlineSocket& operator=(DeadlineSocket&&) = delete;
  ~DeadlineSocket();

  // Bytes received (0 at the end of the stream), or the error; timed out when no time is left.
  common::Result<std::size_t, std::error_code> read(std::span<char> buffer);
  common::Result<std::size_t, std::error_code> write(std::string_view bytes);
  void clear_deadline() { deadline_.reset(); }
  int fd() const { return fd_; }

 private:
  common::Result<void, std::error_code> arm(int option);
  int fd_;
  Deadline deadline_;
};

}  // namespace dorv::remote_connect::transport
