#pragma once
// Console key records to the bytes the agent's terminal expects, pairing UTF-16 surrogates that
// arrive as two records. The records come from the native console input reader.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "ravelproc/terminal_input.hpp"

namespace dorv::platform::windows::console_input {

struct SurrogateCarry {
  bool present = false;
  std::uint16_t unit = 0;
  std::uint16_t repeat = 1;
};

struct TranslatedRecord {
  std::string bytes;
  bool handled = false;
};

TranslatedRecord translate_key_record(SurrogateCarry& carry,
                                      const ravelproc::terminal_input::KeyEvent& record);
// One input item per record that yields bytes, in record order.
std::vector<ravelproc::terminal_input::TerminalInputEvent> translate_key_records(
    SurrogateCarry& carry, const std::vector<ravelproc::terminal_input::KeyEvent>& records);

// The console input mode while the native reader runs: processed, line and echo input and
// quick-edit off (0xCF cleared), window input and extended flags on (0x88), the rest kept.
constexpr std::uint32_t native_input_mode(std::uint32_t saved) {
  return (saved & ~std::uint32_t{0xCF}) | 0x88;
}

// The image paste of Ctrl+V: the text to send for one attempt, none when the clipboard has no
// image (or the attempt failed).
using ImagePaste = std::function<std::optional<std::string>(bool paste_option)>;

// The adapter's bytes for one key event: Shift+Enter is ESC CR (repeat times), Ctrl+V tries the
// image paste (repeat times) and falls back to the key's own bytes, every other key is its
// bytes. A repeat count of 0 counts as 1.
std::string translate_key_event(const ravelproc::terminal_input::TerminalInputEvent& event,
                                bool paste_option, const ImagePaste& paste);

// The native reader needs an attached Windows console on standard input; this platform has
// none, so it always fails with the Part's text and no console mode is touched.
common::Result<void> start(bool paste_option);

}  // namespace dorv::platform::windows::console_input
