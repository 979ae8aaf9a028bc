/*
 * Picks SGR mouse reports out of the agent's input and removes those that hit a target, telling
 * the caller through flags in the result. An unfinished report at the end of the input waits in
 * the state and is put before the next input, so calls must share one state and come in stream
 * order. A removed press also sets a flag there, and the next release is then removed too.
 */
#include "ui/toast/mouse/filter.hpp"

#include <array>

namespace dorv::toast::mouse {
namespace {

constexpr std::string_view kIntro = "\x1b[<";
constexpr std::size_t kMaxHeld = 33;
constexpr std::uint64_t kParamMax = 4294967295u;

}  // namespace

MouseFilterResult filter_toast_mouse_events(MouseFilterState& state, std::string_view input,
                                            const std::optional<Rect>& close,
                                            const std::optional<Rect>& panel, bool hover_armed,
                                            const std::optional<Rect>& badge) {
  MouseFilterResult r;
  // An awaited release keeps the filter working after the targets have gone; otherwise the agent
  // would get a release without its press.
  if (!close && !panel && !badge && state.pending.empty() && !state.swallow_release) {
    r.bytes = std::string(input);
    return r;
  }
  std::string data = std::move(state.pending);
  state.pending.clear();
  data.append(input);
  const bool tracking = hover_armed && panel.has_value();
  std::string& out = r.bytes;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data[i] != '\x1b') {
      out += data[i++];
      continue;
    }
    const std::string_view rest = std::string_view(data).substr(i);
    const std::size_t n = std::min<std::size_t>(3, rest.size());
    if (rest.substr(0, n) != kIntro.substr(0, n)) {
      out += data[i++];
      continue;
    }
    if (rest.size() <= 3) {  // ends inside or right after the introducer
      state.pending = std::string(rest);
      return r;
    }
    std::array<std::uint64_t, 3> params{};
    std::array<bool, 3> digits{};
    std::size_t count = 1, semis = 0, j = i + 3;
    char final = 0;
    for (; j < data.size(); ++j) {
      const char c = data[j];
      if (c >= '0' && c <= '9') {
        auto& p = params[count - 1];
        // Capping after each digit keeps the 64-bit product from overflowing, however many digits
        // come.
        p = std::min<std::uint64_t>(kParamMax, p * 10 + static_cast<std::uint64_t>(c - '0'));
        digits[count - 1] = true;
      } else if (c == ';' && digits[count - 1] && semis < 2) {
        ++semis;
        ++count;
      } else if (c == 'M' || c == 'm') {
        final = c;
        break;
      } else {
        break;
      }
    }
    if (j == data.size()) {  // the data ends inside a report
      if (data.size() - i < kMaxHeld)
        state.pending = data.substr(i);
      else
        out.append(data, i, std::string::npos);
      return r;
    }
    if (!final) {  // not a report: what was examined passes, scanning resumes at this byte
      out.append(data, i, j - i);
      i = j;
      continue;
    }
    const std::size_t end = j + 1;
    // A semicolon is accepted only after a digit, so the first two numbers are known to be there
    // and only the third needs a check.
    if (count != 3 || !digits[2]) {
      out.append(data, i, end - i);
      i = end;
      continue;
    }
    const auto cap = [](std::uint64_t v) { return std::min<std::uint64_t>(v, 65535); };
    const auto b = cap(params[0]);
    const auto x = cap(params[1]), y = cap(params[2]);
    // Reports count from 1 and rectangles from 0: column 5 becomes 4, and a reported 0 stays 0.
    const std::uint32_t col = static_cast<std::uint32_t>(x ? x - 1 : 0);
    const std::uint32_t row = static_cast<std::uint32_t>(y ? y - 1 : 0);
    // Bits 0x20 and 0x40 mark motion and the wheel; the Shift, Alt and Ctrl bits are not tested,
    // so a modified left click counts too.
    const bool press = final == 'M' && (b & 3) == 0 && (b & 0x60) == 0;
    if (tracking)
      r.hover = rect_contains(*panel, col, row) ? Hover::over : Hover::outside;
    else if (hover_armed)
      r.hover = Hover::outside;
    if (press && badge && rect_contains(*badge, col, row)) {
      r.badge_clicked = true;
      state.swallow_release = true;
    } else if (press && close && rect_contains(*close, col, row)) {
      r.close_clicked = true;
      state.swallow_release = true;
    } else if (final == 'm' && state.swallow_release) {
      state.swallow_release = false;
    } else {
      out.append(data, i, end - i);
    }
    i = end;
  }
  return r;
}

}  // namespace dorv::toast::mouse
