/*
 * Tracks what the child switches on in the user's terminal and undoes it when the session ends. A
 * session opens with create_child_terminal_tracker, which turns input raw and pushes one keyboard
 * level; observe_child_output then feeds each chunk to the two trackers, each under its own lock.
 * The restore functions zero the keyboard depth as they read it, so pops already written are not
 * sent twice.
 */
#include "runner/session/terminal_state.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <utility>

#include "common/write_all.hpp"

namespace dorv::session {
namespace {

constexpr std::string_view kPop = "\x1b[<1u";

void write_stdout(std::string_view bytes) {
  // A restore that cannot be written has nowhere to report to.
  (void)common::write_all(STDOUT_FILENO, bytes);
}

// The console input's mode before the session, so leaving raw mode gives the user's own back.
std::mutex g_saved_mu;
std::optional<termios> g_saved_input;

}  // namespace

// Matches ESC [ > digits u (a push) and ESC [ < digits u (a pop) byte by byte. The partial match
// stays in buffer between calls, so a sequence may span chunks.
void KeyboardProtocolTracker::observe(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (buffer.empty()) {
      const void* esc = std::memchr(chunk.data() + i, 0x1b, chunk.size() - i);
      if (!esc) return;
      i = static_cast<std::size_t>(static_cast<const char*>(esc) - chunk.data());
      buffer.push_back('\x1b');
      continue;
    }
    const char c = chunk[i];
    // The byte that breaks a match may itself be the ESC that opens the next one, so it is kept as
    // a new start.
    const auto abandon = [&] {
      buffer.clear();
      if (c == '\x1b') buffer.push_back(c);
    };
    if (buffer.size() == 1) {
      if (c == '[')
        buffer.push_back(c);
      else
        abandon();
      continue;
    }
    if (buffer.size() == 2) {
      if (c == '>' || c == '<')
        buffer.push_back(c);
      else
        abandon();
      continue;
    }
    if (c >= '0' && c <= '9') {
      // With at most 14 digits the pop count below stays under 10^14 and cannot overflow 64 bits.
      if (buffer.size() - 3 >= 14) {
        abandon();
        continue;
      }
      buffer.push_back(c);
      continue;
    }
    if (c == 'u') {
      const bool push = buffer[2] == '>';
      const std::string_view digits = std::string_view(buffer).substr(3);
      if (push) {
        if (depth != std::numeric_limits<std::uint64_t>::max()) ++depth;
      } else {
        std::uint64_t n = 0;
        for (char d : digits) n = n * 10 + static_cast<std::uint64_t>(d - '0');
        // A pop without a number counts as one, and the depth stops at zero: from depth 3, a pop
        // of 2 leaves 1 and a pop of 5 leaves 0.
        if (digits.empty()) n = 1;
        depth = n >= depth ? 0 : depth - n;
      }
      buffer.clear();
      continue;
    }
    abandon();
  }
}

std::optional<TerminalRestoreGuard> create_child_terminal_tracker() {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return std::nullopt;
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return std::nullopt;
  {
    std::lock_guard lk(g_saved_mu);
    // Only the first mode read is kept, since a later call could find the terminal already raw.
    if (!g_saved_input) g_saved_input = t;
  }
  termios raw = t;
  // Without ISIG, Ctrl+C arrives as byte 0x03 instead of raising SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return std::nullopt;
  TerminalRestoreGuard guard;
  guard.state = std::make_shared<ChildTerminalState>();
  // Report event types (level 2), so a Ctrl+C release is told apart from its press.
  constexpr std::string_view kPush = "\x1b[>2u";
  // The pop is owed only if the whole push was written.
  guard.pop_owed =
      ::write(STDOUT_FILENO, kPush.data(), kPush.size()) == static_cast<ssize_t>(kPush.size());
  return guard;
}

void observe_child_output(ChildTerminalState& state, std::string_view chunk) {
  {
    std::lock_guard lk(state.keyboard_mu);
    state.keyboard.observe(chunk);
  }
  std::lock_guard lk(state.modes_mu);
  state.modes.observe(chunk);
}

std::uint64_t take_keyboard_depth(ChildTerminalState& state) {
  std::lock_guard lk(state.keyboard_mu);
  return std::exchange(state.keyboard.depth, 0);
}

std::string child_restore_sequence(ChildTerminalState& state) {
  std::lock_guard lk(state.modes_mu);
  return state.modes.take_restore_sequence();
}

std::string restore_sequence_bytes(ChildTerminalState& state) {
  std::string out = child_restore_sequence(state);
  for (std::uint64_t n = take_keyboard_depth(state); n > 0; --n) out += kPop;
  return out;
}

// Both values are taken under their locks, which are released before write runs, so a slow writer
// does not hold up observe_child_output.
void restore_child_terminal_via(ChildTerminalState& state, const Writer& write) {
  const std::string undo = child_restore_sequence(state);
  if (!undo.empty()) write(undo);
  const std::uint64_t depth = take_keyboard_depth(state);
  if (depth != 0) {
    std::string pops;
    for (std::uint64_t n = depth; n > 0; --n) pops += kPop;
    write(pops);
  }
}

void restore_child_terminal(ChildTerminalState& state) {
  restore_child_terminal_via(state, write_stdout);
}

void TerminalRestoreGuard::restore(const std::function<void(std::string_view)>& write) {
  if (state) restore_child_terminal_via(*state, write);
  if (pop_owed) {
    pop_owed = false;
    write(kPop);
  }
}

// The child's levels were pushed on top of the session's own, so they are popped first and the
// owed pop goes last.
void restore_terminal_on_exit_via(TerminalRestoreGuard& guard, const Writer& write) {
  if (guard.state) restore_child_terminal_via(*guard.state, write);
  write(kTerminalReset);
  guard.restore(write);
}

void restore_terminal_on_exit(TerminalRestoreGuard& guard) {
  restore_terminal_on_exit_via(guard, write_stdout);
  std::lock_guard lk(g_saved_mu);
  if (g_saved_input) ::tcsetattr(STDIN_FILENO, TCSANOW, &*g_saved_input);
}

}  // namespace dorv::session
