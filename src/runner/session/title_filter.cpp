/*
 * Removes window-title sequences from a byte stream and returns the rest. Each byte is copied out,
 * held while it may still open a title, or dropped inside one. The state carries the last two
 * conditions between calls, so one stream needs one state and its chunks in order.
 */
#include "runner/session/title_filter.hpp"

#include <cstring>

namespace dorv::session {

std::string filter_title_sequences(TitleFilterState& s, std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // Outside any sequence everything up to the next escape passes as it is.
    if (!s.dropping && s.held.empty()) {
      const void* esc = std::memchr(chunk.data() + i, 0x1b, chunk.size() - i);
      const std::size_t end =
          esc ? static_cast<std::size_t>(static_cast<const char*>(esc) - chunk.data())
              : chunk.size();
      out.append(chunk.substr(i, end - i));
      if (!esc) break;
      i = end;
    }
    const char c = chunk[i];
    if (s.dropping) {
      if (s.dropping_esc) {
        // Unless a backslash completes the terminator, the byte is still checked below, so ESC ESC
        // backslash also ends the title.
        s.dropping_esc = false;
        if (c == '\\') {
          s.dropping = false;
          continue;
        }
      }
      if (c == '\x07') {
        s.dropping = false;
      } else if (c == '\x1b') {
        // CAN and SUB cancel the sequence, and output resumes with the byte after them.
        s.dropping_esc = true;
      } else if (c == '\x18' || c == '\x1a') {
        s.dropping = false;
      }
      continue;
    }
    if (s.held.empty()) {
      if (c == '\x1b')
        s.held.push_back(c);
      else
        out.push_back(c);
      continue;
    }
    if (s.held.size() == 1) {
      if (c == ']') {
        s.held.push_back(c);
      } else {
        out += s.held;
        s.held.clear();
        if (c == '\x1b')
          s.held.push_back(c);
        else
          out.push_back(c);
      }
      continue;
    }
    // ESC ] and the number: "0;" or "2;" (or a bare terminator) is a title.
    const std::string_view num = std::string_view(s.held).substr(2);
    // The digit limit bounds held; a ninth digit releases everything held so far.
    if (c >= '0' && c <= '9' && num.size() < 8) {
      s.held.push_back(c);
      continue;
    }
    const bool title = num == "0" || num == "2";
    if (title && (c == ';' || c == '\x07')) {
      s.held.clear();
      s.dropping = c == ';';
      continue;
    }
    // Not a title: with ESC ] 8 ; the four bytes go out unchanged and the remainder passes as
    // ordinary output.
    out += s.held;
    s.held.clear();
    if (c == '\x1b')
      s.held.push_back(c);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace dorv::session
