/*
 * Follows the child's terminal output to know which modes it has changed, its scroll region and
 * its title. observe feeds bytes through a state machine that survives chunk borders; a finished
 * CSI sequence goes to both trackers, a plain ESC sequence to the mode state and an OSC string to
 * the title. build_mode_restore_sequence turns the recorded modes into the sequences that undo
 * them and clears the record. The parser holds plain pointers to the two states; either may be
 * null, and they must stay alive while it is fed.
 */
#include "runner/session/child_modes.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"

namespace dorv::session {
namespace {

constexpr std::uint16_t kMouseModes[] = {1000, 1001, 1002, 1003, 1005, 1006, 1015, 1016};

bool is_mouse_mode(std::uint32_t m) {
  for (auto x : kMouseModes)
    if (x == m) return true;
  return false;
}

bool present(std::span<const CsiParam> p, std::size_t i) {
  return i < p.size() && p[i].value.has_value();
}

}  // namespace

// One sequence can change several modes, so each parameter is handled by itself: ?1049;2004h
// enters the alternate screen and turns bracketed paste on. Autowrap and a visible cursor are a
// terminal's usual defaults, so for these two the record is set by l rather than h.
void track_child_csi(ChildModeState& s, std::span<const CsiParam> params,
                     std::string_view intermediates, char final_byte) {
  if (intermediates == "?" && (final_byte == 'h' || final_byte == 'l')) {
    const bool set = final_byte == 'h';
    for (const auto& p : params) {
      if (!p.value) continue;
      const std::uint32_t m = *p.value;
      switch (m) {
        case 1:
          s.cursor_keys_app = set;
          break;
        case 7:
          s.autowrap_off = !set;
          break;
        case 25:
          s.cursor_hidden = !set;
          break;
        case 47:
        case 1047:
        case 1049:
          if (set) {
            s.alt_screen = true;
            s.alt_screen_mode = static_cast<std::uint16_t>(m);
          } else {
            // Leaving through another alternate-screen mode than the one that entered keeps the
            // screen owed, so the restore still undoes the mode that entered it.
            s.alt_screen = s.alt_screen && s.alt_screen_mode != m;
          }
          break;
        case 1004:
          s.focus_reporting = set;
          break;
        case 2004:
          s.bracketed_paste = set;
          break;
        default:
          if (is_mouse_mode(m)) {
            if (set)
              s.mouse_modes.insert(static_cast<std::uint16_t>(m));
            else
              s.mouse_modes.erase(static_cast<std::uint16_t>(m));
          }
      }
    }
    return;
  }
  if (intermediates == ">" && final_byte == 'm') {
    if (present(params, 0) && *params[0].value == 4)
      s.modified_keys = present(params, 1) && *params[1].value != 0;
    return;
  }
  if (!intermediates.empty()) return;
  if (final_byte == 'm') {
    bool on = s.attributes;
    if (params.empty()) on = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::uint32_t v = params[i].value.value_or(0);
      if (v == 0) {
        on = false;
        continue;
      }
      // Any code but 0 counts as on, even one like 39 that only takes a colour back, so the record
      // errs towards sending a reset.
      on = true;
      // Colour arguments are skipped so they are not read as codes: in 38;5;0 the last 0 is a
      // palette index, not a reset. With i at 38, adding 2 here and 1 in the loop lands after the
      // index; 38;2;r;g;b needs 4 and 1.
      if ((v == 38 || v == 48 || v == 58) && i + 1 < params.size()) {
        const std::uint32_t form = params[i + 1].value.value_or(0);
        if (form == 2)
          i += 4;
        else if (form == 5)
          i += 2;
      }
    }
    s.attributes = on;
    return;
  }
  if (final_byte == 'r') {
    s.scroll_region =
        present(params, 0) && present(params, 1) && *params[0].value < *params[1].value;
  }
}

void track_child_esc(ChildModeState& s, std::string_view intermediates, char final_byte) {
  if (!intermediates.empty()) return;
  if (final_byte == '=') {
    s.keypad_app = true;
  } else if (final_byte == '>') {
    s.keypad_app = false;
  } else if (final_byte == 'c') {
    s = ChildModeState{};
  }
}

std::string build_mode_restore_sequence(ChildModeState& s) {
  std::string out;
  if (s.alt_screen) out += "\x1b[?" + std::to_string(s.alt_screen_mode) + "l";
  // Resetting the region moves the cursor home, so ESC 7 and ESC 8 save and restore its position
  // around it. The literals are split because the 7 and 8 would otherwise be read as further
  // digits of the hex escape.
  if (s.scroll_region)
    out +=
        "\x1b"
        "7\x1b[r\x1b"
        "8";
  if (s.cursor_keys_app) out += "\x1b[?1l";
  if (s.keypad_app) out += "\x1b>";
  if (s.autowrap_off) out += "\x1b[?7h";
  for (auto m : s.mouse_modes) out += "\x1b[?" + std::to_string(m) + "l";
  if (s.focus_reporting) out += "\x1b[?1004l";
  if (s.bracketed_paste) out += "\x1b[?2004l";
  if (s.modified_keys) out += "\x1b[>4m";
  if (s.attributes) out += "\x1b[0m";
  if (s.cursor_hidden) out += "\x1b[?25h";
  s = ChildModeState{};
  return out;
}

void track_child_terminal_modes(ChildScreenState& s, std::span<const CsiParam> params,
                                std::string_view intermediates, char final_byte) {
  if (intermediates == "?") {
    if (final_byte != 'h' && final_byte != 'l') return;
    for (const auto& p : params)
      if (p.value == 7u) s.autowrap_off = final_byte == 'l';
    return;
  }
  if (!intermediates.empty() || final_byte != 'r') return;
  if (present(params, 0) && *params[0].value != 0 && present(params, 1) &&
      *params[0].value < *params[1].value) {
    s.scroll_region = true;
    // Clamped before the narrowing cast, which would otherwise wrap 65537 to 1.
    s.top = static_cast<std::uint16_t>(std::min<std::uint32_t>(*params[0].value, 0xFFFF));
    s.bottom = static_cast<std::uint16_t>(std::min<std::uint32_t>(*params[1].value, 0xFFFF));
  } else {
    s.scroll_region = false;
    s.top = s.bottom = 0;
  }
}

void track_child_title(ChildScreenState& s, std::string_view params, bool /*bel*/) {
  const auto semi = params.find(';');
  const std::string_view first = params.substr(0, semi);
  // 0 and 2 set the window title; other OSC numbers are ignored here. A bare 0 without a semicolon
  // yields an empty title.
  if (first != "0" && first != "2") return;
  const std::string_view rest =
      semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
  std::string title;
  std::size_t i = 0;
  while (i < rest.size()) {
    char32_t cp = 0xFFFD;
    if (auto d = common::utf8::decode(rest, i)) {
      cp = *d;
    } else {
      ++i;  // an invalid byte decodes as the replacement character, which is dropped
    }
    if (cp < 32 || (cp >= 127 && cp <= 159) || cp == 0xFFFD) continue;
    std::string enc;
    common::utf8::append(enc, cp);
    // The limit is in bytes but falls between characters: with 255 bytes kept, a two-byte
    // character ends the title at 255.
    if (title.size() + enc.size() > 256) break;
    title += enc;
  }
  s.title = std::move(title);
}

// A small escape-sequence parser of our own: libvterm 0.1.4 loses the start of an OSC string
// that arrives split across two writes, and titles often are.
struct ChildOutputParser::Impl {
  // OscEsc and StrEsc mean an ESC was seen inside a string and the next byte decides whether it
  // began the terminator, ESC and a backslash. Keeping that as a state lets the pair arrive in two
  // chunks.
  enum class St { Ground, Esc, Csi, Osc, OscEsc, Str, StrEsc };
  ChildModeState* modes = nullptr;
  ChildScreenState* screen = nullptr;
  St st = St::Ground;
  std::string inter;  // private marker and intermediate bytes
  std::vector<CsiParam> params;
  bool param_open = false;
  std::string osc;

  static constexpr std::size_t kMaxParams = 32;
  static constexpr std::size_t kMaxOsc = 4096;

  void start_csi() {
    st = St::Csi;
    inter.clear();
    params.clear();
    param_open = false;
  }
  void dispatch_csi(char final_byte) {
    if (modes) track_child_csi(*modes, params, inter, final_byte);
    if (screen) track_child_terminal_modes(*screen, params, inter, final_byte);
    st = St::Ground;
  }
  void dispatch_osc(bool bel) {
    // osc grows to 4097 bytes at most, and that extra byte marks it as too long: such a title is
    // dropped whole instead of being cut.
    if (screen && osc.size() <= kMaxOsc) track_child_title(*screen, osc, bel);
    osc.clear();
    st = St::Ground;
  }
  void csi_byte(unsigned char c) {
    if (c >= '0' && c <= '9') {
      if (!inter.empty() && inter.find_first_not_of("<=>?") != std::string::npos) return;
      if (!param_open) {
        if (params.size() < kMaxParams) params.push_back({});
        param_open = true;
      }
      auto& v = params.back().value;
      // Computed in 64 bits and capped, so a long run of digits sticks at 0xFFFFFFFF instead of
      // wrapping round to a real mode number. The first digit also gives the parameter a value,
      // which keeps an omitted number distinct from 0.
      const std::uint64_t next = std::uint64_t{v.value_or(0)} * 10 + (c - '0');
      v = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, 0xFFFFFFFFu));
      return;
    }
    if (c == ';' || c == ':') {
      // A separator with no number before it records an empty parameter: ;5 gives an empty one and
      // 5, while in 1;5 the 1 is already stored.
      if (!param_open && params.size() < kMaxParams) params.push_back({});
      param_open = false;
      return;
    }
    if (c >= 0x3C && c <= 0x3F) {
      inter.push_back(static_cast<char>(c));
      return;
    }
    if (c >= 0x20 && c <= 0x2F) {
      inter.push_back(static_cast<char>(c));
      return;
    }
    if (c >= 0x40 && c <= 0x7E) {
      // A trailing separator leaves one more, empty, parameter.
      if (!param_open && !params.empty() && params.size() < kMaxParams) params.push_back({});
      dispatch_csi(static_cast<char>(c));
      return;
    }
    // Other controls inside a sequence are executed by a terminal; nothing here tracks them.
  }
  void feed(unsigned char c) {
    if (c == 0x18 || c == 0x1A) {  // CAN and SUB abort any sequence
      st = St::Ground;
      osc.clear();
      return;
    }
    switch (st) {
      case St::Ground:
        if (c == 0x1B) {
          st = St::Esc;
          inter.clear();
        }
        return;
      case St::Esc:
        if (c == 0x1B) {
          inter.clear();
          return;
        }
        if (c >= 0x20 && c <= 0x2F) {
          inter.push_back(static_cast<char>(c));
          return;
        }
        if (inter.empty() && c == '[') {
          start_csi();
          return;
        }
        if (inter.empty() && c == ']') {
          st = St::Osc;
          osc.clear();
          return;
        }
        // DCS, APC, PM and SOS strings are swallowed up to their terminator, so their payload is
        // not taken for modes.
        if (inter.empty() && (c == 'P' || c == '_' || c == '^' || c == 'X')) {
          st = St::Str;
          return;
        }
        if (c >= 0x30 && c <= 0x7E) {
          if (modes) track_child_esc(*modes, inter, static_cast<char>(c));
          st = St::Ground;
        }
        return;
      case St::Csi:
        if (c == 0x1B) {
          st = St::Esc;
          inter.clear();
          return;
        }
        csi_byte(c);
        return;
      case St::Osc:
        if (c == 0x07) {
          dispatch_osc(true);
        } else if (c == 0x1B) {
          st = St::OscEsc;
        } else if (osc.size() <= kMaxOsc) {
          osc.push_back(static_cast<char>(c));
        }
        return;
      case St::OscEsc:
        if (c == '\\') {
          dispatch_osc(false);
        } else {
          // An ESC not followed by a backslash cuts the string off and starts a new sequence, so c
          // is fed again as the byte after that ESC. In "ESC ]0;t ESC [?25l" the title is dropped
          // but the hidden cursor is recorded.
          osc.clear();
          st = St::Esc;
          inter.clear();
          feed(c);
        }
        return;
      case St::Str:
        if (c == 0x1B) st = St::StrEsc;
        return;
      case St::StrEsc:
        // Unlike an OSC string, this one goes on when ESC is followed by another byte; after ESC
        // ESC the second may still begin the terminator.
        st = c == '\\' ? St::Ground : St::Str;
        if (c == 0x1B) st = St::StrEsc;
        return;
    }
  }
};

ChildOutputParser::ChildOutputParser(ChildModeState* modes, ChildScreenState* screen)
    : impl_(std::make_unique<Impl>()) {
  impl_->modes = modes;
  impl_->screen = screen;
}

ChildOutputParser::~ChildOutputParser() = default;

// Parser state carries over between calls, so a chunk may end anywhere in a sequence, but chunks
// must come in output order.
void ChildOutputParser::observe(std::string_view chunk) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    // Plain text changes no mode: skip straight to the next escape.
    if (impl_->st == Impl::St::Ground) {
      const void* esc = std::memchr(chunk.data() + i, 0x1b, chunk.size() - i);
      if (!esc) return;
      i = static_cast<std::size_t>(static_cast<const char*>(esc) - chunk.data());
    }
    impl_->feed(static_cast<unsigned char>(chunk[i++]));
  }
}

}  // namespace dorv::session
