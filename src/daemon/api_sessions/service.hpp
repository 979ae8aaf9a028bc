#pragma once
// The daemon's API-session service: the store behind the /v1/sessions routes, the table of
// running turns, the per-session mutexes that keep one session's multi-step operations apart,
// the turn start, the interrupt and the termination.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "daemon/api_session_http/headless_plan.hpp"
#include "daemon/api_session_http/inject_route.hpp"
#include "daemon/api_session_http/routes.hpp"
#include "daemon/api_sessions/store.hpp"
#include "daemon/board/service.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::daemon::api_sessions {

class Service final : public api_session_http::Backend,
                      public api_session_http::Injector,
                      public std::enable_shared_from_this<Service> {
 public:
  // `board` is the daemon's board: each session's card follows its headless turns there, and a
  // directive's sender is told when it failed or was superseded. Without one nothing is posted.
  explicit Service(std::filesystem::path state,
                   std::shared_ptr<board::BoardService> board = nullptr);

  common::Result<std::vector<api_session_http::SessionSnapshot>, api_session_http::StoreError>
  list() override;
  common::Result<api_session_http::SessionSnapshot, api_session_http::StoreError> create(
      const api_session_http::CreateInput& in) override;
  common::Result<api_session_http::SessionSnapshot, api_session_http::StoreError> load(
      const std::string& id) override;
  common::Result<void, api_session_http::TurnError> terminate(const std::string& id) override;
  common::Result<api_session_http::InterruptOutcome, api_session_http::StoreError> interrupt(
      const std::string& id) override;
  api_session_http::StartOutcome start_turn(const api_session_http::StartTurn& t) override;

  // Records the injection and, when the session can take it (or it asks to interrupt), delivers
  // it as a turn before answering.
  common::Result<api_session_http::InjectOutcome, api_session_http::InjectError> enqueue(
      const std::string& session_id, const api_session_http::InjectTurnRequest& request) override;
  // The oldest queued injection, when the session is starting, idle or failed.
  void deliver_next_injection(const std::string& session_id);
  // False when the session holds queued injections but is between states with no running turn.
  bool try_deliver_next_injection(const std::string& session_id);

  const Store& store() const { return store_; }
  std::shared_ptr<std::mutex> session_lock_for_id(const std::string& id);
  // Graceful stop first, the tree kill after the grace period; true when it had to kill.
  bool interrupt_session(const std::string& id, ravelproc::NativeProcess& process);

  // An interrupted or terminated session's card gives up its lease.
  void release_board_lease(const std::string& id) {
    if (board_) (void)board::release_agent_lease(board_->agents, id);
  }

  std::chrono::milliseconds interrupt_grace{5000};
  // The running turn's process, taken out of the table (none when no turn runs).
  std::shared_ptr<ravelproc::NativeProcess> take_running_for_kill(const std::string& id) {
    return take_running(id);
  }

 private:
  using Handle = std::shared_ptr<ravelproc::NativeProcess>;
  Handle take_running(const std::string& id);
  void put_running(const std::string& id, Handle h);
  void turn_finished(const std::string& id, const Handle& h);
  // Starts the backend of a turn already begun in the store; the error is the start's text.
  common::Result<void> launch_turn(const std::string& id, const SessionRecord& current,
                                   const api_session_http::HeadlessTurnPlan& plan,
                                   const TurnRecord& turn);
  common::Result<json, api_session_http::InjectError> deliver_injection(const std::string& id,
                                                                        std::uint64_t seq,
                                                                        bool interrupt_running);

  // The sender note of a failed or superseded directive that has a sender and no turn.
  void notify_directive_sender(const std::string& session_id, const json& injection);

  Store store_;
  std::shared_ptr<board::BoardService> board_;
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
  std::mutex turns_mu_;
  // One delivery at a time: a turn's end and an interrupting injection may both deliver, and
  // neither may see the other's injection half-delivered (it would be left queued for good).
  std::recursive_mutex delivery_mu_;
  std::unordered_map<std::string, Handle> turns_;
};

// One service per state directory, shared by the HTTP routes and the daemon's request handler.
// The daemon passes its board; the service made first for a state directory keeps the board it
// was made with.
std::shared_ptr<Service> service_for(const std::filesystem::path& state,
                                     std::shared_ptr<board::BoardService> board = nullptr);

// Daemon start-up: drop the records of failed and terminated sessions, then settle the sessions
// that were mid-turn. Returns a failure text for the daemon's event log.
common::Result<void> startup_pass(const std::filesystem::path& state);

// The daemon's API-session kill: "NotFound" or "KillTimeout" as the error text.
common::Result<void> terminate_api_session(Service& service, const std::string& id);

}  // namespace dorv::daemon::api_sessions
