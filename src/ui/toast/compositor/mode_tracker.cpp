/*
 * Follows the agent's output one byte at a time through a small state machine that knows where
 * escape sequences and multi-byte characters begin and end. The feed loop collects the parameters
 * of a control sequence and passes them to dispatch at the final byte, which updates the modes and
 * one-shot notes. State, parameters and the UTF-8 count live in the object, so a sequence cut by a
 * chunk boundary continues in the next call. Chunks must therefore be fed in stream order, each of
 * them once.
 */
#include "ui/toast/compositor/mode_tracker.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace dorv::toast::compositor {
namespace {

constexpr std::size_t kMaxParams = 64;

// Gives one entry per field between semicolons, so the result has at least one entry and p[0] can
// be read even for an empty body. A field that is empty, not wholly digits or too large for 32
// bits becomes nullopt: "5;;7" gives 5, none, 7.
std::vector<std::optional<std::uint32_t>> numbers(std::string_view body) {
  std::vector<std::optional<std::uint32_t>> out;
  std::size_t i = 0;
  while (true) {
    const auto j = body.find(';', i);
    const auto part = body.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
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

}  // namespace

void ModeTracker::dispatch(char fin) {
  std::string_view body = params;
  const bool is_private = !body.empty() && body.front() == '?';
  if (is_private) body.remove_prefix(1);
  // An intermediate byte makes this a different sequence even when the final byte is the same, so
  // it must not touch the modes.
  for (const char c : body)
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x2F) return;
  const auto p = numbers(body);
  if (!is_private && fin == 'J') {
    if (p[0] && (*p[0] == 2 || *p[0] == 3)) screen_erased = true;
  } else if (!is_private && fin == 'r') {
    // "2;10" gives a region from row 2 to row 10, while a bare r, which resets the margins, turns
    // the region off. The upper limit keeps the casts below from losing bits. When the flag is
    // false, scroll_top and scroll_bottom keep old values and mean nothing.
    scroll_region = p.size() >= 2 && p[0] && p[1] && *p[0] != 0 && *p[0] < *p[1] && *p[1] <= 65535;
    if (scroll_region) {
      scroll_top = static_cast<std::uint16_t>(*p[0]);
      scroll_bottom = static_cast<std::uint16_t>(*p[1]);
    }
  } else if (is_private && (fin == 'h' || fin == 'l')) {
    for (const auto& v : p) {
      if (!v) continue;
      if (*v == 6) origin_mode = fin == 'h';
      // Both h and l count, because entering and leaving the alternate screen each change what is
      // displayed.
      if (*v == 47 || *v == 1047 || *v == 1049) alternate_screen_seen = true;
      if (*v == 2026) synchronized_output = fin == 'h';
    }
  }
}

void ModeTracker::on_escape_follower(unsigned char c) {
  if (c == 0x1B) {
    state = TrackerState::escape;
  } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
    state = TrackerState::control_string;
  } else if (c == '[') {
    params.clear();
    state = TrackerState::control_sequence;
  } else if (c == ']') {
    state = TrackerState::os_command;
  } else if (c == 'c') {
    // ESC c is a full terminal reset, so the modes tracked here return to their defaults together
    // with the note.
    reset_seen = true;
    scroll_region = false;
    synchronized_output = false;
    origin_mode = false;
    state = TrackerState::ground;
  } else if (c >= 0x20 && c <= 0x2F) {
    state = TrackerState::escape_intermediate;
  } else {
    state = TrackerState::ground;
  }
}

void ModeTracker::feed(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // CAN and SUB abort an open sequence in whatever state it is, strings included.
    if (c == 0x18 || c == 0x1A) {
      state = TrackerState::ground;
      params.clear();
      continue;
    }
    switch (state) {
      case TrackerState::ground:
        if (c == 0x1B) {
          state = TrackerState::escape;
          utf8_pending = 0;
        } else if (c >= 0x80 && c <= 0xBF) {
          // The test keeps a stray continuation byte from wrapping the unsigned count below zero.
          if (utf8_pending) --utf8_pending;
        } else {
          utf8_pending = c >= 0xC0 && c <= 0xDF   ? 1
                         : c >= 0xE0 && c <= 0xEF ? 2
                         : c >= 0xF0 && c <= 0xF7 ? 3
                                                  : 0;
        }
        break;
      case TrackerState::escape:
        on_escape_follower(c);
        break;
      case TrackerState::escape_intermediate:
        if (c < 0x20 || c > 0x2F) state = TrackerState::ground;
        break;
      case TrackerState::control_sequence:
        if (c >= 0x20 && c <= 0x3F) {
          // Bytes past the limit are dropped, but the sequence still runs to its final byte, so
          // the tracker stays in step with the stream.
          if (params.size() < kMaxParams) params.push_back(ch);
        } else if (c >= 0x40 && c <= 0x7E) {
          dispatch(ch);
          params.clear();
          state = TrackerState::ground;
        } else if (c == 0x1B) {
          state = TrackerState::escape;
        }
        break;
      case TrackerState::os_command:
        if (c == 0x07)
          state = TrackerState::ground;
        else if (c == 0x1B)
          state = TrackerState::os_command_escape;
        break;
      case TrackerState::os_command_escape:
        if (c == '\\') {
          state = TrackerState::ground;
        } else {
          // The ESC has ended the string and this byte already belongs to a new escape: ESC
          // followed by [ here opens a control sequence.
          state = TrackerState::escape;
          on_escape_follower(c);
        }
        break;
      case TrackerState::control_string:
        if (c == 0x1B) state = TrackerState::control_string_escape;
        break;
      case TrackerState::control_string_escape:
        // Here, unlike in an OS command, BEL is plain content, and ESC with another follower
        // leaves the string open.
        state = c == '\\' ? TrackerState::ground : TrackerState::control_string;
        break;
    }
  }
}

}  // namespace dorv::toast::compositor
