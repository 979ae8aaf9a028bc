/*
 * Byte-level string helpers for shell text: splitting on Unicode white space, plus case folding,
 * comparison and digit tests that act on ASCII characters only, so multi-byte UTF-8 characters
 * pass through unchanged.
 */
#include "shell_ast/text.hpp"
#include "common/utf8.hpp"

namespace dorv::shell_ast::text {

std::vector<std::string> split_unicode_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < s.size()) {
    // A white-space character may span several bytes, so the scan jumps by its whole length. Runs
    // of them yield no empty words: " a  b" gives "a" and "b".
    if (const std::size_t l = common::utf8::white_space_len(s, i)) {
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
