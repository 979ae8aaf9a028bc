/*
 * Runs a copy of the agent's terminal screen in libvterm, so that what lies under an overlay can
 * be painted back. feed_shadow() cuts the output stream into plain runs and control sequences,
 * rewrites a few sequences as simpler moves or text, and notes the mouse modes on the way. The
 * rewrites read the cursor and cells, so everything before a sequence has to be written first.
 * Chunks must come in order with the same ShadowInput, which carries a cut-off sequence to the
 * next call. repaint_rect() turns cells back into escape sequences.
 */
#include "ui/toast/shadow_input/shadow.hpp"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/core.h>

#include "common/utf8.hpp"

namespace dorv::toast::shadow_input {

// Lives on the heap, so the address given to libvterm as user data stays valid when a ShadowScreen
// is moved.
struct ShadowScreen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  bool cursor_visible = true;
  bool alt_screen = false;
  MouseMode mouse = MouseMode::none;
  MouseEncoding encoding = MouseEncoding::plain;

  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = val->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen = val->boolean != 0;
    return 1;
  }
  // The emulation's answers to queries are the real terminal's to give.
  static void discard(const char*, size_t, void*) {}
};

namespace {

// The slots go by position, the fourth being settermprop. libvterm keeps the pointer, so the table
// has to outlive the screens.
const VTermScreenCallbacks kCallbacks = {
    nullptr, nullptr, nullptr, &ShadowScreen::Impl::settermprop, nullptr, nullptr, nullptr, nullptr,
};

int at_least_1(std::uint16_t v) {
  return v ? v : 1;
}

// A default colour adds nothing, because sgr() starts from a reset. It is tested first, since
// libvterm marks defaults with a flag beside the colour's type. As foreground, index 1 gives 31,
// 12 gives 94 and 200 gives 38;5;200.
void append_colour(std::vector<std::string>& out, const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    const unsigned i = c.indexed.idx;
    if (i < 8)
      out.push_back(std::to_string((fg ? 30 : 40) + i));
    else if (i < 16)
      out.push_back(std::to_string((fg ? 90 : 100) + i - 8));
    else
      out.push_back(fmt::format("{};5;{}", fg ? 38 : 48, i));
    return;
  }
  out.push_back(fmt::format("{};2;{};{};{}", fg ? 38 : 48, c.rgb.red, c.rgb.green, c.rgb.blue));
}

struct Attrs {
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  int underline = 0, font = 0;
  VTermColor fg{}, bg{};
};

// Starts with a full reset, so the result doesn't depend on earlier attributes and can be compared
// as a string: bold red is ESC[m ESC[1;31m.
std::string sgr(const Attrs& a) {
  std::vector<std::string> p;
  if (a.bold) p.emplace_back("1");
  if (a.italic) p.emplace_back("3");
  if (a.underline == 1) p.emplace_back("4");
  if (a.underline == 2) p.emplace_back("21");
  if (a.underline == 3) p.emplace_back("4:3");
  if (a.blink) p.emplace_back("5");
  if (a.reverse) p.emplace_back("7");
  if (a.strike) p.emplace_back("9");
  if (a.font > 0 && a.font < 10) p.push_back(std::to_string(10 + a.font));
  append_colour(p, a.fg, true);
  append_colour(p, a.bg, false);
  std::string out = "\x1b[m";
  if (p.empty()) return out;
  out += "\x1b[";
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i) out += ';';
    out += p[i];
  }
  out += 'm';
  return out;
}

Attrs cell_attrs(const VTermScreenCell& c) {
  Attrs a;
  a.bold = c.attrs.bold;
  a.italic = c.attrs.italic;
  a.blink = c.attrs.blink;
  a.reverse = c.attrs.reverse;
  a.strike = c.attrs.strike;
  a.underline = c.attrs.underline;
  a.font = c.attrs.font;
  a.fg = c.fg;
  a.bg = c.bg;
  return a;
}

}  // namespace

ShadowScreen::ShadowScreen(std::uint16_t rows, std::uint16_t cols)
    : impl_(std::make_unique<Impl>()) {
  impl_->vt = vterm_new(at_least_1(rows), at_least_1(cols));
  vterm_set_utf8(impl_->vt, 1);
  vterm_output_set_callback(impl_->vt, &Impl::discard, nullptr);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  impl_->state = vterm_obtain_state(impl_->vt);
  // Set before the reset, so that properties announced by the reset reach Impl.
  vterm_screen_set_callbacks(impl_->screen, &kCallbacks, impl_.get());
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
}

// Impl does not free its VTerm, so this and the move assignment must; a moved-from screen has no
// Impl.
ShadowScreen::~ShadowScreen() {
  if (impl_ && impl_->vt) vterm_free(impl_->vt);
}
ShadowScreen::ShadowScreen(ShadowScreen&&) noexcept = default;
ShadowScreen& ShadowScreen::operator=(ShadowScreen&& o) noexcept {
  if (this != &o) {
    if (impl_ && impl_->vt) vterm_free(impl_->vt);
    impl_ = std::move(o.impl_);
  }
  return *this;
}

void ShadowScreen::write(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(impl_->vt, bytes.data(), bytes.size());
}

void ShadowScreen::resize(std::uint16_t rows, std::uint16_t cols) {
  vterm_set_size(impl_->vt, at_least_1(rows), at_least_1(cols));
}

std::uint16_t ShadowScreen::rows() const {
  int r = 0, c = 0;
  vterm_get_size(impl_->vt, &r, &c);
  return static_cast<std::uint16_t>(r);
}
std::uint16_t ShadowScreen::cols() const {
  int r = 0, c = 0;
  vterm_get_size(impl_->vt, &r, &c);
  return static_cast<std::uint16_t>(c);
}
std::uint16_t ShadowScreen::cursor_row() const {
  VTermPos p{};
  vterm_state_get_cursorpos(impl_->state, &p);
  return static_cast<std::uint16_t>(std::max(p.row, 0));
}
std::uint16_t ShadowScreen::cursor_col() const {
  VTermPos p{};
  vterm_state_get_cursorpos(impl_->state, &p);
  return static_cast<std::uint16_t>(std::max(p.col, 0));
}
bool ShadowScreen::cursor_visible() const {
  return impl_->cursor_visible;
}
bool ShadowScreen::alt_screen() const {
  return impl_->alt_screen;
}
MouseMode ShadowScreen::mouse_mode() const {
  return impl_->mouse;
}
MouseEncoding ShadowScreen::mouse_encoding() const {
  return impl_->encoding;
}

// The attributes new text would get now, as an SGR string. v is cleared for each query, so a value
// libvterm doesn't fill in reads as zero.
std::string ShadowScreen::pen() const {
  Attrs a;
  VTermValue v{};
  auto get = [&](VTermAttr attr) {
    v = {};
    vterm_state_get_penattr(impl_->state, attr, &v);
    return v;
  };
  a.bold = get(VTERM_ATTR_BOLD).boolean;
  a.underline = get(VTERM_ATTR_UNDERLINE).number;
  a.italic = get(VTERM_ATTR_ITALIC).boolean;
  a.blink = get(VTERM_ATTR_BLINK).boolean;
  a.reverse = get(VTERM_ATTR_REVERSE).boolean;
  a.strike = get(VTERM_ATTR_STRIKE).boolean;
  a.font = get(VTERM_ATTR_FONT).number;
  a.fg = get(VTERM_ATTR_FOREGROUND).color;
  a.bg = get(VTERM_ATTR_BACKGROUND).color;
  return sgr(a);
}

// libvterm stores -1 in the right half of a wide character. A position off the screen and a blank
// cell both give empty text.
ShadowCell ShadowScreen::cell(std::uint16_t row, std::uint16_t col) const {
  ShadowCell out;
  VTermScreenCell c{};
  if (!vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &c)) return out;
  if (c.chars[0] == static_cast<std::uint32_t>(-1)) {
    out.continuation = true;
    return out;
  }
  out.wide = c.width == 2;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i)
    common::utf8::append(out.text, c.chars[i]);
  return out;
}

std::string ShadowScreen::format_cells(std::uint16_t row, std::uint16_t first,
                                       std::uint16_t end) const {
  std::string out;
  // Attributes are written only where they change. This starts empty and sgr() never returns an
  // empty string, so the first cell always states its own.
  std::string last_sgr;
  for (std::uint16_t col = first; col < end; ++col) {
    VTermScreenCell c{};
    if (!vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &c)) break;
    if (c.chars[0] == static_cast<std::uint32_t>(-1)) continue;
    const auto s = sgr(cell_attrs(c));
    if (s != last_sgr) {
      out += s;
      last_sgr = s;
    }
    if (c.chars[0] == 0) {
      // A blank cell is still written, as its background may be coloured.
      out += ' ';
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i)
      common::utf8::append(out, c.chars[i]);
  }
  return out;
}

// A reset clears a mode only while it is the current one: after 1000 and then 1003 are set,
// resetting 1000 leaves any_motion in force.
void ShadowScreen::note_private_mode(std::uint32_t mode, bool set) {
  auto mouse = [&](MouseMode m) {
    if (set)
      impl_->mouse = m;
    else if (impl_->mouse == m)
      impl_->mouse = MouseMode::none;
  };
  auto encoding = [&](MouseEncoding e) {
    if (set)
      impl_->encoding = e;
    else if (impl_->encoding == e)
      impl_->encoding = MouseEncoding::plain;
  };
  switch (mode) {
    case 9:
      mouse(MouseMode::press);
      break;
    case 1000:
      mouse(MouseMode::press_release);
      break;
    case 1002:
      mouse(MouseMode::button_motion);
      break;
    case 1003:
      mouse(MouseMode::any_motion);
      break;
    case 1005:
      encoding(MouseEncoding::utf8);
      break;
    case 1006:
      encoding(MouseEncoding::sgr);
      break;
    default:
      break;
  }
}

void ShadowScreen::note_reset() {
  impl_->mouse = MouseMode::none;
  impl_->encoding = MouseEncoding::plain;
}

namespace {

// The first parameter as a count: empty, zero, malformed or too large counts as 1.
std::uint32_t first_count(std::string_view params) {
  auto end = params.find(';');
  auto p = params.substr(0, end);
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  // The 16-bit type sets the limit: 70000 is out of range and counts as 1.
  std::uint16_t n = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc{} || ptr != p.data() + p.size() || n == 0) return 1;
  return n;
}

void note_private_modes(ShadowScreen& screen, std::string_view params, bool set) {
  std::size_t i = 0;
  // A part that is empty or not a number is skipped and the rest still apply, so "1000;;1006"
  // notes both.
  while (i <= params.size()) {
    auto j = params.find(';', i);
    if (j == std::string_view::npos) j = params.size();
    std::uint32_t v = 0;
    auto part = params.substr(i, j - i);
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (!part.empty() && ec == std::errc{} && ptr == part.data() + part.size())
      screen.note_private_mode(v, set);
    i = j + 1;
  }
}

// The replacement of a rewritten sequence, or none when the emulation takes it as it is.
std::optional<std::string> rewrite(const ShadowScreen& screen, std::string_view params, char fin) {
  const std::uint32_t n = first_count(params);
  const std::uint32_t col = screen.cursor_col();
  const std::uint32_t cols = screen.cols();
  switch (fin) {
    case '`':
      return fmt::format("\x1b[{}G", n);
    case 'a':
      return fmt::format("\x1b[{}C", n);
    case 'e':
      return fmt::format("\x1b[{}B", n);
    case 'I': {
      // Tab stops lie every 8 columns, counted from 0. From column 10 two tabs lead to 24, sent as
      // 25; on a 20-column screen the last column is sent instead, as 20.
      const std::uint32_t stops = col / 8 + n;
      const std::uint32_t product = stops > 8191 ? 65535 : stops * 8;
      return fmt::format("\x1b[{}G", std::min(cols - 1, product) + 1);
    }
    case 'Z': {
      // Rounding up counts the stops left of the cursor: from column 10 one step back leads to 8,
      // sent as 9, and from 16 also to 8.
      const std::uint32_t up = (col + 7) / 8;
      const std::uint32_t stops = up > n ? up - n : 0;
      return fmt::format("\x1b[{}G", stops * 8 + 1);
    }
    case 'f':
      return fmt::format("\x1b[{}H", params);
    // Repeats the character before the cursor, read back from the screen; on the right half of a
    // wide one it looks one cell further left. An empty string drops the sequence, unlike nullopt,
    // which leaves it to the emulation.
    case 'b': {
      if (col == 0) return std::string{};
      const std::uint16_t row = screen.cursor_row();
      auto c = screen.cell(row, static_cast<std::uint16_t>(col - 1));
      if (c.continuation) {
        if (col < 2) return std::string{};
        c = screen.cell(row, static_cast<std::uint16_t>(col - 2));
      }
      if (c.text.empty() || c.continuation) return std::string{};
      // At most a screenful: a count of 65535 on 24 x 80 writes 1920 copies.
      const std::uint64_t times =
          std::min<std::uint64_t>(n, std::uint64_t{screen.rows()} * screen.cols());
      std::string out;
      out.reserve(c.text.size() * times);
      for (std::uint64_t k = 0; k < times; ++k) out += c.text;
      return out;
    }
    default:
      return std::nullopt;
  }
}

// In bytes, from the ESC to the final byte; a longer sequence reaches the emulation as it is.
constexpr std::size_t kMaxRewritten = 64;

}  // namespace

void feed_shadow(ShadowInput& input, ShadowScreen& screen, std::string_view chunk) {
  std::string data = std::move(input.pending);
  input.pending.clear();
  data.append(chunk);
  const std::size_t n = data.size();
  // mark is the first byte not yet written, i the scan position. Skipping a sequence moves only i,
  // so it goes out unchanged with the next feed_to().
  std::size_t mark = 0;
  std::size_t i = 0;
  auto feed_to = [&](std::size_t end) {
    if (end > mark) screen.write(std::string_view(data).substr(mark, end - mark));
    mark = end;
  };
  auto carry_from = [&](std::size_t at) {
    feed_to(at);
    input.pending = data.substr(at);
  };
  while (i < n) {
    if (data[i] != '\x1b') {
      ++i;
      continue;
    }
    if (i + 1 == n || (i + 2 == n && data[i + 1] == '[')) return carry_from(i);
    if (data[i + 1] != '[') {
      if (data[i + 1] == 'c') screen.note_reset();
      // Only the ESC is stepped over, since the next byte may be an ESC that opens a sequence.
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    bool other = false;
    while (j < n) {
      const auto c = static_cast<unsigned char>(data[j]);
      if (c >= 0x20 && c <= 0x3F) {
        ++j;
        continue;
      }
      if (c < 0x40 || c > 0x7E) other = true;
      break;
    }
    if (other) {
      // A byte that can't belong to the sequence ended it; scanning resumes there, as it may be a
      // new ESC.
      i = j;
      continue;
    }
    if (j == n) {
      // Carried over only while it can still end within the rewritable length: a sequence that
      // never ends must not grow the carry without bound.
      if (n - i < kMaxRewritten) return carry_from(i);
      i = j;
      continue;
    }
    const char fin = data[j];
    const std::string_view params = std::string_view(data).substr(i + 2, j - i - 2);
    const std::size_t next = j + 1;
    if (next - i > kMaxRewritten) {
      i = next;
      continue;
    }
    const bool is_private =
        !params.empty() && std::string_view("<=>?").find(params[0]) != std::string_view::npos;
    // A leading "+" is a sign of the count, not an intermediate byte.
    const auto tail = !params.empty() && params[0] == '+' ? params.substr(1) : params;
    const bool intermediate = std::any_of(tail.begin(), tail.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x2F;
    });
    // Private modes are noted and still reach the emulation. With a private marker or an
    // intermediate byte the final byte means something else, so none of these is rewritten.
    if (is_private || intermediate) {
      if (params.size() > 1 && params[0] == '?' && !intermediate && (fin == 'h' || fin == 'l'))
        note_private_modes(screen, params.substr(1), fin == 'h');
      i = next;
      continue;
    }
    // For "ab" followed by ESC[3b, the "b" has to be on the screen before rewrite() looks for it
    // and returns "bbb".
    feed_to(i);
    if (auto replaced = rewrite(screen, params, fin)) {
      screen.write(*replaced);
      // Steps over the original, so that only its replacement is written.
      mark = next;
    }
    i = next;
  }
  feed_to(n);
}

std::string repaint_rect(const ShadowScreen& screen, const Rect& rect) {
  std::string out;
  const std::uint32_t rows = screen.rows();
  const std::uint32_t cols = screen.cols();
  const std::uint32_t last_row =
      std::min<std::uint32_t>(std::uint32_t{rect.row} + rect.height, rows);
  for (std::uint32_t row = rect.row; row < last_row; ++row) {
    const auto r = static_cast<std::uint16_t>(row);
    std::uint32_t first = std::min<std::uint32_t>(rect.col, cols);
    // A wide character cut by either edge is taken in whole, as half of one can't be painted.
    if (first != 0 && first < cols &&
        screen.cell(r, static_cast<std::uint16_t>(first)).continuation)
      --first;
    std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{rect.col} + rect.width, cols);
    if (end > 0 && end < cols && screen.cell(r, static_cast<std::uint16_t>(end - 1)).wide) ++end;
    if (first >= end) continue;
    // Row 3, columns 10 to 14 give ESC[4;11H ESC[0m ESC[5X. The reset before the erase keeps a
    // leftover background colour out of the erased cells.
    out += fmt::format("\x1b[{};{}H\x1b[0m\x1b[{}X", row + 1, first + 1, end - first);
    out +=
        screen.format_cells(r, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(end));
  }
  // Attributes end at the default; neither the pen nor the cursor position is put back.
  out += "\x1b[0m";
  return out;
}

}  // namespace dorv::toast::shadow_input
