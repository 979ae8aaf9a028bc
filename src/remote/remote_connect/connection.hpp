#pragma once
// One WebSocket connection to the remote service: the upgrade (Boost.Beast's HTTP), the greeting
// and its end-to-end negotiation, then frames read and written without blocking so one thread can
// serve the connection, the terminals and the console by polling. Messages and frames are capped
// at 128 KiB; queued output at 1 MiB.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "remote/remote_connect/e2e.hpp"
#include "remote/remote_connect/session.hpp"
#include "remote/remote_connect/tls_api.hpp"

namespace dorv::remote_connect::transport {

inline constexpr std::size_t kMaxMessage = 128 * 1024;
inline constexpr std::size_t kMaxQueuedOutput = 1024 * 1024;

struct Message {
  enum class Kind : std::uint8_t { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string data;  // the close reason for a close
  std::optional<std::uint16_t> close_code;
};

struct Rejected {};
using ConnectFailure = std::variant<Rejected, Transient, Fatal>;

class RemoteConnection {
 public:
  explicit RemoteConnection(int fd) : fd_(fd) {}
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;
  ~RemoteConnection();

  int fd() const { return fd_; }
  bool encrypted() const { return e2e.has_value(); }

  std::optional<tls::Session> tls;  // set for wss
  std::optional<e2e::E2eState> e2e;
  std::optional<Message> pending;
  bool closed = false;
  bool needs_flush = false;
  std::string inbound;   // bytes received, not yet a whole frame
  std::string outbound;  // encoded frames not yet written

  // The message being reassembled from fragments.
  std::optional<Message::Kind> partial_kind;
  std::string partial;
  bool close_sent = false;

 private:
  int fd_;
};

// A reconnection's limits: the attempt stops once the flag is set or the deadline has passed.
struct ReconnectBudget {
  std::shared_ptr<std::atomic<bool>> stop;
  std::chrono::steady_clock::time_point deadline;
};
// Passes without a budget; with one, only while it is neither stopped nor past its deadline.
bool within_budget(const ReconnectBudget* budget);

common::Result<std::unique_ptr<RemoteConnection>, ConnectFailure> connect_remote(
    const RemoteSession& session, const ReconnectBudget* budget = nullptr);
// The next message, or none when nothing whole has arrived. Errors: the text of the failure
// ("already closed", "connection reset", a protocol or capacity error).
common::Result<std::optional<Message>> receive(RemoteConnection& c);
common::Result<void> send(RemoteConnection& c, const Message& m);
common::Result<void> flush_pending(RemoteConnection& c);
void close_with_budget(RemoteConnection& c, std::uint16_t code, std::string_view reason,
                       std::chrono::milliseconds budget);

// The first connection of a session, retried inside the startup window: an encrypted one makes
// encryption required for good and carries the client identity; a plaintext one to anything but
// loopback is announced on standard error.
common::Result<std::unique_ptr<RemoteConnection>> connect_within_startup_window(
    RemoteSession& session);

// Frame codec (client side: frames it writes are masked, frames it reads must not be).
std::string encode_frame(std::uint8_t opcode, std::string_view payload);

}  // namespace dorv::remote_connect::transport
