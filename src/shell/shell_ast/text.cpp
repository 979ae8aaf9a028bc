/*
 * Splits text into words at Unicode white space, strips quotes from word ends and tests for
 * digits, with no state kept between calls.
 */
#include "shell/shell_ast/text.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace dorv::shell_ast::text {

std::vector<std::string> split_unicode_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < s.size()) {
    if (const std::size_t l = common::utf8::white_space_len(s, i)) {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      i += l;
      start = i;
    } else {
      ++i;
    }
  }
  // The loop stores a word only on meeting white space, so a last word that runs to the end is
  // added here.
  if (s.size() > start) out.emplace_back(s.substr(start));
  return out;
}

// Each end is stripped by itself, so the quotes need not match: `'a"` gives `a`.
std::string_view trim_quote_chars(std::string_view s) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!common::ascii::is_digit(c)) return false;
  }
  return true;
}

}  // namespace dorv::shell_ast::text
