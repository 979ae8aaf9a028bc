#pragma once
// The one UTF-8 validator: well-formed means no overlong forms, no surrogates, nothing past
// U+10FFFF. Inline because the JSON reader calls it once per non-ASCII byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::utf8 {

// Length of the well-formed sequence that starts at p (p < end), or 0 when the bytes there are not
// one (a stray continuation byte, a bad lead byte, a truncated or malformed sequence).
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const std::size_t n = static_cast<std::size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

inline std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return sequence_length(p + i, p + s.size());
}

inline bool valid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most text checked here is plain ASCII.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const std::size_t n = sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Where the first ill-formed sequence stands. `length` is the byte count of that sequence's
// longest valid prefix plus the bad byte (at least 1), or 0 when the text ends inside a sequence
// that was well-formed so far.
struct Invalid {
  std::size_t valid_up_to = 0;
  std::size_t length = 0;
};

inline std::optional<Invalid> first_invalid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = sequence_length(p + i, p + n);
    if (len != 0) {
      i += len;
      continue;
    }
    const unsigned char first = p[i];
    const std::size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                              : first >= 0xE0 && first <= 0xEF ? 3
                              : first >= 0xF0 && first <= 0xF4 ? 4
                                                               : 0;
    if (width == 0) return Invalid{i, 1};
    if (i + 1 >= n) return Invalid{i, 0};
    const unsigned char second = p[i + 1];
    bool ok_second;
    if (width == 2) {
      ok_second = cont(second);
    } else if (width == 3) {
      ok_second = first == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                  : first == 0xED ? (second >= 0x80 && second <= 0x9F)
                                  : cont(second);
    } else {
      ok_second = first == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                  : first == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                  : cont(second);
    }
    if (!ok_second) return Invalid{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Invalid{i, 0};
      if (!cont(p[i + k])) return Invalid{i, k};
    }
    return Invalid{i, width};  // not reached: a full, well-formed sequence has a length
  }
  return std::nullopt;
}

// Decodes the code point at s[i] and moves i past it; nullopt (i unchanged) when ill-formed.
inline std::optional<char32_t> decode(std::string_view s, std::size_t& i) noexcept {
  const std::size_t len = sequence_length(s, i);
  if (len == 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  char32_t cp;
  switch (len) {
    case 1:
      cp = p[0];
      break;
    case 2:
      cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  i += len;
  return cp;
}

// The code points of `s`; a byte that starts no well-formed sequence stands for itself (its value
// as the code point), so text that is not UTF-8 still gives one unit per stray byte.
inline std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (auto cp = decode(s, i)) {
      out.push_back(*cp);
    } else {
      out.push_back(static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

// The length a lead byte announces: 1 for ASCII, 2 to 4 for a lead byte, 0 for a continuation
// byte or one that never leads (for input that arrives a byte at a time).
constexpr std::size_t lead_length(unsigned char c) noexcept {
  return c < 0x80                 ? 1
         : c >= 0xC2 && c <= 0xDF ? 2
         : c >= 0xE0 && c <= 0xEF ? 3
         : c >= 0xF0 && c <= 0xF4 ? 4
                                  : 0;
}

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF; callers pass no surrogates).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space: the ASCII tab to carriage return and space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Byte length of the well-formed white-space character at s[i], 0 when there is none.
inline std::size_t white_space_len(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return 0;
  std::size_t at = i;
  const auto cp = decode(s, at);
  return cp && is_white_space(*cp) ? at - i : 0;
}

// `s` without leading and trailing Unicode white space.
inline std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t b = 0;
  while (std::size_t l = white_space_len(s, b)) b += l;
  std::size_t e = s.size();
  while (e > b) {
    // A white-space character is one to three bytes long.
    std::size_t l = 0;
    for (std::size_t len = 1; len <= 3 && len <= e - b; ++len) {
      if (white_space_len(s, e - len) == len) {
        l = len;
        break;
      }
    }
    if (l == 0) break;
    e -= l;
  }
  return s.substr(b, e - b);
}

// The first `n` characters (Unicode scalar values) of the text; a byte that is not part of a
// well-formed sequence counts as one character.
inline std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) {
    const std::size_t len = sequence_length(s, at);
    at += len == 0 ? 1 : len;
  }
  return s.substr(0, at);
}

// The largest cut at or before `at` (at most the text's length) that does not split a sequence:
// it backs up over continuation bytes, so a cut text keeps whole characters.
constexpr std::size_t boundary_before(std::string_view s, std::size_t at) noexcept {
  if (at >= s.size()) return s.size();
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
inline std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace common::utf8
