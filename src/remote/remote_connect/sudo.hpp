#pragma once
// The client's side of remote sudo: the operator's `sudo_request` and `sudo_drop`, the local
// consent and hidden password prompt, the sudo leader's events and every `sudo_state` report.
// This platform builds no sudo leader, so requests are answered "unavailable"; the state machine
// serves any leader it is given. The password goes only to the leader, never over the connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dorv::remote_connect {

inline constexpr std::string_view kOperator = "your helper";
inline constexpr std::uint8_t kSudoAttempts = 3;

enum class SudoState : std::uint8_t {
  idle,
  active,  // `until` 0: no end, sudo works without a password
  probing,
  awaiting_consent,
  awaiting_password,
  verifying,
  dropping,
};

struct LeaderEvent {
  enum class Kind : std::uint8_t {
    ask_consent,
    passwordless,
    accepted,
    rejected,
    unavailable,
    off,
    expired,
    closed
  };
  Kind kind;
  std::uint64_t until = 0;
};

// The local process that validates the password and grants sudo.
class SudoLeader {
 public:
  virtual ~SudoLeader() = default;
  // One control line ("probe\n", "drop\n", "validate\n<password>\n"), written whole and flushed.
  virtual bool write_all(std::string_view bytes) = 0;
  // The next event without blocking; `closed` once its channel ends.
  virtual std::optional<LeaderEvent> poll() = 0;
};

// What the sudo exchange needs from the local console.
class SudoConsole {
 public:
  virtual ~SudoConsole() = default;
  virtual void line(const std::string& text) = 0;
  virtual void prompt(const std::string& text) = 0;
  virtual void hold_output(bool hold) = 0;
  virtual void input_ended(bool ended) = 0;
  // Opens a prompt that does not echo; false where typing cannot be hidden.
  virtual bool open_hidden_prompt(std::uint8_t attempt) = 0;
};

struct SudoBlock {
  std::unique_ptr<SudoLeader> leader;
  SudoState state = SudoState::idle;
  std::uint64_t until = 0;
  std::uint8_t attempt = 0;
  std::optional<std::string> request_id;
};

using Event = std::optional<nlohmann::ordered_json>;

nlohmann::ordered_json sudo_state_event(const std::optional<std::string>& request_id,
                                        std::string_view state, std::optional<std::uint64_t> until);
std::string with_yes_no_hint(std::string_view question, bool default_yes);

Event handle_sudo_request(SudoBlock& b, const nlohmann::json& event, bool terminal_present,
                          bool control_granted, SudoConsole& console);
Event handle_sudo_drop(SudoBlock& b, SudoConsole& console);
Event poll_sudo_leader(SudoBlock& b, SudoConsole& console);
// One chunk of local input while a sudo question is open; the chunk is wiped.
Event handle_sudo_input(SudoBlock& b, std::string& chunk, SudoConsole& console);
Event finish_sudo(SudoBlock& b, std::string_view reason, const std::string& text,
                  SudoConsole& console);
void stop_sudo_leader(SudoBlock& b);
void cancel_sudo(SudoBlock& b, SudoConsole& console);
// After a reconnection: the state restated, else the stash, else "dropped" for what the service
// still believes (`resume` is the hello's resume object or null).
Event reconcile_sudo(SudoBlock& b, Event& stashed, const nlohmann::json& resume);

}  // namespace dorv::remote_connect
