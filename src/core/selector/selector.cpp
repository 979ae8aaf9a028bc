/*
 * Draws a list in place on a terminal and turns keyboard bytes into key events.
 * write_rendered_list lays the view out and returns the number of lines written; erase_previous
 * needs that number before the next frame, so each line must fill exactly one screen row. RawMode
 * has to be on while keys are read, since otherwise the terminal holds input back until Enter and
 * handles Ctrl+C itself. Bytes come in through read_byte, whose poll timeouts tell a lone Escape
 * from an arrow key.
 */
#include "core/selector/selector.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>

namespace dorv::selector {

common::IoError selection_cancelled() {
  return common::IoError::from_errno(EINTR, "selection cancelled");
}

namespace {
common::IoError last_error() {
  return common::IoError::from_errno();
}
}  // namespace

namespace {

// Cuts a line to `columns` characters (UTF-8 aware) so the terminal never wraps it: the redraw
// moves up by the number of lines written, which must be the number of screen rows used.
std::string fit_width(std::string line, std::uint16_t columns) {
  if (columns == 0) return line;
  line.resize(common::utf8::first_chars(line, columns).size());
  return line;
}

}  // namespace

std::vector<std::string> render_list(const ListView& view, std::uint16_t rows,
                                     std::uint16_t columns) {
  std::vector<std::string> head, body, foot;
  if (!view.title.empty()) head.push_back(view.title);
  for (const auto& h : view.hints) head.push_back(h);
  if (view.blank_before_entries) head.emplace_back();
  size_t widest = 0;
  for (const auto& e : view.entries)
    if (e.placement == DescriptionPlacement::column) widest = std::max(widest, e.label.size());
  size_t cursor_first = 0, cursor_last = 0;
  for (const auto& e : view.entries) {
    size_t first = body.size();
    std::string line = std::string(e.cursor ? ">" : " ") + " " + e.marker + " " + e.label;
    if (e.placement == DescriptionPlacement::column) {
      if (!e.description.empty()) {
        // Descriptions start three columns after the widest label: with widest 10 and a label of
        // 4, 9 spaces follow. Column entries are all counted in widest, so the subtraction can't
        // go below zero.
        line.append(widest - e.label.size() + 3, ' ');
        line += e.description;
      }
      body.push_back(std::move(line));
    } else {
      body.push_back(std::move(line));
      if (!e.description.empty()) body.push_back(std::string(6, ' ') + e.description);
    }
    if (e.cursor) {
      cursor_first = first;
      cursor_last = body.size() - 1;
    }
  }
  for (const auto& f : view.footer) foot.push_back(f);
  // A list taller than the terminal shows the part around the cursor (one row stays free for the
  // cursor after the last line).
  if (rows > 0 && head.size() + body.size() + foot.size() + 1 > rows) {
    // With 10 rows, 2 head lines and 1 foot line, room is 10 - 2 - 1 - 1 = 6. The test before the
    // subtraction keeps the unsigned value from wrapping; a head and foot that fill the screen
    // leave one body line.
    size_t room = rows > head.size() + foot.size() + 1 ? rows - head.size() - foot.size() - 1 : 1;
    size_t start = 0;
    if (cursor_last + 1 > room) start = cursor_last + 1 - room;
    // When the entry is taller than the room, its label wins over the description below it.
    if (start > cursor_first) start = cursor_first;
    body = std::vector<std::string>(
        body.begin() + static_cast<long>(start),
        body.begin() + static_cast<long>(std::min(body.size(), start + room)));
  }
  std::vector<std::string> lines;
  for (auto* part : {&head, &body, &foot})
    for (auto& l : *part) lines.push_back(fit_width(std::move(l), columns));
  return lines;
}

struct RawMode::Saved {
  termios tio;
};

common::Result<RawMode, common::IoError> RawMode::enable(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(last_error());
  RawMode m;
  m.fd_ = fd;
  // The old settings are stored before the change, so m's destructor puts them back and frees them
  // if tcsetattr fails.
  m.saved_ = new Saved{tio};
  termios raw = tio;
  ::cfmakeraw(&raw);
  // A read waits for at least one byte and has no timer of its own; timeouts come from poll in
  // read_byte.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(last_error());
  return m;
}

// The source gives up its saved settings, so just one object restores the terminal and deletes
// them.
RawMode::RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(o.saved_) {
  o.fd_ = -1;
  o.saved_ = nullptr;
}

RawMode::~RawMode() {
  restore();
}

// May be called early and again by the destructor: the null pointer marks the work as done. The
// descriptor stays open.
void RawMode::restore() {
  if (saved_) {
    ::tcsetattr(fd_, TCSANOW, &saved_->tio);
    delete saved_;
    saved_ = nullptr;
  }
}

common::Result<void, common::IoError> write_all(int fd, std::string_view bytes) {
  if (!common::write_all(fd, bytes)) return std::unexpected(last_error());
  return {};
}

common::Result<std::size_t, common::IoError> write_rendered_list(int fd, const ListView& view,
                                                                 std::uint16_t rows,
                                                                 std::uint16_t columns) {
  auto lines = render_list(view, rows, columns);
  std::string out;
  // Raw mode turns off output processing, so a bare LF would move down without returning to the
  // first column.
  for (const auto& l : lines) out += l + "\r\n";
  if (auto w = write_all(fd, out); !w) return std::unexpected(w.error());
  return lines.size();
}

std::string erase_previous(std::size_t lines) {
  // Zero lines must give no sequence, as terminals read a count of 0 here as 1 and would move up
  // into older output.
  if (lines == 0) return {};
  return fmt::format("\x1b[{}A\x1b[J", lines);
}

namespace {

// One byte, waiting at most `ms` (negative: no limit). nullopt on timeout.
common::Result<std::optional<unsigned char>, common::IoError> read_byte(int fd, int ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (r == 0) return std::optional<unsigned char>{};
    unsigned char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(last_error());
    }
    // drain_pending_input recognises this case by its text, so both strings must stay the same.
    if (n == 0) return std::unexpected(common::IoError::from_errno(EIO, "end of input"));
    return std::optional<unsigned char>(c);
  }
}

}  // namespace

// Throws away bytes typed ahead until none arrives for 1 ms; a closed input counts as drained.
common::Result<void, common::IoError> drain_pending_input(int fd) {
  for (;;) {
    auto b = read_byte(fd, 1);
    if (!b)
      return b.error().text == "end of input" ? common::Result<void, common::IoError>{}
                                              : std::unexpected(b.error());
    if (!*b) return {};
  }
}

// The limit applies to each wait for a key's first byte, so a skipped key starts it anew.
common::Result<SelectorKey, common::IoError> read_key_event(
    int fd, std::optional<std::chrono::milliseconds> limit) {
  int ms = limit ? static_cast<int>(limit->count()) : -1;
  for (;;) {
    auto b = read_byte(fd, ms);
    if (!b) return std::unexpected(b.error());
    if (!*b) return SelectorKey{KeyKind::Timeout};
    unsigned char c = **b;
    switch (c) {
      // Raw mode delivers Ctrl+C and Ctrl+D as plain bytes, not as a signal or an end of file.
      case 0x03:
      case 0x04:
        return SelectorKey{KeyKind::Interrupt};
      case '\r':
      case '\n':
        return SelectorKey{KeyKind::Enter};
      case ' ':
        return SelectorKey{KeyKind::Space};
      case 'k':
        return SelectorKey{KeyKind::Up};
      case 'j':
        return SelectorKey{KeyKind::Down};
      case 0x1b: {
        // A lone Escape, or the start of a sequence such as ESC [ A.
        auto n = read_byte(fd, 30);
        if (!n) return std::unexpected(n.error());
        if (!*n) return SelectorKey{KeyKind::Esc};
        if (**n != '[' && **n != 'O') continue;
        std::string seq;
        for (;;) {
          auto t = read_byte(fd, 30);
          if (!t) return std::unexpected(t.error());
          if (!*t) break;
          seq += static_cast<char>(**t);
          // A byte from 0x40 to 0x7e ends the sequence. An arrow with a modifier may collect as
          // "1;5A", which matches neither arrow below and is skipped.
          if (**t >= 0x40 && **t <= 0x7e) break;
        }
        if (seq == "A") return SelectorKey{KeyKind::Up};
        if (seq == "B") return SelectorKey{KeyKind::Down};
        continue;  // other keys are skipped
      }
      default:
        if (c < 0x20 || c == 0x7f) continue;  // other control keys are skipped
        if (c < 0x80) return SelectorKey{KeyKind::Char, c};
        {
          // A UTF-8 character: its continuation bytes follow at once; a broken one is U+FFFD.
          std::string bytes(1, static_cast<char>(c));
          const std::size_t n = common::utf8::lead_length(static_cast<unsigned char>(c));
          while (bytes.size() < n) {
            auto t = read_byte(fd, 30);
            if (!t) return std::unexpected(t.error());
            if (!*t) break;
            bytes.push_back(static_cast<char>(**t));
          }
          std::size_t at = 0;
          auto cp = common::utf8::decode(bytes, at);
          return SelectorKey{KeyKind::Char, cp && at == bytes.size() ? *cp : U'\uFFFD'};
        }
    }
  }
}

std::uint16_t terminal_rows(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}
std::uint16_t terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace dorv::selector
