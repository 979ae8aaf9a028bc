#pragma once
// Percent-encoding of URL parts: one escape form (upper-case hex, as URLs are normalised), one
// encoder that each caller gives the set of bytes its part leaves as they are, and one decoder.
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace common::percent {

// Appends "%XY", the byte in upper-case hex.
inline void append_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// `text` with every byte for which `keep(byte)` is false escaped, and a space written "+" when
// `space_as_plus` (form encoding) and the space is not kept.
template <class Keep>
std::string encode(std::string_view text, Keep keep, bool space_as_plus = false) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (keep(b))
      out += c;
    else if (c == ' ' && space_as_plus)
      out += '+';
    else
      append_escape(out, b);
  }
  return out;
}

// The unreserved characters of a URI: ASCII letters, digits and "-._~".
constexpr bool unreserved(unsigned char b) noexcept {
  return ascii::is_alnum(static_cast<char>(b)) || b == '-' || b == '.' || b == '_' || b == '~';
}

// One path segment or query value: every byte but the unreserved ones escaped.
inline std::string encode_component(std::string_view text) {
  return encode(text, unreserved);
}

// `text` with each "%XY" (two hex digits of either case) read as its byte, and "+" as a space
// when `plus_as_space` (form encoding); a "%" without two hex digits after it stays as it is. The
// bytes are given back as they are: the caller decides what text that is not UTF-8 becomes.
inline std::string decode(std::string_view text, bool plus_as_space = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = ascii::hex_value(text[i + 1]);
      const int lo = ascii::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c == '+' && plus_as_space ? ' ' : c;
  }
  return out;
}

}  // namespace common::percent
