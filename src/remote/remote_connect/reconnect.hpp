#pragma once
// Resuming a lost remote session: one attempt at a time on a thread of its own, a jittered
// backoff between attempts and a resume window after which the session is over. The owner polls
// and never blocks; dropping the state stops a running attempt at its next budget check.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "remote/remote_connect/connection.hpp"
#include "remote/remote_connect/session.hpp"

namespace dorv::remote_connect {

// DORV_REMOTE_RESUME_WINDOW_SECS: 1 to 300 s, 300 when unset or unreadable.
std::chrono::seconds resume_window(std::optional<std::string_view> value);

namespace transport {

struct Connected {
  std::unique_ptr<RemoteConnection> connection;
};
struct Ended {
  std::string message;
};
using ReconnectOutcome = std::variant<Connected, Ended, Transient, Fatal>;

// The one-outcome channel between an attempt thread and its owner.
struct OutcomeSlot {
  std::mutex mu;
  std::optional<ReconnectOutcome> outcome;
  bool finished = false;  // the thread is done, with or without an outcome
};

// One attempt with the budget; a refused upgrade asks the service why before giving up.
ReconnectOutcome reconnect_attempt(const RemoteSession& session, const ReconnectBudget& budget);

}  // namespace transport

struct ReconnectState {
  transport::RemoteSession session;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point next_attempt;
  std::uint32_t counter = 0;
  std::shared_ptr<transport::OutcomeSlot> pending;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  ReconnectState() = default;
  ReconnectState(const ReconnectState&) = delete;
  ReconnectState& operator=(const ReconnectState&) = delete;
  ~ReconnectState() { stop->store(true); }
};

struct Pending {};
struct Reconnected {
  std::unique_ptr<transport::RemoteConnection> connection;
};
struct Expired {};
struct Failed {
  std::string message;
};
using ReconnectProgress = std::variant<Pending, Reconnected, transport::Ended, Expired, Failed>;

// `immediate` (after the service announced a restart) waits 2 to 3 s for the first attempt;
// otherwise the first attempt follows the normal backoff.
std::unique_ptr<ReconnectState> start_reconnect(const transport::RemoteSession& session,
                                                bool immediate);
ReconnectProgress poll_reconnect(ReconnectState& state);

}  // namespace dorv::remote_connect
