#pragma once
// The shared record of what the agent switched on in the user's terminal during a PTY session:
// its modes (see child_modes.hpp) and the keyboard-protocol levels it pushed. The output reader
// feeds it; the session owner writes the undo bytes when the session ends, on every path.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runner/session/child_modes.hpp"

namespace dorv::session {

struct KeyboardProtocolTracker {
  std::string buffer;       // the sequence being matched; empty outside one
  std::uint64_t depth = 0;  // pushes the child has not popped
  void observe(std::string_view chunk);
};

// Two parts with a lock each; no operation holds both locks at once.
struct ChildTerminalState {
  std::mutex modes_mu;  // "child modes lock"
  ChildModes modes;
  std::mutex keyboard_mu;  // "keyboard tracker lock"
  KeyboardProtocolTracker keyboard;
};

struct TerminalRestoreGuard {
  std::shared_ptr<ChildTerminalState> state;
  bool pop_owed = false;  // the session itself pushed one keyboard level
  void restore(const std::function<void(std::string_view)>& write);
};

// Writes bytes somewhere (standard output in a session, a buffer in tests).
using Writer = std::function<void(std::string_view)>;

// Present only when standard input and output are both terminals: input goes raw and the
// terminal is asked to report key event types (one keyboard level, owed back at the end).
std::optional<TerminalRestoreGuard> create_child_terminal_tracker();
void observe_child_output(ChildTerminalState& state, std::string_view chunk);
std::uint64_t take_keyboard_depth(ChildTerminalState& state);
std::string child_restore_sequence(ChildTerminalState& state);
// The undo sequence followed by one keyboard pop per level the child left pushed.
std::string restore_sequence_bytes(ChildTerminalState& state);
void restore_child_terminal(ChildTerminalState& state);
void restore_child_terminal_via(ChildTerminalState& state, const Writer& write);
// The full restore at the end of a PTY session: undo, pops, the fixed reset, the owed pop, then
// input leaves raw mode.
void restore_terminal_on_exit(TerminalRestoreGuard& guard);
void restore_terminal_on_exit_via(TerminalRestoreGuard& guard, const Writer& write);

// Every mouse reporting mode, focus events and bracketed paste off, cursor shown.
inline constexpr std::string_view kTerminalReset =
    "\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?1004l\x1b[?2004l\x1b[?25h";

}  // namespace dorv::session
