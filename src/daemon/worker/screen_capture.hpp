#pragma once
// The shadow screen of a pseudo-terminal session: every output byte goes through a terminal
// emulator, so a client that attaches later gets the current screen redrawn rather than a replay
// of everything the agent ever wrote. A small tracker beside the emulator keeps the few modes the
// emulator does not report (title, scroll region, autowrap, keypad and cursor keys, bracketed
// paste, mouse reporting).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dorv::daemon::worker {

// The modes seen in the output stream, fed byte by byte so sequences split across chunks
// complete with the next chunk.
class ModeTracker {
 public:
  void feed(std::string_view bytes);

  std::optional<std::string> title;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> scroll_region;
  bool autowrap_off = false;
  bool keypad_application = false;
  bool cursor_keys_application = false;
  bool bracketed_paste = false;
  // DECSET numbers of mouse reporting that are on (1000, 1002, 1003, 1005, 1006, 1015).
  std::uint32_t mouse_modes = 0;

 private:
  enum class State { Ground, Escape, Csi, Osc, OscEscape };
  void finish_csi(char final_byte);
  void finish_osc();
  State state_ = State::Ground;
  std::string buf_;
};

class ScreenCapture {
 public:
  ScreenCapture(std::uint16_t rows, std::uint16_t cols);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  void feed(std::string_view bytes);
  // Bytes that redraw the current state on a fresh terminal.
  std::string render_replay() const;
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  const ModeTracker& modes() const { return modes_; }
  std::size_t scrollback_lines() const { return scrollback_.size(); }

  struct Emulator;

 private:
  std::unique_ptr<Emulator> vt_;
  ModeTracker modes_;
  std::uint16_t rows_, cols_;
  std::deque<std::string> scrollback_;
  friend struct Emulator;
};

// The title text of an operating-system command's parameters: lossy UTF-8, controls and U+FFFD
// removed, at most 256 bytes, cut on a character boundary.
std::string clean_title(std::string_view raw);

}  // namespace dorv::daemon::worker
