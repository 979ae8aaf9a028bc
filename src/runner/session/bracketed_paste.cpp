/*
 * Filters keys on their way from the terminal to the agent and keeps whatever is still undecided
 * in BracketedPasteState. filter_input matches the paste markers across chunks, gathers a paste
 * whole, lets finish_paste rewrite a pasted path, and passes the result through
 * escape_gate::release, which holds back a trailing unfinished sequence. Held bytes leave with
 * later input or through flush_stale_pending, which the caller has to run once the time given by
 * time_until_stale has passed.
 */
#include "runner/session/bracketed_paste.hpp"

#include <utility>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "ui/dnd/convert.hpp"

namespace dorv::session {

namespace escape_gate {

// Only the last ESC is examined. The tail counts as unfinished when it is a lone ESC, ESC O, or
// ESC [ with nothing but bytes 0x20 to 0x3F after it. So "ab ESC [1;" returns "ab" and holds "ESC
// [1;", and a following "5A" returns the whole "ESC [1;5A".
std::string release(EscapeGateState& state, std::string_view bytes) {
  std::string b = std::move(state.held);
  state.held.clear();
  b.append(bytes);
  const auto i = b.rfind('\x1b');
  if (i == std::string::npos) return b;
  const std::string_view t = std::string_view(b).substr(i + 1);
  bool unfinished = t.empty() || t == "O";
  if (!unfinished && t[0] == '[') {
    unfinished = true;
    for (char c : t.substr(1)) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x3F) {
        unfinished = false;
        break;
      }
    }
  }
  // A tail longer than 64 bytes goes out as it is, which bounds the held string.
  if (!unfinished || b.size() - i > 64) return b;
  state.held = b.substr(i);
  b.resize(i);
  return b;
}

}  // namespace escape_gate

namespace bracketed_paste {
namespace {

constexpr std::string_view kStart = "\x1b[200~";
constexpr std::string_view kEnd = "\x1b[201~";

// One or two held bytes may be a real press of Escape, so they wait just 5 ms; a longer prefix
// gets 250 ms for its rest to arrive.
std::chrono::milliseconds hold_limit(std::size_t held) {
  return std::chrono::milliseconds(held < 3 ? 5 : 250);
}

// Both parts can be held at once: after "ESC [20 ESC" the gate holds four bytes and start_progress
// is 1, so the count is 5.
std::size_t held_count(const BracketedPasteState& s) {
  return s.gate.held.size() + (s.paste ? 0 : s.start_progress);
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (common::utf8::white_space_len(s, i)) return true;
    const auto n = common::utf8::sequence_length(s, i);
    i += n ? n : 1;
  }
  return false;
}

// Needs an open paste. Callers that close one early append the partly matched end marker first,
// because end_progress is cleared here.
std::string finish_paste(BracketedPasteState& s) {
  std::string body = std::move(*s.paste);
  s.paste.reset();
  s.end_progress = 0;
  s.paste_last_input.reset();
  if (common::utf8::valid(body) && looks_like_path(body)) {
    body = dnd::convert_dropped_paths(body);
    if (s.quote_paths && has_white_space(body)) body = "\"" + body + "\"";
  }
  std::string out(kStart);
  out += body;
  out += kEnd;
  return out;
}

std::string_view strip_quote_pair(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

std::string filter_input(BracketedPasteState& s, std::string_view chunk, Clock::time_point now) {
  std::string emitted;
  for (const char c : chunk) {
    if (!s.paste) {
      if (c == kStart[s.start_progress]) {
        if (++s.start_progress == kStart.size()) {
          s.paste.emplace();
          s.start_progress = 0;
          s.end_progress = 0;
        }
        continue;
      }
      // The matched bytes were held back, so a mismatch must give them out before c. ESC occurs
      // only at the head of a marker, so a failed match can restart at nothing but a new ESC.
      if (s.start_progress > 0) emitted.append(kStart.substr(0, s.start_progress));
      if (c == '\x1b') {
        s.start_progress = 1;
      } else {
        s.start_progress = 0;
        emitted.push_back(c);
      }
      continue;
    }
    if (c == kEnd[s.end_progress]) {
      if (++s.end_progress == kEnd.size()) emitted += finish_paste(s);
      continue;
    }
    if (s.end_progress > 0) s.paste->append(kEnd.substr(0, s.end_progress));
    if (c == '\x1b') {
      s.end_progress = 1;
    } else {
      s.end_progress = 0;
      s.paste->push_back(c);
    }
  }
  if (s.paste) {
    s.paste_last_input = now;
    // An endless paste is let go as a whole one rather than held without bound.
    if (s.paste->size() >= kPasteSizeLimit) {
      s.paste->append(kEnd.substr(0, s.end_progress));
      emitted += finish_paste(s);
    }
  }
  // A finished paste ends in "~", which completes a sequence, so the gate does not hold back its
  // end marker.
  std::string out = escape_gate::release(s.gate, emitted);
  if (!s.gate.held.empty() || (!s.paste && s.start_progress > 0))
    s.held_since = now;
  else
    s.held_since.reset();
  return out;
}

std::string flush_stale_pending(BracketedPasteState& s, Clock::time_point now) {
  std::string out;
  if (s.paste && s.paste_last_input && now - *s.paste_last_input >= kPasteIdleLimit) {
    s.paste->append(kEnd.substr(0, s.end_progress));
    out = escape_gate::release(s.gate, finish_paste(s));
  }
  const std::size_t held = held_count(s);
  if (held == 0) return out;
  if (s.held_since && now - *s.held_since < hold_limit(held)) return out;
  // The gate's bytes arrived before the partial start marker, so they go out first.
  out += std::exchange(s.gate.held, std::string{});
  if (!s.paste) out.append(kStart.substr(0, s.start_progress));
  s.start_progress = 0;
  s.held_since.reset();
  return out;
}

std::optional<Clock::duration> time_until_stale(const BracketedPasteState& s,
                                                Clock::time_point now) {
  std::optional<Clock::duration> wait;
  if (const std::size_t held = held_count(s)) {
    const Clock::duration limit = hold_limit(held);
    wait = s.held_since ? std::max(Clock::duration::zero(), *s.held_since + limit - now) : limit;
  }
  if (s.paste && s.paste_last_input) {
    const auto left =
        std::max(Clock::duration::zero(), *s.paste_last_input + kPasteIdleLimit - now);
    wait = wait ? std::min(*wait, left) : left;
  }
  return wait;
}

bool looks_like_path(std::string_view text) {
  std::string_view s = common::utf8::trim_white_space(text);
  if (s.empty()) return false;
  if (s.size() >= 7 && s.starts_with("file://")) return true;
  s = strip_quote_pair(s);
  if (s.starts_with("& ")) {
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '&') {
    std::size_t i = 1;
    while (const std::size_t n = common::utf8::white_space_len(s, i)) i += n;
    if (i > 1 && i < s.size() && (s[i] == '"' || s[i] == '\'')) s.remove_prefix(i);
  }
  s = strip_quote_pair(s);
  if (s.size() >= 3) {
    if (common::ascii::is_alpha(s[0]) && s[1] == ':' && (s[2] == '/' || s[2] == '\\')) return true;
    if (s[0] == '/' && common::ascii::is_alpha(s[1]) && s[2] == '/') return true;
  }
  // /home/a.txt passes while /help and /home/.rc do not, so a plain slash command is not taken for
  // a path.
  if (s.starts_with('/')) {
    const std::string_view last = s.substr(s.rfind('/') + 1);
    return last.find('.') != std::string_view::npos && !last.starts_with('.');
  }
  return false;
}

}  // namespace bracketed_paste
}  // namespace dorv::session
