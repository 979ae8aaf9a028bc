#pragma once
// Small text helpers of the shell analysers (UTF-8 aware where the rules say Unicode).
#include <string>
#include <string_view>
#include <vector>

namespace dorv::shell_ast::text {

std::vector<std::string> split_unicode_ws(std::string_view s);
inline bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
bool all_ascii_digits(std::string_view s);  // false for the empty text

}  // namespace dorv::shell_ast::text
