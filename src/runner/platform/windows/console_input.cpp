/*
 * Turns console key records into input items and those items into bytes for the agent.
 * translate_key_record deals only with surrogates, and translate_key_records passes what it leaves
 * unhandled to the general translator. The carry belongs to the caller and must be kept between
 * calls, so that a pair may span two batches.
 */
#include "runner/platform/windows/console_input.hpp"

#include "common/utf8.hpp"

namespace dorv::platform::windows::console_input {
namespace {

std::string repeated(char32_t cp, std::uint16_t repeat) {
  std::string one;
  common::utf8::append(one, cp);
  std::string out;
  for (std::uint16_t n = repeat ? repeat : 1; n > 0; --n) out += one;
  return out;
}

}  // namespace

TranslatedRecord translate_key_record(SurrogateCarry& carry,
                                      const ravelproc::terminal_input::KeyEvent& record) {
  TranslatedRecord out;
  // Key-up records return before the carry is touched, so one arriving between two halves does not
  // break the pair.
  if (!record.key_down) return out;
  const std::uint16_t u = record.unicode;
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (carry.present) out.bytes = repeated(0xFFFD, 1);
    carry = {true, u, record.repeat};
    // Handled with no bytes of its own: the half waits in the carry and must not reach the general
    // translator.
    out.handled = true;
    return out;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) {
    char32_t cp = 0xFFFD;
    // For example, 0xD83D then 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A low half with
    // nothing carried stays U+FFFD.
    if (carry.present)
      cp = 0x10000 + ((static_cast<char32_t>(carry.unit) - 0xD800) << 10) +
           (static_cast<char32_t>(u) - 0xDC00);
    out.bytes = repeated(cp, record.repeat);
    carry = {};
    out.handled = true;
    return out;
  }
  // `handled` stays false, so the replacement for the lone half goes out first and this record is
  // still translated after it.
  if (carry.present) {
    out.bytes = repeated(0xFFFD, carry.repeat);
    carry = {};
  }
  return out;
}

std::vector<ravelproc::terminal_input::TerminalInputEvent> translate_key_records(
    SurrogateCarry& carry, const std::vector<ravelproc::terminal_input::KeyEvent>& records) {
  std::vector<ravelproc::terminal_input::TerminalInputEvent> items;
  for (const auto& rec : records) {
    TranslatedRecord t = translate_key_record(carry, rec);
    if (!t.bytes.empty())
      items.push_back(ravelproc::terminal_input::input_event_from_bytes(rec, std::move(t.bytes)));
    if (!t.handled) {
      if (auto ev = ravelproc::terminal_input::translate_key_event(rec))
        items.push_back(std::move(*ev));
    }
  }
  return items;
}

std::string translate_key_event(const ravelproc::terminal_input::TerminalInputEvent& event,
                                bool paste_option, const ImagePaste& paste) {
  const unsigned n = event.repeat == 0 ? 1 : event.repeat;
  if (event.vk == 13 && event.shift && !event.ctrl && !event.alt) {
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += "\x1b\r";
    return out;
  }
  if (event.vk == 86 && event.ctrl) {
    std::string out;
    // Tells a paste that returned empty text from no paste at all; only the latter falls back to
    // the key's own bytes.
    bool any = false;
    for (unsigned i = 0; i < n && paste; ++i)
      if (auto text = paste(paste_option)) {
        out += *text;
        any = true;
      }
    return any ? out : event.bytes;
  }
  return event.bytes;
}

common::Result<void> start(bool) {
  return common::fail("native console input requires an attached Windows console stdin");
}

}  // namespace dorv::platform::windows::console_input
