#pragma once
// Word splitting of the grind router's script detection.
#include <string_view>
#include <vector>

namespace dorv::grind_scripts {
// Pieces between separators (whitespace, quotes, parentheses, ";" and the backtick); pieces may
// be empty.
std::vector<std::string_view> split_words(std::string_view text);
}  // namespace dorv::grind_scripts
