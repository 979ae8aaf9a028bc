#pragma once
// The PTY pump: joins the user's terminal to the agent's pseudo-terminal for one interactive
// run. One loop on the calling thread takes events (input chunks, resizes, the end of output)
// from one channel; small threads only read or wait and post. Every input byte passes the Ctrl+C
// detector and the paste filter on its way to the child; every output byte passes the mode
// tracker, the query responder, the title filter and newline translation on its way to the
// screen.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "core/launch_plan/records.hpp"
#include "ravelproc/pty.hpp"
#include "runner/session/terminal_state.hpp"
#include "runner/terminal_queries/answer.hpp"
#include "runner/voice/voice.hpp"
#include "ui/toast/compositor/compositor.hpp"

namespace dorv::session {

template <class T>
using Channel = common::Channel<T>;

struct PumpStdin {
  std::string bytes;
};
struct PumpConsoleInput {
  std::string bytes;
};
struct PumpResize {
  std::uint16_t rows = 0, cols = 0;
};
struct PumpOutputClosed {};
using PumpEvent = std::variant<PumpStdin, PumpConsoleInput, PumpResize, PumpOutputClosed>;

// Extra input for the child (dropped files, voice text), merged by the launch.
using ExtraInput = std::shared_ptr<Channel<std::string>>;

// The session's interactive hooks; an empty tick does nothing. The voice controller, when
// voice is on, hears the F3 keys of the input and types its transcripts into the agent.
struct InteractiveHooks {
  std::function<std::optional<std::string>(ravelproc::NativePtyProcess&)> tick;
  voice::VoiceController* voice = nullptr;
};

struct PtyPumpOptions {
  bool trace = false;
  std::optional<terminal_queries::TerminalQueryResponder> responder;  // absent: no answers
  std::shared_ptr<ChildTerminalState> child_terminal;                 // the mode tracker
  bool newline_translation = false;
  bool antigravity = false;
  // Where the user's terminal is: the input descriptor and the screen.
  int stdin_fd = 0;
  Writer screen;  // standard output when empty
  // Reads the user's terminal size; standard output, error and input are asked when empty.
  std::function<std::optional<std::pair<std::uint16_t, std::uint16_t>>()> console_size;
  // Whether input and output are the user's terminal (decides Ctrl+C detection in stdin).
  std::optional<bool> interactive_stdin;
  // The toast overlay drawn over the agent's screen; absent: output goes straight to the screen.
  std::optional<toast::compositor::OverlayConfig> overlay;
  // The graphics header shown above the session, redrawn on every resize.
  std::optional<launch_plan::GraphicsConfig> graphics_header;
};

// Ends the session of a Ctrl+C: records why the child was not handed to the daemon and ends its
// tree.
int handle_pty_ctrl_c(ravelproc::NativePtyProcess& pty, bool verbose);
// The child's exit code within one second, else 1.
std::int32_t pty_child_exit_code(ravelproc::NativePtyProcess& pty);

// Writes "<seconds since start, two decimals> <message>" as a diagnostic line and to the
// verbose log when one is open.
void trace_line(std::string_view message);

// The console window's rows and columns, when a standard handle is a terminal.
std::optional<std::pair<std::uint16_t, std::uint16_t>> query_console_size();

// Runs until the child's session ends; returns its exit code (negative for a signal).
std::int32_t run_pty_pump(ravelproc::NativePtyProcess& pty, std::atomic<bool>& interrupted,
                          InteractiveHooks& hooks, ExtraInput extra_rx, bool trace,
                          PtyPumpOptions options);

}  // namespace dorv::session
