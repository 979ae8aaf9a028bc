#pragma once
// What the shell does to a program word before it runs it, beyond the analysers' word values:
// globbing and brace expansion, read from the word as written. The guards use them to see which
// program a command word can name.
#include <string>
#include <string_view>
#include <vector>

namespace dorv::shell_ast::program_words {

// Unquoted glob characters in a word as written (`[` only with a closing `]`).
bool has_unquoted_glob(std::string_view source);
// An unquoted brace list (`{a,b}`) in a word as written.
bool has_unquoted_brace_list(std::string_view source);
// Bash brace expansion of a word's text, lists only (no sequences), at most 64 words.
std::vector<std::string> expand_brace_lists(std::string_view text);

}  // namespace dorv::shell_ast::program_words
