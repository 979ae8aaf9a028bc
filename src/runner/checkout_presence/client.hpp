#pragma once
// The client side of the daemon's checkout claims: which checkout a directory is, the session's
// presence (a TCP connection to the daemon's wire port held open for the whole session), claims
// with their restart grace, the claim intent files that let a claim survive a daemon restart, and
// the lookup of who holds a checkout.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "core/claim_record.hpp"

namespace dorv::checkout_presence {

using claim_record::CheckoutKey;
using claim_record::CheckoutOccupant;

// An open connection to the daemon; closed when destroyed.
class Connection {
 public:
  explicit Connection(int fd = -1) : fd_(fd) {}
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  int fd() const { return fd_; }
  void close();

 private:
  int fd_;
};

// The kinds a claim failure is told apart by.
enum class ClaimErrorKind { already_held, not_found, other };
struct ClaimError {
  ClaimErrorKind kind = ClaimErrorKind::other;
  std::string text;
  const std::string& message() const { return text; }
};

// None outside a Git checkout; git's or canonicalisation's failure is the error.
common::Result<std::optional<CheckoutKey>> checkout_key_for_path(const std::filesystem::path& dir);

// "dorv-<pid>-<start seconds>" of this process.
std::string checkout_session_id();
CheckoutOccupant launch_occupant(std::string tool, std::optional<std::string> run);

// One request line to the daemon of the state directory and its reply line, with the connection
// still open (2 s to connect, read and write).
struct SentRequest {
  Connection conn;
  std::string reply;
};
common::Result<SentRequest> send_checkout_request(const std::filesystem::path& state,
                                                  std::string_view request_json);

std::string present_request(const CheckoutKey& key, const CheckoutOccupant& occupant);
std::string who_request(const CheckoutKey& key, const std::optional<std::string>& exclude);
std::string claim_request(const CheckoutKey& key, std::string_view session, bool restoring);
std::string release_request(const CheckoutKey& key, std::string_view session, bool force);

// The reply's variant and its members, as far as the clients read them.
struct Reply {
  std::string op;
  std::vector<CheckoutOccupant> occupants;  // `others` of present, `occupants` of who
  bool released = false;
  std::string reason;
  std::optional<CheckoutOccupant> holder;
};
common::Result<Reply> parse_reply(std::string_view line);

struct Announced {
  Connection conn;
  std::vector<CheckoutOccupant> others;
};
common::Result<Announced> announce_presence(const std::filesystem::path& state,
                                            const CheckoutKey& key,
                                            const CheckoutOccupant& occupant);
// Retries the daemon's restart grace every 100 ms for up to 5 s.
common::Result<void, ClaimError> claim_checkout(const std::filesystem::path& state,
                                                const CheckoutKey& key, std::string_view session,
                                                bool restoring);
std::optional<CheckoutOccupant> claiming_occupant(const std::vector<CheckoutOccupant>& who);
// The occupant holding the claim of the checkout of `dir`, leaving `exclude` out.
common::Result<std::optional<CheckoutOccupant>> find_claiming_occupant(
    const std::filesystem::path& state, const std::filesystem::path& dir,
    const std::optional<std::string>& exclude);

std::filesystem::path claim_intent_path(const std::filesystem::path& state,
                                        std::string_view session);
common::Result<void> set_claim_intent(const std::filesystem::path& path, bool on);

// What the presence thread needs of the daemon client: starting the daemon again after it went
// away; `disable` says the failure ends presence (permission, a newer daemon).
struct EnsureOutcome {
  bool ok = true;
  bool disable = false;
  std::string error;
};
using EnsureDaemon = std::function<EnsureOutcome(const std::filesystem::path& state)>;

// One launch's presence: its thread watches the connection and reconnects (and restores the claim)
// when the daemon restarts. Stopping wakes it at once, also in a back-off sleep.
class CheckoutPresence {
 public:
  CheckoutPresence() = default;
  ~CheckoutPresence();
  CheckoutPresence(const CheckoutPresence&) = delete;
  CheckoutPresence& operator=(const CheckoutPresence&) = delete;
  // Ends the thread, prints its message, removes the claim intent file.
  void stop();
  const std::string& session_id() const { return session_; }
  const std::filesystem::path& intent_path() const { return intent_; }

 private:
  friend common::Result<std::unique_ptr<CheckoutPresence>, ClaimError> start_checkout_presence(
      const std::filesystem::path&, const std::filesystem::path&, std::string,
      std::optional<std::string>, bool, std::atomic<bool>&, EnsureDaemon);
  void run(std::filesystem::path state, CheckoutKey key, CheckoutOccupant occupant, Connection conn,
           std::atomic<bool>* interrupt, EnsureDaemon ensure);
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  std::string session_;
  std::filesystem::path intent_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<std::string> message_;
  std::jthread thread_;
  bool stopped_ = false;
};

// Presence (and, when `claim`, the claim) of the checkout holding `cwd`; none outside a checkout
// for a launch that does not claim.
common::Result<std::unique_ptr<CheckoutPresence>, ClaimError> start_checkout_presence(
    const std::filesystem::path& state, const std::filesystem::path& cwd, std::string tool,
    std::optional<std::string> run, bool claim, std::atomic<bool>& interrupt, EnsureDaemon ensure);

}  // namespace dorv::checkout_presence
