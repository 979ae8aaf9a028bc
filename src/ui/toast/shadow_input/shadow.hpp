#pragma once
// The agent's screen as the agent drew it: a terminal emulator fed with exactly the agent's bytes,
// so the overlay knows the cursor, the pen, the modes and every cell under what it draws, and can
// put the agent's cells back after a text toast goes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ui/toast/compositor/rect.hpp"

namespace dorv::toast::shadow_input {

enum class MouseMode : std::uint8_t { none, press, press_release, button_motion, any_motion };
enum class MouseEncoding : std::uint8_t { plain, utf8, sgr };

struct ShadowCell {
  std::string text;           // UTF-8; empty for a blank cell
  bool wide = false;          // the first half of a two-cell character
  bool continuation = false;  // the second half of one
};

class ShadowScreen {
 public:
  // Rows and columns of at least 1; no scrollback.
  ShadowScreen(std::uint16_t rows, std::uint16_t cols);
  ~ShadowScreen();
  ShadowScreen(ShadowScreen&&) noexcept;
  ShadowScreen& operator=(ShadowScreen&&) noexcept;

  // Straight into the emulation; `feed_shadow` is the agent's road.
  void write(std::string_view bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const;
  std::uint16_t cols() const;
  std::uint16_t cursor_row() const;
  std::uint16_t cursor_col() const;
  bool cursor_visible() const;
  bool alt_screen() const;
  MouseMode mouse_mode() const;
  MouseEncoding mouse_encoding() const;
  // "\x1b[m" and, unless the attributes are the defaults, the SGR sequence that sets them.
  std::string pen() const;
  ShadowCell cell(std::uint16_t row, std::uint16_t col) const;
  // The cells [first, end) of a row with the attributes they were drawn with, written from the
  // cursor's current position onwards; the pen is left as the last cell's.
  std::string format_cells(std::uint16_t row, std::uint16_t first, std::uint16_t end) const;

  // The mouse reporting the agent asked for with DEC private modes; a terminal reset clears it.
  void note_private_mode(std::uint32_t mode, bool set);
  void note_reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An unfinished escape sequence carried from one chunk to the next.
struct ShadowInput {
  std::string pending;
};

// Feeds a chunk of the agent's output: sequences split across chunks wait for their end, and the
// cursor movements the emulation lacks are rewritten into ones it has.
void feed_shadow(ShadowInput& input, ShadowScreen& screen, std::string_view chunk);

// The bytes that redraw a rectangle as the agent left it (cursor and pen are the caller's to
// restore).
std::string repaint_rect(const ShadowScreen& screen, const Rect& rect);

}  // namespace dorv::toast::shadow_input
