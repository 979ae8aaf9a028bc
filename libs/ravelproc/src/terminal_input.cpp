#include "ravelproc/terminal_input.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace ravelproc::terminal_input {

namespace {

constexpr std::uint32_t kRightAlt = 0x1, kLeftAlt = 0x2, kRightCtrl = 0x4, kLeftCtrl = 0x8,
                        kShift = 0x10;

bool is_surrogate(std::uint16_t u) {
  return u >= 0xD800 && u <= 0xDFFF;
}

std::string utf8(std::uint16_t u) {
  std::string s;
  common::utf8::append(s, u);
  return s;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string hex4(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

std::string key_fields(const KeyEvent& ev, unsigned rep) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%08x", ev.control);
  return " vk=" + hex4(ev.vk) + " scan=" + hex4(ev.scan) + " unicode=" + hex4(ev.unicode) +
         " control=" + b + " repeat=" + std::to_string(rep);
}

std::string trace_prefix() {
  char b[64];
  std::snprintf(b, sizeof b, "[%.6f] native_terminal_input ", unix_time_secs());
  return b;
}

}  // namespace

std::string TerminalInputError::message() const {
  switch (kind) {
    case Kind::Closed:
      return "terminal input is closed";
    case Kind::Timeout:
      return "no terminal input available before timeout";
    case Kind::Io:
      return "terminal input I/O error: " + io.message();
    case Kind::Other:
      return "terminal input error: " + text;
  }
  return {};
}

void Queue::push(TerminalInputEvent e) {
  {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  ready.notify_all();
}

void Queue::close() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  ready.notify_all();
}

NativeTerminalInput::~NativeTerminalInput() {
  (void)stop(*this);
}

std::unique_ptr<NativeTerminalInput> new_state() {
  return std::make_unique<NativeTerminalInput>();
}

common::Result<TerminalInputEvent, TerminalInputError> read_event(Queue& q,
                                                                  std::optional<double> timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) {
    double t = *timeout;
    if (std::isnan(t) || t < 0) t = 0;
    if (!std::isinf(t)) {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(std::min(t, 1e9)));
    }
  }
  std::unique_lock lk(q.mu);
  while (true) {
    if (!q.events.empty()) {
      auto e = std::move(q.events.front());
      q.events.pop_front();
      return e;
    }
    if (q.closed) return std::unexpected(TerminalInputError{TerminalInputError::Kind::Closed});
    if (!deadline) {
      q.ready.wait(lk);
    } else {
      if (std::chrono::steady_clock::now() >= *deadline) {
        return std::unexpected(TerminalInputError{TerminalInputError::Kind::Timeout});
      }
      q.ready.wait_until(lk, *deadline);
    }
  }
}

common::Result<void, common::IoError> stop(NativeTerminalInput& in) {
  in.stop_requested->store(true);
  trace(trace_prefix() + "stop_requested");
  std::jthread worker;
  {
    std::lock_guard lk(in.worker_mu);
    worker = std::move(in.worker);
  }
  if (worker.joinable()) {
    worker.request_stop();
    if (worker.get_id() == std::this_thread::get_id()) {
      // Stopped from the worker itself: a thread cannot join itself, and it returns right after.
      worker.detach();
    } else {
      worker.join();
    }
  }
  in.active->store(false);
  std::optional<SavedConsole> saved;
  {
    std::lock_guard lk(in.console_mu);
    saved = std::move(in.console);
    in.console.reset();
  }
  std::optional<common::IoError> err;
  if (saved && ::tcsetattr(saved->fd, TCSANOW, &saved->previous) != 0)
    err = common::IoError::os_error();
  in.queue->close();
  if (err) return std::unexpected(*err);
  return {};
}

double unix_time_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration<double>(d).count();
}

void trace(const std::string& line) {
  auto target = common::env::get_nonempty("RAVELPROC_NATIVE_TERMINAL_INPUT_TRACE_PATH");
  if (!target) return;
  std::string text = line + "\n";
  if (*target == "-") {
    [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
    return;
  }
  int fd = ::open(target->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

TerminalInputEvent finish_event(const KeyEvent& ev, TerminalInputEvent e) {
  if (common::env::get_nonempty("RAVELPROC_NATIVE_TERMINAL_INPUT_TRACE_PATH")) {
    std::string bytes = "[";
    for (std::size_t i = 0; i < e.bytes.size(); ++i) {
      char b[8];
      std::snprintf(b, sizeof b, i ? " %02x" : "%02x",
                    unsigned(static_cast<unsigned char>(e.bytes[i])));
      bytes += b;
    }
    bytes += "]";
    auto tf = [](bool v) { return v ? "true" : "false"; };
    trace(trace_prefix() + "raw bKeyDown=" + std::to_string(ev.key_down ? 1 : 0) +
          key_fields(ev, e.repeat) + " translated bytes=" + bytes + " submit=" + tf(e.submit) +
          " shift=" + tf(e.shift) + " ctrl=" + tf(e.ctrl) + " alt=" + tf(e.alt));
  }
  return e;
}

TerminalInputEvent input_event_from_bytes(const KeyEvent& ev, std::string bytes) {
  TerminalInputEvent e;
  e.bytes = std::move(bytes);
  e.vk = ev.vk;
  e.repeat = ev.repeat == 0 ? 1 : ev.repeat;
  e.shift = ev.control & kShift;
  e.ctrl = ev.control & (kLeftCtrl | kRightCtrl);
  e.alt = ev.control & (kLeftAlt | kRightAlt);
  return e;
}

std::optional<TerminalInputEvent> translate_key_event(const KeyEvent& ev) {
  if (!ev.key_down) {
    trace(trace_prefix() + "raw bKeyDown=0" + key_fields(ev, ev.repeat) + " translated=ignored");
    return std::nullopt;
  }
  TerminalInputEvent e = input_event_from_bytes(ev, {});
  int n = e.repeat;
  bool shift = e.shift, ctrl = e.ctrl, alt = e.alt;
  int m = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
  if (shift && !ctrl && !alt && ev.vk == 0x0D) {
    e.bytes = repeat("\x1b[13;2u", n);
    return finish_event(ev, e);
  }
  bool done = false;
  if (ctrl && !is_surrogate(ev.unicode)) {
    std::uint16_t c = ev.unicode;
    if (c >= 'a' && c <= 'z') c = std::uint16_t(c - 'a' + 'A');
    int mapped = -1;
    if (c == ' ' || c == '@')
      mapped = 0;
    else if (c == '[')
      mapped = 0x1B;
    else if (c == '\\')
      mapped = 0x1C;
    else if (c == ']')
      mapped = 0x1D;
    else if (c == '^')
      mapped = 0x1E;
    else if (c == '_')
      mapped = 0x1F;
    else if (c >= 'A' && c <= 'Z')
      mapped = c - 'A' + 1;
    if (mapped >= 0) {
      e.bytes = repeat(std::string(1, char(mapped)), n);
      done = true;
    }
  }
  if (!done && ev.unicode != 0 && !is_surrogate(ev.unicode)) {
    e.bytes = repeat(utf8(ev.unicode), n);
    done = true;
  }
  if (!done) {
    auto csi = [&](const char* plain, const char* num, char fin) {
      if (m == 1) return repeat(plain, n);
      return repeat(std::string("\x1b[") + num + ";" + std::to_string(m) + fin, n);
    };
    auto letter = [&](char fin) {
      std::string plain = std::string("\x1b[") + fin;
      if (m == 1) return repeat(plain, n);
      return repeat("\x1b[1;" + std::to_string(m) + fin, n);
    };
    bool seq = true;  // the rows that go straight to recording
    switch (ev.vk) {
      case 0x08:
        e.bytes = repeat("\x08", n);
        seq = false;
        break;
      case 0x09:
        e.bytes = repeat(shift ? "\x1b[Z" : "\x09", n);
        seq = false;
        break;
      case 0x0D:
        e.bytes = repeat("\x0d", n);
        seq = false;
        break;
      case 0x1B:
        e.bytes = repeat("\x1b", n);
        seq = false;
        break;
      case 0x21:
        e.bytes = csi("\x1b[5~", "5", '~');
        break;
      case 0x22:
        e.bytes = csi("\x1b[6~", "6", '~');
        break;
      case 0x23:
        e.bytes = letter('F');
        break;
      case 0x24:
        e.bytes = letter('H');
        break;
      case 0x25:
        e.bytes = letter('D');
        break;
      case 0x26:
        e.bytes = letter('A');
        break;
      case 0x27:
        e.bytes = letter('C');
        break;
      case 0x28:
        e.bytes = letter('B');
        break;
      case 0x2D:
        e.bytes = csi("\x1b[2~", "2", '~');
        break;
      case 0x2E:
        e.bytes = csi("\x1b[3~", "3", '~');
        break;
      default:
        return std::nullopt;
    }
    if (seq) return finish_event(ev, e);
  }
  if (alt) {
    bool already =
        e.bytes.size() >= 2 && e.bytes[0] == '\x1b' && (e.bytes[1] == '[' || e.bytes[1] == 'O');
    if (!already) e.bytes.insert(e.bytes.begin(), '\x1b');
  }
  e.submit = ev.vk == 0x0D && !shift;
  return finish_event(ev, e);
}

void run_adapter(std::shared_ptr<Queue> queue,
                 const std::function<std::string(const TerminalInputEvent&)>& adapt,
                 const std::function<bool(std::string)>& send) {
  while (true) {
    auto e = read_event(*queue, 0.1);
    if (e) {
      std::string bytes = adapt(*e);
      if (bytes.empty()) continue;
      if (!send(std::move(bytes))) return;
      continue;
    }
    if (e.error().kind == TerminalInputError::Kind::Timeout) continue;
    if (e.error().kind == TerminalInputError::Kind::Closed) return;
    common::log::warning("native terminal input failed: {}", e.error().message());
    return;
  }
}

void forward_stdin_lines(int fd, const std::function<bool(std::string)>& send) {
  std::string pending;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, std::size_t(n));
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      if (!send(pending.substr(0, pos + 1))) return;
      pending.erase(0, pos + 1);
    }
  }
  if (!pending.empty()) (void)send(std::move(pending));
}

}  // namespace ravelproc::terminal_input
