#pragma once
// Native console input: the shared state a capture worker fills with translated key events, the
// translation of one key event into the bytes a Unix-style terminal would send, the blocking read
// of the next event, stop, and the optional key trace.
#include <termios.h>
#include "common/error.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/io_error.hpp"

namespace ravelproc::terminal_input {

struct TerminalInputEvent {
  std::string bytes;
  std::uint16_t vk = 0;
  std::uint16_t repeat = 1;
  bool submit = false;
  bool shift = false, ctrl = false, alt = false;
  friend bool operator==(const TerminalInputEvent&, const TerminalInputEvent&) = default;
};

struct TerminalInputError {
  enum class Kind { Closed, Timeout, Io, Other } kind;
  common::IoError io{};
  std::string text;
  std::string message() const;
};

// A console key event record.
struct KeyEvent {
  bool key_down = true;
  std::uint16_t repeat = 1;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint16_t unicode = 0;  // one UTF-16 code unit
  std::uint32_t control =
      0;  // RIGHT_ALT 0x1, LEFT_ALT 0x2, RIGHT_CTRL 0x4, LEFT_CTRL 0x8, SHIFT 0x10
};

struct Queue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<TerminalInputEvent> events;
  bool closed = false;
  // What the capture worker does for each batch: push in arrival order, then wake the readers.
  void push(TerminalInputEvent e);
  void close();
};

// The terminal settings a capture saved: the descriptor, the mode before capture and the one set.
struct SavedConsole {
  int fd = -1;
  termios previous{};
  termios capture{};
};

struct NativeTerminalInput {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::mutex worker_mu;
  // The capture worker; stop() requests its stop (and raises `stop_requested`), then joins it.
  std::jthread worker;
  std::mutex console_mu;
  std::optional<SavedConsole> console;

  NativeTerminalInput() = default;
  NativeTerminalInput(const NativeTerminalInput&) = delete;
  NativeTerminalInput& operator=(const NativeTerminalInput&) = delete;
  ~NativeTerminalInput();  // stop, its result discarded
};

std::unique_ptr<NativeTerminalInput> new_state();
// The oldest event, or Closed / Timeout. Negative or not-a-number timeouts count as 0.
common::Result<TerminalInputEvent, TerminalInputError> read_event(
    Queue& queue, std::optional<double> timeout_secs);
common::Result<void, common::IoError> stop(NativeTerminalInput& input);

std::optional<TerminalInputEvent> translate_key_event(const KeyEvent& ev);
TerminalInputEvent finish_event(const KeyEvent& ev, TerminalInputEvent event);
// An event carrying explicit bytes with the key facts of `ev`.
TerminalInputEvent input_event_from_bytes(const KeyEvent& ev, std::string bytes);
double unix_time_secs();
// Writes one trace line when RAVELPROC_NATIVE_TERMINAL_INPUT_TRACE_PATH names a target ("-" is
// standard error; a file is created owner-only, since the trace holds keystrokes).
void trace(const std::string& line);

// Body of the console-input adapter thread: hands each event to `adapt` and sends non-empty
// results with `send` (which returns false once the receiving side is gone).
void run_adapter(std::shared_ptr<Queue> queue,
                 const std::function<std::string(const TerminalInputEvent&)>& adapt,
                 const std::function<bool(std::string)>& send);
// Body of the standard-input line reader: sends each line (line end kept) until end of input,
// a read error or a failed send.
void forward_stdin_lines(int fd, const std::function<bool(std::string)>& send);

}  // namespace ravelproc::terminal_input
