#pragma once
// What the agent's output switched on in the user's terminal (so the session end can switch it
// off again), and the worker's screen facts (autowrap, scroll region, title). Both are fed by a
// terminal parser that calls the hooks below once per complete escape sequence.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace dorv::session {

// One CSI parameter: absent when the sequence left it empty.
struct CsiParam {
  std::optional<std::uint32_t> value;
};

struct ChildModeState {
  bool alt_screen = false;
  std::uint16_t alt_screen_mode = 0;  // 47, 1047 or 1049
  bool scroll_region = false;
  bool cursor_keys_app = false;
  bool keypad_app = false;
  bool autowrap_off = false;
  bool cursor_hidden = false;
  bool focus_reporting = false;
  bool bracketed_paste = false;
  bool modified_keys = false;
  bool attributes = false;
  std::set<std::uint16_t> mouse_modes;  // ascending, from the eight mouse modes
};

struct ChildScreenState {
  bool scroll_region = false;
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  bool autowrap_off = false;
  std::string title;  // at most 256 bytes
};

// Mode tracker hooks. `intermediates` holds the private marker and intermediate bytes as sent
// ("?" for DEC private modes, ">" for CSI > ... m).
void track_child_csi(ChildModeState& s, std::span<const CsiParam> params,
                     std::string_view intermediates, char final_byte);
void track_child_esc(ChildModeState& s, std::string_view intermediates, char final_byte);
// The bytes that undo what the child switched on; the state is cleared.
std::string build_mode_restore_sequence(ChildModeState& s);

// Screen tracker hooks.
void track_child_terminal_modes(ChildScreenState& s, std::span<const CsiParam> params,
                                std::string_view intermediates, char final_byte);
// `params` is the OSC text ("0;title"); `bel` tells whether it ended with BEL.
void track_child_title(ChildScreenState& s, std::string_view params, bool bel);

// A streaming parser over the child's output bytes (sequences may be split across chunks) that
// drives the mode tracker, the screen tracker, or both.
class ChildOutputParser {
 public:
  ChildOutputParser(ChildModeState* modes, ChildScreenState* screen);
  ~ChildOutputParser();
  ChildOutputParser(const ChildOutputParser&) = delete;
  ChildOutputParser& operator=(const ChildOutputParser&) = delete;
  void observe(std::string_view chunk);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The child modes record: state plus its parser.
class ChildModes {
 public:
  ChildModes() : parser_(&state_, nullptr) {}
  void observe(std::string_view chunk) { parser_.observe(chunk); }
  std::string take_restore_sequence() { return build_mode_restore_sequence(state_); }
  const ChildModeState& state() const { return state_; }

 private:
  ChildModeState state_;
  ChildOutputParser parser_;
};

}  // namespace dorv::session
