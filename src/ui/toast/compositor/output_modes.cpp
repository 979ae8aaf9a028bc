/*
 * Scans output bytes into an OutputModes that the caller owns and keeps between calls. The scanner
 * moves the state on byte by byte, lets finish_csi interpret a completed control sequence, and
 * lets reset_terminal handle a full reset. A sequence or character may be split over chunks,
 * because its partial state and parameters stay in the struct. That works only if one struct sees
 * the whole stream in order.
 */
#include "ui/toast/compositor/output_modes.hpp"

#include <charconv>
#include <vector>

namespace dorv::toast::compositor {
namespace {

constexpr std::size_t kMaxCsi = 64;

// Splitting an empty body still yields one entry, which is why finish_csi may read p[0] unchecked.
// Fields that are not a complete 32-bit decimal number come back as nullopt, so "2;;x" gives 2,
// none, none.
std::vector<std::optional<std::uint32_t>> params_of(std::string_view body) {
  std::vector<std::optional<std::uint32_t>> out;
  std::size_t i = 0;
  while (true) {
    auto j = body.find(';', i);
    auto part = body.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(!part.empty() && ec == std::errc{} && p == part.data() + part.size()
                      ? std::optional<std::uint32_t>(v)
                      : std::nullopt);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

void finish_csi(OutputModes& m, char fin) {
  std::string_view body = m.csi;
  const bool is_private = !body.empty() && body.front() == '?';
  if (is_private) body.remove_prefix(1);
  if (body.find_first_of(" !\"#$%&'()*+,-./") != std::string_view::npos) return;
  // These markers select private sequences. Without this return, "<1;5" ending in r would parse
  // with an unreadable first field and wrongly drop the scroll region.
  if (!is_private && !body.empty() &&
      std::string_view("<=>").find(body.front()) != std::string_view::npos)
    return;
  const auto p = params_of(body);
  if (!is_private && fin == 'J') {
    // Only 2 (the whole screen) and 3 (the scrollback) are noted; a bare J, 0 or 1 erases just
    // part of the screen.
    if (p[0] && (*p[0] == 2 || *p[0] == 3)) m.screen_erased = true;
    return;
  }
  if (!is_private && fin == 'r') {
    // "1;24" stores rows 1 to 24; a bare r or "7;7" clears the region. The range test comes before
    // the casts, so both numbers fit 16 bits.
    if (p.size() >= 2 && p[0] && p[1] && *p[0] != 0 && *p[1] > *p[0] && *p[1] <= 65535)
      m.scroll_region =
          ScrollRegion{static_cast<std::uint16_t>(*p[0]), static_cast<std::uint16_t>(*p[1])};
    else
      m.scroll_region.reset();
    return;
  }
  if (is_private && (fin == 'h' || fin == 'l')) {
    const bool set = fin == 'h';
    // One sequence can carry several modes: "?6;2026" ending in h turns on origin mode and
    // synchronized output together.
    for (const auto& v : p) {
      if (!v) continue;
      if (*v == 6) m.origin_mode = set;
      if (*v == 47 || *v == 1047 || *v == 1049) m.screen_switched = true;
      if (*v == 2026) m.synchronized_output = set;
    }
  }
}

// Restores the defaults that a full reset gives the terminal. The scan state is left to the
// caller, which moves to ground itself.
void reset_terminal(OutputModes& m) {
  m.terminal_reset = true;
  m.scroll_region.reset();
  m.origin_mode = false;
  m.synchronized_output = false;
}

}  // namespace

void scan_output_modes(OutputModes& m, std::string_view chunk) {
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    // The csi buffer may keep leftovers after an abort; the next [ clears it before anything is
    // collected.
    if (c == 0x18 || c == 0x1A) {
      m.state = ScanState::ground;
      m.utf8_pending = 0;
      continue;
    }
    switch (m.state) {
      case ScanState::ground:
        if (c == 0x1B) {
          m.utf8_pending = 0;
          m.state = ScanState::escape;
        } else if (c >= 0x80 && c <= 0xBF) {
          if (m.utf8_pending) --m.utf8_pending;
        } else if (c >= 0xC0 && c <= 0xDF) {
          m.utf8_pending = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
          // For the bytes E2 82 AC the count goes 2, 1, 0, and at_rest is false until the last
          // one, so nothing is drawn inside a character.
          m.utf8_pending = 2;
        } else if (c >= 0xF0 && c <= 0xF7) {
          m.utf8_pending = 3;
        } else {
          m.utf8_pending = 0;
        }
        break;
      case ScanState::escape:
        if (c == '[') {
          m.csi.clear();
          m.state = ScanState::csi;
        } else if (c == ']') {
          m.state = ScanState::osc;
        } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
          m.state = ScanState::string;
        } else if (c >= 0x20 && c <= 0x2F) {
          m.state = ScanState::escape_intermediate;
        } else if (c == 0x1B) {
          // a new escape begins
        } else {
          if (c == 'c') reset_terminal(m);
          m.state = ScanState::ground;
        }
        break;
      case ScanState::escape_intermediate:
        // Further intermediates and control bytes keep the scan waiting here. In ESC ( B the
        // parenthesis enters this state and B leaves it.
        if (c == 0x1B)
          m.state = ScanState::escape;
        else if (c >= 0x30 && c <= 0x7E)
          m.state = ScanState::ground;
        break;
      case ScanState::csi:
        if (c >= 0x40 && c <= 0x7E) {
          finish_csi(m, static_cast<char>(c));
          m.csi.clear();
          m.state = ScanState::ground;
        } else if (c == 0x1B) {
          // An ESC abandons the unfinished sequence: its parameters are discarded without reaching
          // finish_csi.
          m.csi.clear();
          m.state = ScanState::escape;
        } else if (m.csi.size() < kMaxCsi) {
          m.csi.push_back(static_cast<char>(c));
        }
        break;
      case ScanState::osc:
        if (c == 0x07)
          m.state = ScanState::ground;
        else if (c == 0x1B)
          m.state = ScanState::osc_escape;
        break;
      case ScanState::osc_escape:
        m.state = c == '\\'   ? ScanState::ground
                  : c == 0x1B ? ScanState::osc_escape
                              : ScanState::osc;
        break;
      case ScanState::string:
        if (c == 0x1B) m.state = ScanState::string_escape;
        break;
      case ScanState::string_escape:
        // Ends like an OS command's terminator, but BEL does not close this kind of string.
        m.state = c == '\\'   ? ScanState::ground
                  : c == 0x1B ? ScanState::string_escape
                              : ScanState::string;
        break;
    }
  }
}

}  // namespace dorv::toast::compositor
