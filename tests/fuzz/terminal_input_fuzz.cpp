// Console key events, as a capture worker receives them, through the translation into the bytes a
// terminal would send, one by one and as a batch of records whose UTF-16 surrogates are paired.
// Every 12 input bytes make one event. Each translation must return and keep the model: the key
// and modifiers it reports are the event's, a repeat is at least one, only an unshifted Enter
// submits, and a batch never sends bytes that are not UTF-8 (a lone surrogate becomes U+FFFD).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "ravelproc/terminal_input.hpp"
#include "runner/platform/windows/console_input.hpp"

namespace ti = ravelproc::terminal_input;

using dorv::fuzz::broken;

namespace {

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<ti::KeyEvent> batch;
  for (; size >= 12; data += 12, size -= 12) {
    ti::KeyEvent ev;
    ev.key_down = (data[0] & 1) != 0;
    // Repeats are kept small so one event cannot ask for megabytes of output.
    ev.repeat = static_cast<std::uint16_t>(data[1] % 8);
    ev.vk = u16(data + 2);
    ev.scan = u16(data + 4);
    ev.unicode = u16(data + 6);
    std::memcpy(&ev.control, data + 8, 4);
    batch.push_back(ev);
    auto e = ti::translate_key_event(ev);
    if (!ev.key_down) {
      if (e) broken("a key release was translated");
      continue;
    }
    if (!e) continue;
    if (e->vk != ev.vk) broken("the event's key changed");
    if (e->repeat < 1) broken("a repeat below one");
    if (e->shift != ((ev.control & 0x10) != 0)) broken("shift does not match the event");
    if (e->ctrl != ((ev.control & 0xC) != 0)) broken("ctrl does not match the event");
    if (e->alt != ((ev.control & 0x3) != 0)) broken("alt does not match the event");
    if (e->submit && (ev.vk != 0x0D || e->shift)) broken("a key other than Enter submits");
  }
  dorv::platform::windows::console_input::SurrogateCarry carry;
  for (const auto& item :
       dorv::platform::windows::console_input::translate_key_records(carry, batch)) {
    if (!common::utf8::valid(item.bytes)) broken("a batch sent bytes that are not UTF-8");
  }
  return 0;
}
