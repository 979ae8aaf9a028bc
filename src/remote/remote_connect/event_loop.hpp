#pragma once
// The remote session's event loop: one thread owns the connection and the loop state and polls.
// It answers the service's events, carries terminal output out and operator input in, keeps the
// connection alive, and while the connection is down keeps the session, buffers terminal output
// and waits for the reconnection, after which it resumes where it stopped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "remote/remote_connect/bridge.hpp"
#include "remote/remote_connect/connection.hpp"
#include "remote/remote_connect/proxy_context.hpp"
#include "remote/remote_connect/session.hpp"
#include "remote/remote_connect/sudo.hpp"
#include "remote/remote_connect/terminal.hpp"
#include "strict_json/optional_json.hpp"
#include "runner/remote_connect/mirror.hpp"
#include "runner/runner/forwarders.hpp"

namespace dorv::remote_connect {

using transport::Message;
using transport::RemoteConnection;

inline constexpr std::string_view kLost = "remote connection lost";
inline constexpr std::uint64_t kMaxShownBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMaxPendingBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxQueuedInput = 1024 * 1024;
inline constexpr std::size_t kMaxInputFrame = 4096;

// Outbound terminal frames kept while the connection is down; terminal bytes are capped and the
// oldest output goes first, reported as a gap; text frames are never dropped.
struct PendingOutput {
  std::deque<Message> frames;
  std::uint64_t queued_bytes = 0;
  std::uint64_t dropped_bytes = 0;
  strict_json::OptionalJson snapshot;

  void push(Message frame);
  void clear();
  bool empty() const { return frames.empty() && dropped_bytes == 0; }
  nlohmann::ordered_json gap_event() const;
};

struct ConsoleSize {
  std::uint16_t rows = 0, cols = 0;
  friend bool operator==(const ConsoleSize&, const ConsoleSize&) = default;
};

struct RemoteLoopState {
  runner::Pipe<mirror::MirrorMessage>::Sender console;
  std::shared_ptr<mirror::Counters> counters;  // shown (queued) and hidden (dropped) bytes
  bool stdout_is_terminal = false;
  SudoBlock sudo;
  terminal::RemoteTerminal terminal;
  std::optional<ConsoleSize> console_size;
  std::optional<runner::Pipe<runner::TerminalSize>::Receiver> sizes;
  bool client_sizes_terminal = false;
  PendingOutput pending_output;
  std::optional<RemoteProxyContext> proxy_context;
  std::unique_ptr<bridge::ModelBridge> proxy_bridge;
  std::optional<std::string> grant, control_prompt, awaited_grant;
  std::optional<std::pair<std::string, bool>> last_answer;
  strict_json::OptionalJson stashed_sudo_state;
  std::optional<std::chrono::steady_clock::time_point> restore_at;
  ConsoleSize nudged_size, restore_size;
  bool accepted = false;
  bool control_granted = false;
  bool input_dropped_reported = false;
  bool interactive = false;
  bool resume_supported = false;
  bool resuming = false;

  RemoteLoopState(runner::Pipe<mirror::MirrorMessage>::Sender c,
                  std::shared_ptr<mirror::Counters> k, bool stdout_terminal)
      : console(std::move(c)), counters(std::move(k)), stdout_is_terminal(stdout_terminal) {}
};

// What a reconnection and the loop's inputs need.
struct LoopInputs {
  transport::RemoteSession session;
  std::optional<runner::Pipe<std::string>::Receiver> input;  // local lines
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct Exit {
  int code = 0;
};
struct Lost {
  bool after_restart = false;
};
using LoopOutcome = std::variant<Exit, Lost, common::Error>;

// Serves the session until it ends: the exit code, or the failure text.
common::Result<int> run_event_loop(LoopInputs& inputs, RemoteLoopState& state,
                                   std::unique_ptr<RemoteConnection> connection);
LoopOutcome serve_connection(LoopInputs& inputs, RemoteLoopState& state, RemoteConnection& c);

// Compact JSON as one text frame; any failure is "remote connection lost".
common::Result<void> send_event(RemoteConnection& c, const nlohmann::ordered_json& event);
nlohmann::ordered_json caps_event();
void print_notice(RemoteLoopState& state, std::string text);
// Waits at most 250 ms for the console writer to catch up.
void sync_console(RemoteLoopState& state);
common::Result<void> pty_size_if_client_sized(RemoteLoopState& state, RemoteConnection& c);
// Up to 64 of the bridge's frames onto the connection, none while it is backpressured; whether
// any went, or "remote connection lost".
common::Result<bool> pump_proxy_frames(bridge::ModelBridge* bridge, RemoteConnection& c);
// Handles a pty_open, pty_resize or pty_kill; false when the event is not one it takes.
common::Result<bool> handle_terminal_event(RemoteLoopState& state, const nlohmann::json& event,
                                           RemoteConnection& c);

// Remote control grants.
Event handle_local_input(LoopInputs& inputs, RemoteLoopState& state);
void prompt_control_request(RemoteLoopState& state, const std::string& id);
nlohmann::ordered_json control_response_event(const std::string& id, bool allow);
void reset_control(RemoteLoopState& state);
void handle_control_request(RemoteLoopState& state, const nlohmann::json& event);
void handle_control_granted(RemoteLoopState& state, const nlohmann::json& event);
common::Result<void> handle_control_revoked(RemoteLoopState& state, RemoteConnection& c);
common::Result<void> reconcile_control(RemoteLoopState& state, RemoteConnection& c,
                                       const nlohmann::json& resume);

// The sudo exchange's view of the console writer.
class LoopConsole final : public SudoConsole {
 public:
  explicit LoopConsole(RemoteLoopState& s) : s_(s) {}
  void line(const std::string& text) override;
  void prompt(const std::string& text) override;
  void hold_output(bool hold) override;
  void input_ended(bool ended) override;
  bool open_hidden_prompt(std::uint8_t attempt) override;

 private:
  RemoteLoopState& s_;
};

}  // namespace dorv::remote_connect
