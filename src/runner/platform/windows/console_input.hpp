#pragma once
// Console key records to the bytes the agent's terminal expects, pairing UTF-16 surrogates that
// arrive as two records. The records come from the native console input reader.
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace dorv::platform::windows::console_input
