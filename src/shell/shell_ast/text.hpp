#pragma once
// Small text helpers of the shell analysers (UTF-8 aware where the rules say Unicode).
#include <string>
#include <string_view>
#include <vector>

namespace dorv::shell_ast::text {

std::vector<std::string> split_unicode_ws(std::string_view s);
bool all_ascii_digits(std::string_view s);  // false for the empty text
inline bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
// `s` without the quote characters (' and ") at either end, as a guard reads a program word
// whose quoting the analyser left on.
std::string_view trim_quote_chars(std::string_view s);

}  // namespace dorv::shell_ast::text
