#pragma once
// The local console's one writer while a session is controlled remotely: mirrored output,
// notices of the remote connection and an optional one-line status bar reach the console only
// through this thread, so they never interleave; its own mode tracker switches off at the end
// whatever the mirrored output switched on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runner/runner/forwarders.hpp"
#include "runner/session/terminal_state.hpp"

namespace dorv::remote_connect::mirror {

struct Output {
  std::string bytes;
};
struct Notice {
  std::string text;
};
struct Text {
  std::string text;
};
struct AtLineStart {
  bool value = false;
};
struct Hold {
  bool on = false;
};
struct Finish {
  std::shared_ptr<std::promise<void>> ack;
};
// Leaves the console clean (status line removed, the current line ended), then answers.
struct Sync {
  std::shared_ptr<std::promise<void>> ack;
};
struct Status {
  std::string text;
};
struct ClearStatus {
  std::string text;
};
using MirrorMessage =
    std::variant<Output, Notice, Text, AtLineStart, Hold, Finish, Sync, Status, ClearStatus>;

// Every mouse mode, focus events, bracketed paste and win32 input mode off (93 bytes).
inline constexpr std::string_view kMirrorReset =
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l\x1b[?1006l"
    "\x1b[?1015l\x1b[?1016l\x1b[?2004l\x1b[?9001l";

struct WriterIo {
  session::Writer write;  // the console; flushed by the caller's writer
  // The console's columns, none when unknown.
  std::function<std::optional<std::uint16_t>()> columns;
  // The remote side's filter of mirrored output (keeps back unfinished sequences, drops what
  // must not reach this terminal); absent passes the bytes as they are.
  std::function<std::string(std::string& carry, std::string_view chunk)> filter;
};

struct Counters {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> dropped{0};
};

// The writer's state and steps; `run_mirror_writer` feeds it from the channel.
class MirrorWriter {
 public:
  MirrorWriter(WriterIo io, bool status_bar, std::shared_ptr<Counters> counters);
  void handle(MirrorMessage message);
  void write_output(std::string_view chunk);
  void write_notice_line(std::string_view text);
  void draw_status_line();
  void clear_status_line();

 private:
  WriterIo io_;
  bool status_bar_;
  std::shared_ptr<Counters> counters_;
  std::optional<std::string> status_;
  bool at_line_start_ = true;
  bool output_shown_ = false;
  std::optional<std::vector<std::string>> held_;
  std::string carry_;
  session::ChildTerminalState tracker_;
};

void run_mirror_writer(runner::Pipe<MirrorMessage>::Receiver in, WriterIo io, bool status_bar,
                       std::shared_ptr<Counters> counters);

}  // namespace dorv::remote_connect::mirror
