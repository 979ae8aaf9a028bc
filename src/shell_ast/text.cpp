#include "shell_ast/text.hpp"

namespace dorv::shell_ast::text {

std::size_t unicode_space_len(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    const unsigned b = at(2);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {
// Byte length of the white-space character that ends at s[end-1], 0 when none.
std::size_t unicode_space_len_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (unicode_space_len(s, end - len) == len) return len;
  }
  return 0;
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (std::size_t l = unicode_space_len(s, b)) b += l;
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t l = unicode_space_len_before(s, e);
    if (l == 0) break;
    e -= l;
  }
  return s.substr(b, e - b);
}

std::vector<std::string> split_unicode_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < s.size()) {
    if (const std::size_t l = unicode_space_len(s, i)) {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      i += l;
      start = i;
    } else {
      ++i;
    }
  }
  if (s.size() > start) out.emplace_back(s.substr(start));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace dorv::shell_ast::text
