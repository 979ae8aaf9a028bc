/*
 * Splits remote terminal output into plain text and escape sequences and decides for each sequence
 * whether it is copied, rewritten or dropped. sanitize_output puts the carry before the new bytes,
 * gets each sequence's extent from sequence_end and chooses a rule by the byte after ESC. The
 * caller's carry is the only state between calls, so the chunks of one stream must come in order
 * and with the same carry.
 */
#include "runner/remote_connect/filter.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace dorv::remote_connect::mirror {

namespace {

constexpr char kEsc = '\x1b';

// These five bytes open the DCS, SOS, OSC, PM and APC strings, which run to a terminator instead
// of ending at a final byte.
bool is_string_intro(char c) { return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_'; }

// End (one past) of the sequence starting at `i` (an ESC), or none when the input ends first.
std::optional<std::size_t> sequence_end(std::string_view in, std::size_t i) {
  if (i + 1 >= in.size()) return std::nullopt;
  const char second = in[i + 1];
  if (is_string_intro(second)) {
    for (std::size_t j = i + 2; j < in.size(); ++j) {
      // Only an OSC may end in BEL; the other strings need ESC and a backslash. An ESC as the last
      // byte is no terminator yet, so the sequence counts as unfinished.
      if (second == ']' && in[j] == '\x07') return j + 1;
      if (in[j] == kEsc && j + 1 < in.size() && in[j + 1] == '\\') return j + 2;
    }
    return std::nullopt;
  }
  if (second == '[') {
    for (std::size_t j = i + 2; j < in.size(); ++j) {
      // Parameter and intermediate bytes lie below 0x40, so the first byte from 0x40 to 0x7E is
      // the final one: `ESC [ 3 1 m` ends after the `m`.
      auto b = static_cast<unsigned char>(in[j]);
      if (b >= 0x40 && b <= 0x7E) return j + 1;
    }
    return std::nullopt;
  }
  // Any other sequence is optional intermediate bytes and one final byte: `ESC 7` takes two bytes,
  // `ESC ( B` three.
  std::size_t j = i + 1;
  while (j < in.size() && static_cast<unsigned char>(in[j]) >= 0x20 &&
         static_cast<unsigned char>(in[j]) <= 0x2F)
    ++j;
  if (j >= in.size()) return std::nullopt;
  return j + 1;
}

// The payload of a string sequence: between the two introducing bytes and the terminator.
std::string_view string_payload(std::string_view seq) {
  std::size_t tail = seq.back() == '\x07' ? 1 : 2;
  return seq.substr(2, seq.size() - 2 - tail);
}

// A field that is exactly `?` asks for a value, so `10;?` is dropped while a payload that sets a
// colour, `10;#ffffff`, passes.
bool osc_dropped(std::string_view payload) {
  if (payload.starts_with("52;")) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = payload.find(';', start);
    std::string_view field = payload.substr(start, semi == std::string_view::npos ? semi : semi - start);
    if (field == "?") return true;
    if (semi == std::string_view::npos) return false;
    start = semi + 1;
  }
}

bool is_number_between(std::string_view field, std::uint32_t lo, std::uint32_t hi) {
  // At most ten digits are accepted, so the 64-bit sum cannot overflow.
  if (field.empty() || field.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v >= lo && v <= hi;
}

// Appends the control sequence `seq` (ESC [ ... F) as it should reach the console, or nothing.
void filter_csi(std::string_view seq, std::string& out) {
  const char f = seq.back();
  std::string_view text = seq.substr(2, seq.size() - 3);
  char prefix = 0;
  if (!text.empty() && (text[0] == '<' || text[0] == '=' || text[0] == '>' || text[0] == '?'))
    prefix = text[0];
  std::string_view params = prefix ? text.substr(1) : text;
  auto copy = [&] { out.append(seq); };
  auto private_modes = [&] {
    // Blocked modes are cut out of a list and the rest is rebuilt: `ESC [ ? 25;1000 h` becomes
    // `ESC [ ? 25 h`. With no mode kept, nothing is written.
    if (prefix != '?' || (f != 'h' && f != 'l')) return copy();
    std::string kept;
    bool any = false;
    std::size_t start = 0;
    for (;;) {
      std::size_t semi = params.find(';', start);
      std::string_view field =
          params.substr(start, semi == std::string_view::npos ? semi : semi - start);
      if (keep_private_mode(field)) {
        if (any) kept.push_back(';');
        kept.append(field);
        any = true;
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (!any) return;
    out.append("\x1b[?");
    out.append(kept);
    out.push_back(f);
  };
  auto mode_request = [&] {
    // A `$` marks a request for a mode's state, which the terminal would answer; other `p`
    // sequences, such as the soft reset `ESC [ ! p`, are copied.
    if (text.find('$') != std::string_view::npos) return;
    private_modes();
  };
  if (f == 'c' || f == 'n') return;
  if (prefix == '>') {
    if (f == 'm' || f == 'q' || f == 'u') return;
    if (f == 'p') return mode_request();
    return copy();
  }
  if (prefix) {
    if (f == 'p') return mode_request();
    if (f == 't') return copy();
    if (f == 'u') return;
    return private_modes();
  }
  if (f == 'p') return mode_request();
  if (f == 't') {
    // Operations 11 to 21 ask for window state, size or title: `ESC [ 14 t` is dropped, `ESC [
    // 22;0 t` is copied.
    std::string_view first = params.substr(0, params.find(';'));
    if (is_number_between(first, 11, 21)) return;
    return copy();
  }
  copy();
}

}  // namespace

bool keep_private_mode(std::string_view field) {
  // The sign is skipped and the value compared as a number, so `+1000` and `01000` are blocked
  // just like `1000`.
  std::string_view digits = field.starts_with('+') ? field.substr(1) : field;
  if (digits.empty()) return true;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return true;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and
    // cannot wrap.
    if (v > UINT32_MAX) return true;
  }
  static constexpr std::array<std::uint64_t, 12> kBlocked{9,    1000, 1001, 1002, 1003, 1004,
                                                          1005, 1006, 1015, 1016, 2004, 9001};
  for (auto b : kBlocked)
    if (v == b) return false;
  return true;
}

std::string sanitize_output(std::string& carry, std::string_view bytes) {
  std::string joined;
  std::string_view in = bytes;
  if (!carry.empty()) {
    joined = std::move(carry);
    joined.append(bytes);
    in = joined;
  }
  carry.clear();
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t esc = in.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, esc - i));
    auto end = sequence_end(in, esc);
    if (!end) {
      if (in.size() - esc <= kMaxCarry) {
        // For the chunk `ab ESC [ 3` the text `ab` goes out and `ESC [ 3` waits; with `1mX` next,
        // the joined `ESC [ 31m` is judged as a whole.
        carry.assign(in.substr(esc));
        break;
      }
      out.push_back(kEsc);
      i = esc + 1;
      continue;
    }
    std::string_view seq = in.substr(esc, *end - esc);
    const char second = seq[1];
    if (second == 'P') {
      std::string_view p = string_payload(seq);
      // These two prefixes are requests for terminfo capabilities and for settings, which a
      // terminal answers; other DCS strings pass.
      if (!p.starts_with("+q") && !p.starts_with("$q")) out.append(seq);
    } else if (second == ']') {
      if (!osc_dropped(string_payload(seq))) out.append(seq);
    } else if (second == '[') {
      filter_csi(seq, out);
    } else {
      out.append(seq);
    }
    i = *end;
  }
  return out;
}

}  // namespace dorv::remote_connect::mirror
