#pragma once
// Percent-encoding of URL parts: one escape form (upper-case hex, as URLs are normalised) and one
// encoder that each caller gives the set of bytes its part leaves as they are.
#include <string>
#include <string_view>

namespace common::percent {

// Appends "%XY", the byte in upper-case hex.
inline void append_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// `text` with every byte for which `keep(byte)` is false escaped.
template <class Keep>
std::string encode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (keep(b))
      out += c;
    else
      append_escape(out, b);
  }
  return out;
}

}  // namespace common::percent
