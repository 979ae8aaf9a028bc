/*
 * Finds Ctrl+C in user input, either as the raw byte or as a key report ending in u. detect_ctrl_c
 * joins the held tail to the new chunk, cuts out each CSI sequence and lets is_ctrl_c_report judge
 * its parameters. What is still incomplete at the end is held for the next call.
 */
#include "runner/session_stdin/ctrl_c.hpp"

#include <cstdint>
#include <optional>

namespace dorv::session_stdin {
namespace {

constexpr std::size_t kMaxHeld = 32;

// Decimal with an optional leading "+", at most 32 bits; nothing for anything else.
std::optional<std::uint32_t> number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v far below the 64-bit limit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Gives an empty view for a missing field as well as an empty one; has_field tells the two apart.
std::string_view field(std::string_view s, char sep, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto p = s.find(sep);
    if (p == std::string_view::npos) return {};
    s.remove_prefix(p + 1);
  }
  return s.substr(0, s.find(sep));
}

bool has_field(std::string_view s, char sep, std::size_t index) {
  std::size_t count = 1;
  for (char c : s) count += c == sep;
  return index < count;
}

bool is_ctrl_c_report(std::string_view params) {
  const std::string_view key_field = field(params, ';', 0);
  const auto key = number(field(key_field, ':', 0));
  // 99 is c and 67 is C.
  if (!key || (*key != 99 && *key != 67)) return false;
  if (!has_field(params, ';', 1)) return false;
  const std::string_view mod_field = field(params, ';', 1);
  const auto mods = number(field(mod_field, ':', 0));
  // The modifier field is one more than its bit mask, and Ctrl is bit 4: 5 gives 4 and matches, 6
  // gives 5 (Shift and Ctrl) and matches, 2 gives 1 and does not.
  if (!mods || *mods < 1 || ((*mods - 1) & 4) == 0) return false;
  if (has_field(mod_field, ':', 1)) {
    const auto type = number(field(mod_field, ':', 1));
    if (!type) return false;
    // Event type 3 is a key release, so one keystroke does not count twice.
    if (*type == 3) return false;
  }
  return true;
}

}  // namespace

bool detect_ctrl_c(CtrlCScanState& state, std::string_view chunk) {
  std::string data = std::move(state.held);
  state.held.clear();
  data.append(chunk);
  bool found = false;
  std::size_t pos = 0;
  while (true) {
    const auto esc = data.find("\x1b[", pos);
    if (esc == std::string::npos) {
      if (!data.empty() && data.back() == '\x1b' && data.size() - 1 >= pos)
        state.held = data.substr(data.size() - 1);
      break;
    }
    std::size_t end = esc + 2;
    while (end < data.size() && !(static_cast<unsigned char>(data[end]) >= 0x40 &&
                                  static_cast<unsigned char>(data[end]) <= 0x7E))
      ++end;
    if (end >= data.size()) {
      // No final byte yet, so the sequence is kept from its ESC onwards.
      state.held = data.substr(esc);
      break;
    }
    if (data[end] == 'u' &&
        is_ctrl_c_report(std::string_view(data).substr(esc + 2, end - esc - 2))) {
      found = true;
      state.held.clear();
      break;
    }
    pos = end + 1;
  }
  if (state.held.size() > kMaxHeld) state.held.clear();
  // Only the new chunk is searched, because a 0x03 in the held bytes was reported when it arrived.
  return found || chunk.find('\x03') != std::string_view::npos;
}

}  // namespace dorv::session_stdin
