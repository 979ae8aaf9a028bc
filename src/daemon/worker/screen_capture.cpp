#include "daemon/worker/screen_capture.hpp"

#include <vterm.h>

#include <charconv>
#include <vector>

#include "common/utf8.hpp"

namespace dorv::daemon::worker {

namespace {

constexpr std::size_t kMaxTitleBytes = 256;
constexpr std::size_t kMaxSequenceBytes = 4096;
constexpr std::size_t kScrollbackLines = 1024;

std::vector<std::uint32_t> csi_params(std::string_view body) {
  std::vector<std::uint32_t> out;
  std::uint32_t cur = 0;
  bool any = false;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<std::uint32_t>(c - '0');
      if (cur > 0xFFFFFF) cur = 0xFFFFFF;
      any = true;
    } else if (c == ';' || c == ':') {
      out.push_back(any ? cur : 0);
      cur = 0;
      any = false;
    }
  }
  if (any || !out.empty()) out.push_back(any ? cur : 0);
  return out;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
  if (n == 1) return p[0];
  if (n == 2) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  if (n == 3) return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

}  // namespace

std::string clean_title(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = common::utf8::sequence_length(raw, i);
    std::uint32_t cp = n == 0 ? 0xFFFD : decode_at(raw, i, n);
    i += n == 0 ? 1 : n;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFD) continue;
    std::string one;
    common::utf8::append(one, cp);
    if (out.size() + one.size() > kMaxTitleBytes) break;
    out += one;
  }
  return out;
}

void ModeTracker::feed(std::string_view bytes) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Ground:
        if (c == 0x1B) state_ = State::Escape;
        break;
      case State::Escape:
        buf_.clear();
        if (c == '[') {
          state_ = State::Csi;
        } else if (c == ']') {
          state_ = State::Osc;
        } else {
          if (c == '=') keypad_application = true;
          if (c == '>') keypad_application = false;
          if (c == 'c') *this = ModeTracker{};  // full reset
          state_ = c == 0x1B ? State::Escape : State::Ground;
        }
        break;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7E) {
          finish_csi(static_cast<char>(c));
          state_ = State::Ground;
        } else if (c == 0x1B) {
          state_ = State::Escape;
        } else if (c < 0x20) {
          // C0 controls inside a sequence are executed and do not end it.
        } else if (buf_.size() < kMaxSequenceBytes) {
          buf_ += static_cast<char>(c);
        }
        break;
      case State::Osc:
        if (c == 0x07) {
          finish_osc();
          state_ = State::Ground;
        } else if (c == 0x1B) {
          state_ = State::OscEscape;
        } else if (buf_.size() < kMaxSequenceBytes) {
          buf_ += static_cast<char>(c);
        }
        break;
      case State::OscEscape:
        if (c == '\\') {
          finish_osc();
          state_ = State::Ground;
        } else {
          // Another escape cuts the command short; read what follows as a fresh sequence.
          state_ = State::Escape;
          feed(std::string_view(&ch, 1));
        }
        break;
    }
  }
}

void ModeTracker::finish_csi(char final_byte) {
  const bool priv = !buf_.empty() && buf_[0] == '?';
  const bool other_marker = !buf_.empty() && (buf_[0] == '>' || buf_[0] == '<' || buf_[0] == '=');
  auto params = csi_params(priv ? std::string_view(buf_).substr(1) : std::string_view(buf_));
  if ((final_byte == 'h' || final_byte == 'l') && priv) {
    const bool on = final_byte == 'h';
    for (auto p : params) {
      switch (p) {
        case 7:
          autowrap_off = !on;
          break;
        case 1:
          cursor_keys_application = on;
          break;
        case 2004:
          bracketed_paste = on;
          break;
        case 1000:
        case 1002:
        case 1003:
        case 1005:
        case 1006:
        case 1015: {
          const std::uint32_t bit = 1u << (p % 32);
          mouse_modes = on ? (mouse_modes | bit) : (mouse_modes & ~bit);
          break;
        }
        default:
          break;
      }
    }
  } else if (final_byte == 'r' && !priv && !other_marker) {
    if (params.size() >= 2 && params[0] != 0 && params[1] > params[0] && params[1] <= 0xFFFF)
      scroll_region = std::pair<std::uint16_t, std::uint16_t>(
          static_cast<std::uint16_t>(params[0]), static_cast<std::uint16_t>(params[1]));
    else
      scroll_region.reset();
  }
}

void ModeTracker::finish_osc() {
  std::string_view body = buf_;
  auto semi = body.find(';');
  std::string_view first = body.substr(0, semi);
  if (first != "0" && first != "2") return;
  title = clean_title(semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1));
}

struct ScreenCapture::Emulator {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  bool cursor_visible = true;
  bool altscreen = false;
  ScreenCapture* owner = nullptr;

  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Emulator*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = val->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->altscreen = val->boolean != 0;
    return 1;
  }
  static int pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Emulator*>(user);
    std::string line;
    for (int i = 0; i < cols; ++i)
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cells[i].chars[k]; ++k)
        common::utf8::append(line, cells[i].chars[k]);
    auto& sb = self->owner->scrollback_;
    sb.push_back(std::move(line));
    while (sb.size() > kScrollbackLines) sb.pop_front();
    return 1;
  }
  static void discard_output(const char*, size_t, void*) {}
};

namespace {
const VTermScreenCallbacks kCallbacks = {nullptr,
                                         nullptr,
                                         nullptr,
                                         &ScreenCapture::Emulator::settermprop,
                                         nullptr,
                                         nullptr,
                                         &ScreenCapture::Emulator::pushline,
                                         nullptr};
}

ScreenCapture::ScreenCapture(std::uint16_t rows, std::uint16_t cols)
    : vt_(std::make_unique<Emulator>()), rows_(rows), cols_(cols) {
  vt_->owner = this;
  vt_->vt = vterm_new(rows ? rows : 1, cols ? cols : 1);
  vterm_set_utf8(vt_->vt, 1);
  vterm_output_set_callback(vt_->vt, &Emulator::discard_output, nullptr);
  vt_->screen = vterm_obtain_screen(vt_->vt);
  vterm_screen_set_callbacks(vt_->screen, &kCallbacks, vt_.get());
  vterm_screen_enable_altscreen(vt_->screen, 1);
  vterm_screen_reset(vt_->screen, 1);
}

ScreenCapture::~ScreenCapture() {
  if (vt_ && vt_->vt) vterm_free(vt_->vt);
}

void ScreenCapture::feed(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(vt_->vt, bytes.data(), bytes.size());
  modes_.feed(bytes);
}

void ScreenCapture::resize(std::uint16_t rows, std::uint16_t cols) {
  if (rows == rows_ && cols == cols_) return;
  vterm_set_size(vt_->vt, rows ? rows : 1, cols ? cols : 1);
  rows_ = rows;
  cols_ = cols;
}

namespace {

struct Pen {
  VTermScreenCellAttrs attrs{};
  VTermColor fg{}, bg{};
  bool set = false;
};

bool same_color(const VTermColor& a, const VTermColor& b) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&a) != VTERM_COLOR_IS_DEFAULT_FG(&b) ||
      VTERM_COLOR_IS_DEFAULT_BG(&a) != VTERM_COLOR_IS_DEFAULT_BG(&b))
    return false;
  if (VTERM_COLOR_IS_INDEXED(&a) != VTERM_COLOR_IS_INDEXED(&b)) return false;
  if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
  return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

void color_sgr(std::string& out, const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
    out += fg ? ";39" : ";49";
  } else if (VTERM_COLOR_IS_INDEXED(&c)) {
    const unsigned idx = c.indexed.idx;
    if (idx < 8)
      out += ";" + std::to_string((fg ? 30 : 40) + idx);
    else if (idx < 16)
      out += ";" + std::to_string((fg ? 90 : 100) + idx - 8);
    else
      out += std::string(fg ? ";38;5;" : ";48;5;") + std::to_string(idx);
  } else {
    out += std::string(fg ? ";38;2;" : ";48;2;") + std::to_string(c.rgb.red) + ";" +
           std::to_string(c.rgb.green) + ";" + std::to_string(c.rgb.blue);
  }
}

void pen_sgr(std::string& out, const VTermScreenCell& cell) {
  out += "\x1b[0";
  if (cell.attrs.bold) out += ";1";
  if (cell.attrs.italic) out += ";3";
  if (cell.attrs.underline) out += ";4";
  if (cell.attrs.blink) out += ";5";
  if (cell.attrs.reverse) out += ";7";
  if (cell.attrs.strike) out += ";9";
  color_sgr(out, cell.fg, true);
  color_sgr(out, cell.bg, false);
  out += "m";
}

bool same_pen(const Pen& p, const VTermScreenCell& c) {
  return p.set && p.attrs.bold == c.attrs.bold && p.attrs.italic == c.attrs.italic &&
         p.attrs.underline == c.attrs.underline && p.attrs.blink == c.attrs.blink &&
         p.attrs.reverse == c.attrs.reverse && p.attrs.strike == c.attrs.strike &&
         same_color(p.fg, c.fg) && same_color(p.bg, c.bg);
}

}  // namespace

std::string ScreenCapture::render_replay() const {
  std::string out =
      "\x1b"
      "c";
  if (vt_->altscreen) out += "\x1b[?1049h";
  if (modes_.scroll_region)
    out += "\x1b[" + std::to_string(modes_.scroll_region->first) + ";" +
           std::to_string(modes_.scroll_region->second) + "r";
  if (modes_.autowrap_off) out += "\x1b[?7l";
  if (modes_.title) out += "\x1b]0;" + *modes_.title + "\x07";
  out += vt_->cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  // Cells are drawn with autowrap off so that a full last column never scrolls the screen.
  out += "\x1b[?7l";
  int rows = 0, cols = 0;
  vterm_get_size(vt_->vt, &rows, &cols);
  Pen pen;
  for (int r = 0; r < rows; ++r) {
    out += "\x1b[" + std::to_string(r + 1) + ";1H";
    // Trailing blank cells with the default pen are left to the cleared screen.
    int last = cols - 1;
    for (; last >= 0; --last) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(vt_->screen, VTermPos{r, last}, &cell);
      const bool blank = cell.chars[0] == 0 || cell.chars[0] == ' ';
      const bool plain = !cell.attrs.reverse && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) &&
                         !cell.attrs.underline && !cell.attrs.strike;
      if (!(blank && plain)) break;
    }
    for (int c = 0; c <= last; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(vt_->screen, VTermPos{r, c}, &cell);
      if (cell.width == 0) continue;  // the right half of a wide character
      if (!same_pen(pen, cell)) {
        pen_sgr(out, cell);
        pen.attrs = cell.attrs;
        pen.fg = cell.fg;
        pen.bg = cell.bg;
        pen.set = true;
      }
      if (cell.chars[0] == 0) {
        out += ' ';
      } else {
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k)
          common::utf8::append(out, cell.chars[k]);
      }
      if (cell.width > 1) c += cell.width - 1;
    }
  }
  out += "\x1b[0m";
  if (!modes_.autowrap_off) out += "\x1b[?7h";
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_->vt), &cursor);
  out += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  out += modes_.keypad_application ? "\x1b=" : "\x1b>";
  out += modes_.cursor_keys_application ? "\x1b[?1h" : "\x1b[?1l";
  out += modes_.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  for (std::uint32_t m : {1000u, 1002u, 1003u, 1005u, 1006u, 1015u})
    if (modes_.mouse_modes & (1u << (m % 32))) out += "\x1b[?" + std::to_string(m) + "h";
  return out;
}

}  // namespace dorv::daemon::worker
