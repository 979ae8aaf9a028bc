#include "workflow/grind_scripts.hpp"

namespace dorv::grind_scripts {
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  auto sep = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' ||
           c == '\'' || c == '(' || c == ')' || c == ';' || c == '`';
  };
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || sep(text[i])) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}
}  // namespace dorv::grind_scripts
