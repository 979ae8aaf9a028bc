/*
 * Connects the user's terminal to a session's worker over a loopback socket and returns the exit
 * code for the command. attach_to_session repeats the handshake while the worker is briefly
 * unavailable, then starts a thread that prints worker output and puts the exit code in an
 * ExitCell, while the calling thread forwards keys or just waits. An interrupt leads either to a
 * hand-off that ends the session or to leaving it in the background, after a prompt where somebody
 * can answer. The output thread is joined before the terminal is restored, so no session output
 * follows the restoring sequences.
 */
#include "daemon/attach/attach.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/write_all.hpp"
#include "core/process_scan/scan.hpp"
#include "ravelproc/terminal_caps.hpp"
#include "runner/session/ctrl_c_recorder.hpp"
#include "runner/session/pty_pump.hpp"
#include "runner/session/terminal_state.hpp"

namespace dorv::daemon::attach {

namespace fs = std::filesystem;
namespace rq = wire::request;
namespace rs = wire::response;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kBusy = "session already has an attached client";

// One lock for everything this client writes to standard output, so an output chunk is never
// cut by another write.
std::mutex g_stdout_mu;

// Takes no lock itself: the output thread and the restorer hold g_stdout_mu around it, and the
// handshake calls it before the output thread exists.
void write_stdout(const AttachConsole& con, std::string_view bytes) {
  if (con.out)
    con.out(bytes);
  else
    (void)common::write_all(STDOUT_FILENO, bytes);
}

// The variant name a notice shows.
std::string_view signal_name(ConsoleSignal s) {
  // Indexed by the enumerator's numeric value, so the order here has to match ConsoleSignal.
  static constexpr std::string_view kNames[] = {"CtrlC",      "CtrlBreak",    "CtrlClose",
                                                "CtrlLogoff", "CtrlShutdown", "Term",
                                                "Hup",        "Quit",         "Unknown"};
  return kNames[static_cast<std::size_t>(s)];
}

// Records the moment on two clocks: the Unix time is reported in the Ctrl+C profile, the Clock
// time measures how long the hand-off took.
AttachOutcome interrupted_now() {
  AttachOutcome o;
  o.interrupted = true;
  o.observed_at_ms = common::unix_ms_now();
  o.observed_at = Clock::now();
  return o;
}

AttachOutcome finished(std::int32_t code) {
  AttachOutcome o;
  o.code = code;
  return o;
}

// Connection losses worth another handshake within the retry window; other kinds end the
// attachment attempt at once.
bool transient(common::IoKind k) {
  using K = common::IoKind;
  return k == K::ConnectionReset || k == K::ConnectionAborted || k == K::BrokenPipe;
}

// Lines of the worker's stream: read in blocks, split at line feeds, the rest kept for the next
// line (the worker may send output in the same segment as its handshake reply).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Got { Line, End, Error };
  // Returns a line with its line feed. For example, "ab" followed by a block "c\nd" yields "abc\n"
  // and keeps "d" for the next call. Blocks until a line, the end of the stream or an error.
  Got next(std::string& line, int& err) {
    while (true) {
      if (const auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        line.assign(buf_, 0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Got::Line;
      }
      // The bytes so far hold no line feed, so the next search starts after them and a long line
      // is not scanned again for each block.
      scanned_ = buf_.size();
      char block[kReadBuffer];
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return Got::Error;
      }
      if (n == 0) {
        // At the end of the stream an unterminated rest is handed out as a last line; the call
        // after that reports End.
        if (buf_.empty()) return Got::End;
        line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return Got::Line;
      }
      buf_.append(block, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

// Keyboard input as chunks: a small thread reads the input descriptor in blocks of at most
// 4096 bytes. It polls with short waits so closing the source joins it, and the next reader of
// the terminal (the background prompt) gets every key.
class InputSource {
 public:
  explicit InputSource(int fd) {
    thread_ = std::jthread([this, fd](std::stop_token st) {
      common::set_thread_name("dorv-attach-input");
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit bounds how long close waits for the thread to notice the stop request; a
        // plain blocking read would hold the join until the next key.
        const int r = ::poll(&p, 1, 50);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of input and read errors leave the loop the same way, and closed_ then tells the
        // receiver that no more chunks will come.
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        chunks_.emplace_back(buf, static_cast<std::size_t>(n));
        cv_.notify_one();
      }
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_one();
    });
  }
  ~InputSource() { close(); }
  struct Next {
    std::optional<std::string> chunk;
    bool disconnected = false;
  };
  // Queued chunks are handed out before the closed state is reported, so keys read just before the
  // end of input are not lost. A timeout gives neither a chunk nor disconnected.
  Next recv_for(Clock::duration wait) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return closed_ || !chunks_.empty(); });
    if (!chunks_.empty()) {
      Next n{std::move(chunks_.front())};
      chunks_.pop_front();
      return n;
    }
    return Next{std::nullopt, closed_};
  }
  // Can be called repeatedly: the destructor calls it again after an explicit close, when the
  // thread is no longer joinable.
  void close() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
  // Declared last so that it is destroyed first, while the mutex, condition variable and queue it
  // uses still exist.
  std::jthread thread_;
};

// The input descriptor in raw mode for the length of one loop.
class RawMode {
 public:
  // Returns the error text, or nothing on success. The old settings are kept only once raw mode is
  // on, so after a failure disable has nothing to put back.
  std::optional<std::string> enable(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return std::string(std::strerror(errno));
    termios raw = t;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::string(std::strerror(errno));
    fd_ = fd;
    saved_ = t;
    return std::nullopt;
  }
  void disable() {
    if (saved_) (void)::tcsetattr(fd_, TCSANOW, &*saved_);
    // Forgetting the saved settings makes a second disable, such as the destructor's, do nothing
    // and not overwrite settings changed since.
    saved_.reset();
  }
  ~RawMode() { disable(); }

 private:
  int fd_ = -1;
  std::optional<termios> saved_;
};

std::optional<std::pair<std::uint16_t, std::uint16_t>> console_size(const AttachConsole& con) {
  return con.size ? con.size() : session::query_console_size();
}

void send_input(daemon_client::SessionStream& w, std::string_view bytes, bool submit) {
  // A dead worker shows up through the output reader; a lost keystroke needs no message.
  (void)daemon_client::write_worker_message_locked(
      w, wire::worker::Input{common::base64::encode(bytes), submit});
}

// The output side of one attachment.
void run_output_reader(LineReader& reader, ExitCell& cell,
                       std::shared_ptr<session::ChildTerminalState> tracker,
                       session::TitleFilterState& title, const AttachConsole& con) {
  std::string line;
  int err = 0;
  while (reader.next(line, err) == LineReader::Got::Line) {
    auto msg = decode_worker_server_line(line);
    if (!msg) continue;
    if (auto* o = std::get_if<wire::worker::Output>(&*msg)) {
      auto bytes = common::base64::decode(o->data_b64);
      if (!bytes) continue;
      // One lock spans tracking, filtering and writing, so the tracked terminal state stays in
      // step with what was shown when the restorer takes the same lock. The title state is kept
      // between chunks.
      std::lock_guard lk(g_stdout_mu);
      if (tracker) session::observe_child_output(*tracker, *bytes);
      const std::string shown = session::filter_title_sequences(title, *bytes);
      if (!shown.empty()) write_stdout(con, shown);
    } else if (auto* e = std::get_if<wire::worker::Exited>(&*msg)) {
      std::lock_guard lk(cell.mu);
      cell.code = e->exit_code;
      return;
    } else if (auto* er = std::get_if<wire::worker::Error>(&*msg)) {
      // A worker error counts as exit code 1, which ends the attachment the way a real exit does.
      common::log::plain("{}", er->message);
      std::lock_guard lk(cell.mu);
      cell.code = 1;
      return;
    }
  }
}

// Runs once per turn of the input loop, at most about 25 ms apart when idle. A resize is sent only
// when the size differs from the last one seen.
void tick_attached_input(daemon_client::SessionStream& w, const AttachConsole& con,
                         std::optional<std::pair<std::uint16_t, std::uint16_t>>& last_size,
                         voice::VoiceController* voice) {
  if (auto now = console_size(con)) {
    if (now != last_size) {
      last_size = now;
      (void)daemon_client::write_worker_message_locked(
          w, wire::worker::Resize{now->first, now->second});
    }
  } else {
    // Forgetting the size means the next one that can be read is sent even if it equals the old
    // one.
    last_size.reset();
  }
  if (!voice) return;
  std::vector<std::string> typed;
  // The hook only collects text; it is sent after tick returns, also when tick reports an error.
  auto err = voice::tick(*voice, [&](std::string_view text) -> std::optional<std::string> {
    typed.emplace_back(text);
    return std::nullopt;
  });
  if (err) common::log::warning("voice tick hook failed: {}", *err);
  // Dictated text is typed, never submitted.
  for (const auto& t : typed) send_input(w, t, false);
}

// Forwards keys until an interrupt, the session's exit or the end of input. An interrupt is tested
// before the exit code, so it wins when both are present.
AttachOutcome run_raw_input_loop(daemon_client::SessionStream& w, std::atomic<bool>& interrupt,
                                 ExitCell& cell, const AttachConsole& con) {
  InputSource source(con.stdin_fd);
  RawMode raw;
  if (auto e = raw.enable(con.stdin_fd)) {
    common::log::warning("failed to enable raw terminal mode: {}", *e);
    source.close();
    return finished(1);
  }
  RawInputState st;
  std::unique_ptr<voice::VoiceController> voice =
      con.make_voice ? con.make_voice() : voice::VoiceController::from_env();
  auto last_size = console_size(con);
  AttachOutcome out;
  while (true) {
    if (interrupt.load()) {
      out = interrupted_now();
      break;
    }
    // The flush is given a time 24 hours ahead so that held bytes count as stale now, however
    // recently they were typed.
    if (auto code = read_exit_code(cell)) {
      // Whatever the paste filter still holds was typed before the session ended.
      const std::string held =
          session::bracketed_paste::flush_stale_pending(st.paste, Clock::now() + 24h);
      if (!held.empty()) send_input(w, held, false);
      out = finished(*code);
      break;
    }
    // The wait ends early if the paste filter's held bytes fall due sooner: with 10 ms left it
    // waits 10 ms, with 40 ms left it waits 25. An overdue, negative time is raised to zero.
    Clock::duration wait = 25ms;
    if (auto stale = session::bracketed_paste::time_until_stale(st.paste, Clock::now()))
      wait = std::clamp<Clock::duration>(*stale, Clock::duration::zero(), 25ms);
    auto next = source.recv_for(wait);
    if (next.disconnected) {
      out = finished(1);
      break;
    }
    if (!next.chunk) {
      const std::string stale =
          session::bracketed_paste::flush_stale_pending(st.paste, Clock::now());
      if (!stale.empty()) send_input(w, stale, false);
    } else {
      RawChunk r = process_raw_chunk(st, *next.chunk);
      // Bytes sharing a chunk with the Ctrl+C report are dropped, as process_raw_chunk returns
      // before filling them in.
      if (r.ctrl_c) {
        out = interrupted_now();
        break;
      }
      if (!r.bytes.empty()) send_input(w, r.bytes, is_submit(r.bytes));
      if (voice) voice::on_f3_keys(*voice, r.f3_presses, r.f3_releases);
    }
    tick_attached_input(w, con, last_size, voice.get());
  }
  voice.reset();
  raw.disable();
  // The reader thread has to be gone before the background prompt reads the same descriptor, or
  // the two would compete for the answer.
  source.close();
  return out;
}

// Used when keys are not forwarded. The 0 it returns on an exit only ends the wait:
// attach_to_session reads the real code from the cell afterwards.
AttachOutcome wait_for_exit_or_interrupt(ExitCell& cell, std::atomic<bool>& interrupt) {
  while (!interrupt.load()) {
    if (read_exit_code(cell)) {
      // The exit code is in; a Ctrl+C that was on its way still counts.
      const auto end = Clock::now() + 500ms;
      while (Clock::now() < end) {
        if (interrupt.load()) return interrupted_now();
        std::this_thread::sleep_for(10ms);
      }
      return finished(0);
    }
    std::this_thread::sleep_for(25ms);
  }
  return interrupted_now();
}

// Undoes what the session switched on in the user's terminal, plus this client's own push.
struct TerminalRestorer {
  session::TerminalRestoreGuard guard;
  const AttachConsole* con = nullptr;
  ~TerminalRestorer() {
    std::lock_guard lk(g_stdout_mu);
    guard.restore([&](std::string_view b) { write_stdout(*con, b); });
  }
};

std::unique_ptr<TerminalRestorer> prepare_terminal_restorer(const AttachConsole& con) {
  auto r = std::make_unique<TerminalRestorer>();
  r->con = &con;
  r->guard.state = std::make_shared<session::ChildTerminalState>();
  // Ask for key event types, so a Ctrl+C report is told apart from its release and F3 releases
  // arrive; owed back when the attachment ends.
  if (!con.out) {
    constexpr std::string_view kPush = "\x1b[>2u";
    // The matching pop is owed only if the push was written; with a substitute output nothing is
    // pushed.
    r->guard.pop_owed = common::write_all(STDOUT_FILENO, kPush);
  }
  return r;
}

}  // namespace

std::string_view background_choice_name(BackgroundChoice c) {
  return c == BackgroundChoice::EndSession ? "EndSession" : "ContinueInBackground";
}

std::optional<std::int32_t> read_exit_code(ExitCell& cell) {
  std::lock_guard lk(cell.mu);
  return cell.code;
}

common::Result<wire::WorkerServerMessage, wire::WireError> decode_worker_server_line(
    std::string_view line) {
  return client::decode_worker_server_line(line);
}

// Only a lone carriage return submits. A chunk such as "ls\r" is still forwarded whole, but
// without the submit mark.
bool is_submit(std::string_view bytes) {
  return bytes == "\r";
}

// Turns one chunk of keys into bytes for the worker and F3 counts. The detector, the F3 counter
// and the paste filter keep their state in st, so one RawInputState has to serve all the chunks of
// an attachment, in order.
RawChunk process_raw_chunk(RawInputState& st, std::string_view chunk, Clock::time_point now) {
  RawChunk out;
  // Only a keyboard-protocol report of Ctrl+C interrupts; the plain byte goes to the agent.
  std::string reports(chunk);
  // Plain 0x03 bytes are removed only from the copy given to the detector, and remain in the bytes
  // that are forwarded.
  std::erase(reports, '\x03');
  if (session_stdin::detect_ctrl_c(st.ctrl_c, reports)) {
    out.ctrl_c = true;
    return out;
  }
  std::string bytes(chunk);
  // Backspace sent as 0x08 becomes 0x7f, so both forms reach the worker as the same key.
  for (char& c : bytes)
    if (c == '\x08') c = '\x7f';
  const auto f3 = voice::count_f3_keys(st.f3, bytes);
  out.f3_presses = f3.presses;
  out.f3_releases = f3.releases;
  out.bytes = session::bracketed_paste::filter_input(st.paste, bytes, now);
  return out;
}

// An unknown signal gives false, so the user is still asked. Ctrl+C, Ctrl+Break and Quit take the
// default branch for the same reason.
bool leaves_nobody(std::optional<ConsoleSignal> s) {
  if (!s) return false;
  switch (*s) {
    case ConsoleSignal::CtrlClose:
    case ConsoleSignal::CtrlLogoff:
    case ConsoleSignal::CtrlShutdown:
    case ConsoleSignal::Term:
    case ConsoleSignal::Hup:
      return true;
    default:
      return false;
  }
}

void eprint_interrupt_notice(std::string_view source, std::optional<ConsoleSignal> signal) {
  if (signal)
    session::trace_line(fmt::format("interrupt reason ({}): {}", source, signal_name(*signal)));
  else
    session::trace_line(fmt::format("interrupt reason ({}): unknown (no probe fired)", source));
}

void eprint_notice_for_last_console_event(std::string_view source) {
  eprint_interrupt_notice(source, session::last_console_ctrl_kind());
}

void note_background_prompt_skipped(std::optional<ConsoleSignal> signal) {
  session::trace_line(fmt::format(
      "interrupt reason {} leaves nobody at the terminal; skipping the background prompt "
      "(ContinueInBackground)",
      signal ? signal_name(*signal) : std::string_view("unknown")));
}

// Success means the daemon confirmed the interrupt; a transport failure, an error reply and an
// unexpected reply all become an error, which lets the caller try the worker directly.
common::Result<void> interrupt_via_daemon(const fs::path& state, const std::string& session_id,
                                          const wire::CtrlCProfile& profile) {
  auto reply = daemon_client::send_daemon_request(state, rq::Interrupt{session_id, profile});
  if (!reply) return common::fail(reply.error().message());
  if (std::holds_alternative<rs::Interrupted>(*reply)) return {};
  if (auto* e = std::get_if<rs::Error>(&*reply)) return common::fail(e->message);
  return common::fail("unexpected daemon response: " + wire::describe_response(*reply));
}

// Asks the daemon to interrupt the session and turns to the worker's own stream only if that
// fails. The stream is shut down last because the fallback still has to write to it.
void hand_off_ctrl_c_and_end(const fs::path& state, const std::string& session_id,
                             daemon_client::SessionStream& stream, std::uint64_t observed_at_ms,
                             Clock::time_point observed_at) {
  const std::uint64_t now_ms = common::unix_ms_now();
  wire::CtrlCProfile p;
  p.cli_pid = static_cast<std::uint32_t>(::getpid());
  p.cli_observed_at_ms = observed_at_ms;
  p.cli_handoff_at_ms = now_ms;
  p.cli_return_ready_at_ms = now_ms;
  p.cli_handoff_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - observed_at).count());
  p.fast_path = true;
  if (auto r = interrupt_via_daemon(state, session_id, p); !r) {
    common::log::warning("failed to hand Ctrl+C to daemon: {}", r.error().message());
    if (auto w = daemon_client::write_worker_message_locked(stream, wire::worker::Interrupt{p}); !w)
      common::log::warning("failed to hand Ctrl+C to daemon worker: {}", w.error().message());
  }
  (void)daemon_client::shutdown_session_stream(stream);
}

std::optional<BackgroundChoice> background_answer_for_key(std::string_view key) {
  using B = BackgroundChoice;
  if (key == "\r" || key == "\n" || key == "y" || key == "Y") return B::ContinueInBackground;
  if (key == "n" || key == "N" || key == "\x1b" || key == "\x03") return B::EndSession;
  // Keyboard-protocol reports: Enter, Esc, y, n and Ctrl+C (press or release alike).
  if (key.size() >= 4 && key.starts_with("\x1b[") && key.back() == 'u') {
    // For "\x1b[99;5u" the parameters are "99;5": code 99 is c and modifier 5 means Ctrl, since
    // the protocol sends 1 plus a bit mask and (5 - 1) & 4 is set. In "99;5:3" the event type
    // after the colon is cut off, leaving the same modifier.
    const std::string_view params = key.substr(2, key.size() - 3);
    const std::string_view code = params.substr(0, params.find_first_of(";:"));
    std::string_view mods;
    if (const auto semi = params.find(';'); semi != std::string_view::npos)
      mods = params.substr(semi + 1, params.find(':', semi + 1) - semi - 1);
    int m = 0;
    for (char c : mods) {
      if (c < '0' || c > '9') break;
      m = m * 10 + (c - '0');
    }
    // Without a modifier field m is 0 and ctrl is false, so a plain c report is no answer.
    const bool ctrl = m >= 1 && ((m - 1) & 4) != 0;
    if (code == "13" || code == "121" || code == "89") return B::ContinueInBackground;
    if (code == "27" || code == "110" || code == "78") return B::EndSession;
    if ((code == "99" || code == "67") && ctrl) return B::EndSession;
  }
  return std::nullopt;
}

// Asks for up to five seconds whether the session goes on. Silence, end of input, a poll error or
// a terminal that cannot be made raw all keep it running, so losing the terminal does not end the
// session.
BackgroundChoice prompt_continue_in_background_terminal(std::atomic<bool>& interrupt, int stdin_fd,
                                                        std::optional<bool> terminals) {
  using B = BackgroundChoice;
  const bool ttys = terminals.value_or(::isatty(stdin_fd) && ::isatty(STDERR_FILENO));
  if (!ttys) {
    common::log::plain("non-interactive attach interrupted; session continues in the background");
    return B::ContinueInBackground;
  }
  RawMode raw;
  if (raw.enable(stdin_fd)) return B::ContinueInBackground;
  const auto start = Clock::now();
  std::optional<long long> printed;
  // Raw mode: the cursor goes back to the start of the line by itself only with "\r\n".
  auto line = [](std::string_view text) { common::log::plain("{}\r\n", text); };
  auto empty_line = [] { (void)common::write_all(STDERR_FILENO, "\r\n"); };
  B answer = B::ContinueInBackground;
  while (true) {
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const long long remaining = std::max(0LL, 5 - elapsed);
    // Prints only when the number changes, although the loop wakes every 100 ms: 5 at the start,
    // then 4, down to 0, after which the default applies.
    if (printed != remaining) {
      printed = remaining;
      line(fmt::format("continue session in the background? [Y/n] auto-backgrounding in {}s",
                       remaining));
    }
    if (elapsed >= 5) {
      empty_line();
      break;
    }
    // exchange consumes the flag, so this second interrupt is answered here and not seen again by
    // the caller. It ends the session unless its signal means that nobody is left.
    if (interrupt.exchange(false)) {
      empty_line();
      raw.disable();
      const auto signal = session::last_console_ctrl_kind();
      eprint_interrupt_notice("prompt_continue_in_background_terminal", signal);
      return leaves_nobody(signal) ? B::ContinueInBackground : B::EndSession;
    }
    pollfd p{stdin_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      empty_line();
      break;
    }
    if (r == 0) continue;
    char buf[64];
    const ssize_t n = ::read(stdin_fd, buf, sizeof buf);
    if (n <= 0) {
      empty_line();
      break;
    }
    const std::string_view got(buf, static_cast<std::size_t>(n));
    // A lone key, or one escape sequence per read.
    std::optional<B> chosen = background_answer_for_key(got);
    // Keys typed together are tried one by one, so "xn" answers no. Unrecognised escape sequences
    // are excluded, because the first byte of an arrow key, "\x1b[A", would otherwise be taken for
    // Esc.
    if (!chosen && !got.starts_with('\x1b'))
      for (char c : got)
        if ((chosen = background_answer_for_key(std::string_view(&c, 1)))) break;
    if (chosen) {
      empty_line();
      answer = *chosen;
      break;
    }
  }
  raw.disable();
  return answer;
}

std::int32_t attach_to_session(const fs::path& state, const wire::SessionSnapshot& s,
                               std::atomic<bool>& interrupt) {
  return attach_to_session(state, s, interrupt, AttachConsole{});
}

// Returns the session's exit code, 130 when an interrupt ended it, 0 when it was left in the
// background, or 1 when attaching failed.
std::int32_t attach_to_session(const fs::path& state, const wire::SessionSnapshot& s,
                               std::atomic<bool>& interrupt, const AttachConsole& con) {
  auto format = client::wire_format_from_env();
  if (!format) {
    common::log::plain("{}", format.error().message());
    return 1;
  }
  const bool pty = s.kind == wire::SessionKind::Pty;
  const auto start = Clock::now();
  // Elapsed time is cut to whole seconds, so a window of 2 s still allows a retry at 2.9 s.
  auto within = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) <=
           con.retry_window;
  };
  std::optional<client::Socket> reader_socket;
  daemon_client::SessionStream stream;
  stream.format = *format;
  std::unique_ptr<LineReader> reader;
  while (true) {
    auto sock = client::connect_loopback(s.worker_port, std::nullopt);
    if (!sock) {
      // A refused connection is not retried; the pid together with its start value tells a live
      // worker from a dead one whose pid was reused.
      if (process_scan::identity_runs(s.worker_pid, s.worker_pid_start))
        common::log::plain("failed to connect to session {} worker on port {}: {}", s.id,
                           s.worker_port, sock.error().message());
      else
        common::log::plain("session {} worker has died (pid {})", s.id, s.worker_pid);
      return 1;
    }
    wire::worker::Attach hello;
    // Only a Pty session gets terminal capabilities; without a readable console size the worker is
    // told 24 rows and 32767 columns.
    if (pty) hello.terminal = ravelproc::pty::detect_terminal_capabilities();
    const auto size = console_size(con);
    hello.rows = size ? size->first : 24;
    hello.cols = size ? size->second : 32767;
    if (auto w = daemon_client::write_worker_frame(*sock, hello, *format); !w) {
      if (transient(w.error().kind) && within()) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      common::log::plain("failed to attach to session {}: {}", s.id, w.error().message());
      return 1;
    }
    // Writer and reader each own a descriptor for the same connection, so either can be closed
    // without invalidating the number the other holds.
    const int clone = ::dup(sock->native_handle());
    if (clone < 0) {
      common::log::plain("failed to clone session writer: {}", std::strerror(errno));
      return 1;
    }
    boost::system::error_code ec;
    stream.socket = client::Socket(client::blocking_io());
    stream.socket.assign(boost::asio::ip::tcp::v4(), clone, ec);
    // After a failed assign the stream does not own the duplicate, so it has to be closed by hand.
    if (ec) {
      ::close(clone);
      common::log::plain("failed to clone session writer: {}", ec.message());
      return 1;
    }
    auto lines = std::make_unique<LineReader>(sock->native_handle());
    std::string line;
    int err = 0;
    const auto got = lines->next(line, err);
    if (got == LineReader::Got::Error) {
      const auto e = common::IoError::os_error(err);
      if (transient(e.kind) && within()) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      common::log::plain("failed to attach to session {}: {}", s.id, e.message());
      return 1;
    }
    if (got == LineReader::Got::End) {
      // The worker accepted the connection but closed it without a line; this is retried like a
      // reset.
      if (within()) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      common::log::plain("daemon worker closed the connection for session {}", s.id);
      return 1;
    }
    auto reply = decode_worker_server_line(line);
    if (!reply) {
      common::log::plain("invalid worker response for session {}: {}", s.id,
                         reply.error().message());
      return 1;
    }
    if (auto* e = std::get_if<wire::worker::Error>(&*reply)) {
      // Busy is recognised by its exact text, so kBusy has to equal the worker's message. It is
      // retried because the earlier client may be just leaving.
      if (e->message == kBusy && within()) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      common::log::plain("{}", e->message);
      return 1;
    }
    if (auto* o = std::get_if<wire::worker::Output>(&*reply)) {
      if (auto bytes = common::base64::decode(o->data_b64)) write_stdout(con, *bytes);
      common::log::plain("daemon worker sent output before attach handshake for session {}", s.id);
      return 1;
    }
    // The session had already ended, so its code is returned before any thread starts or terminal
    // mode changes.
    if (auto* x = std::get_if<wire::worker::Exited>(&*reply)) return x->exit_code;
    reader_socket = std::move(*sock);
    // The same LineReader goes on to the output thread, since it may already hold output received
    // with the reply. Moving the socket keeps its descriptor number, so the reader stays valid.
    reader = std::move(lines);
    break;
  }

  // Raw input needs a Pty session with both standard input and output on a terminal; otherwise
  // output is shown but keys are not forwarded.
  const bool raw = pty && con.terminals.value_or(::isatty(con.stdin_fd) && ::isatty(STDOUT_FILENO));
  std::unique_ptr<TerminalRestorer> restorer;
  if (raw) restorer = prepare_terminal_restorer(con);
  ExitCell cell;
  session::TitleFilterState title;
  // The thread borrows the reader, cell, title state and console by reference, so it has to be
  // joined before they go out of scope.
  std::jthread output([&, tracker = restorer ? restorer->guard.state : nullptr] {
    common::set_thread_name("dorv-attach-output");
    run_output_reader(*reader, cell, tracker, title, con);
  });
  AttachOutcome outcome = raw ? run_raw_input_loop(stream, interrupt, cell, con)
                              : wait_for_exit_or_interrupt(cell, interrupt);
  std::int32_t value = outcome.code;
  if (outcome.interrupted) {
    const auto signal = session::last_console_ctrl_kind();
    eprint_interrupt_notice("attach_to_session", signal);
    // Cleared before the prompt, which would otherwise take this same interrupt for a second one
    // and answer at once.
    interrupt.store(false);
    // A session that cannot be detached is ended without asking.
    bool end = !s.detachable;
    if (!end) {
      if (leaves_nobody(signal)) {
        note_background_prompt_skipped(signal);
      } else if (prompt_continue_in_background_terminal(interrupt, con.stdin_fd,
                                                        con.prompt_terminals) ==
                 BackgroundChoice::EndSession) {
        common::log::plain("ending session {}", s.id);
        end = true;
      }
    }
    if (end) {
      hand_off_ctrl_c_and_end(state, s.id, stream, outcome.observed_at_ms, outcome.observed_at);
      value = 130;
    } else {
      (void)daemon_client::shutdown_session_stream(stream);
      common::log::plain("session {} continues in the background", s.id);
      value = 0;
    }
  }
  output.join();
  restorer.reset();
  // 130 takes precedence over a code the worker reported while the session was being ended. In the
  // other cases a reported code replaces value, also when the user had chosen the background.
  if (value == 130) return 130;
  if (auto code = read_exit_code(cell)) return *code;
  return value;
}

}  // namespace dorv::daemon::attach
