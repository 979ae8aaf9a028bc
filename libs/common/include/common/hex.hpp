#pragma once
// Lower-case hexadecimal of bytes, two digits a byte with the high half first: digests, tokens
// and names made from bytes are written this way (URL escapes are upper-case: percent.hpp).
// Reading a digit back is `ascii::hex_value`.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace common::hex {

// The lower-case digit of the low four bits of `v`.
constexpr char digit(unsigned v) noexcept {
  return "0123456789abcdef"[v & 15];
}

// Appends the two digits of `byte`.
inline void append(std::string& out, std::uint8_t byte) {
  out += digit(byte >> 4);
  out += digit(byte);
}

inline std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (std::uint8_t b : bytes) {
    *p++ = digit(b >> 4);
    *p++ = digit(b);
  }
  return out;
}

inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Which letters a digit may be written in: only the lower-case ones encode() writes (digests and
// ids this system names things by), or either case (ids others write).
enum class Letters { lower, any };

// Whether every byte of `text` is a hexadecimal digit (the empty text included: callers check
// the length they need).
constexpr bool all_digits(std::string_view text, Letters letters = Letters::lower) noexcept {
  for (char c : text)
    if (ascii::hex_value(c) < 0 || (letters == Letters::lower && c >= 'A' && c <= 'F'))
      return false;
  return true;
}

}  // namespace common::hex
