#pragma once
// The input path from the user's terminal to the agent: bracketed pastes are recognised (a
// pasted or dropped file path is turned into a plain path), and an unfinished escape sequence at
// the end of a chunk is held back until the next chunk or until it is stale.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::session {

namespace escape_gate {
struct EscapeGateState {
  std::string held;  // one escape sequence prefix: ESC and at most 63 further bytes
};
// The bytes that may be written now; an unfinished trailing sequence moves into the state.
std::string release(EscapeGateState& state, std::string_view bytes);
}  // namespace escape_gate

namespace bracketed_paste {

using Clock = std::chrono::steady_clock;

// A paste whose end marker never comes is released as a whole paste once it has waited this
// long since its last byte, or once it holds this many bytes, so a stray start marker cannot
// swallow every later key.
inline constexpr std::chrono::milliseconds kPasteIdleLimit{2000};
inline constexpr std::size_t kPasteSizeLimit = 16u << 20;

struct BracketedPasteState {
  escape_gate::EscapeGateState gate;
  std::size_t start_progress = 0;    // bytes of "\x1b[200~" matched, 0 to 5
  std::optional<std::string> paste;  // present inside a paste
  std::size_t end_progress = 0;      // bytes of "\x1b[201~" matched, 0 to 5
  std::optional<Clock::time_point> held_since;
  std::optional<Clock::time_point> paste_last_input;
  bool quote_paths = false;
};

// The bytes to forward now. `now` is when the chunk arrived.
std::string filter_input(BracketedPasteState& state, std::string_view chunk,
                         Clock::time_point now = Clock::now());
// The bytes released because they were held too long; empty when none.
std::string flush_stale_pending(BracketedPasteState& state, Clock::time_point now);
// How long the pump may wait before held bytes become stale; nothing when none are held.
std::optional<Clock::duration> time_until_stale(const BracketedPasteState& state,
                                                Clock::time_point now);
// Whether a pasted text is a file path (what a terminal inserts for a dropped file).
bool looks_like_path(std::string_view text);

}  // namespace bracketed_paste
}  // namespace dorv::session
