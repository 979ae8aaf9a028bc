#include "shell/shell_ast/program_words.hpp"

namespace dorv::shell_ast::program_words {

namespace {

// The first top-level list is expanded and each result expanded again, so nested and repeated
// lists multiply out as in bash; the count stops growing at 64.
void expand_into(const std::string& text, std::vector<std::string>& out) {
  if (out.size() >= 64) return;
  std::size_t open = std::string::npos;
  int depth = 0;
  std::vector<std::size_t> commas;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (depth++ == 0) {
        open = i;
        commas.clear();
      }
    } else if (text[i] == ',' && depth == 1) {
      commas.push_back(i);
    } else if (text[i] == '}' && depth > 0 && --depth == 0) {
      if (commas.empty()) continue;
      const std::string pre = text.substr(0, open), post = text.substr(i + 1);
      std::size_t from = open + 1;
      commas.push_back(i);
      for (std::size_t c : commas) {
        expand_into(pre + text.substr(from, c - from) + post, out);
        from = c + 1;
      }
      return;
    }
  }
  if (!text.empty()) out.push_back(text);
}

// True when `hit` holds for some character outside quotes and not escaped by a backslash.
template <typename Hit>
bool any_unquoted(std::string_view src, Hit hit) {
  char quote = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\') {
        ++i;
      }
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (hit(c)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool has_unquoted_glob(std::string_view src) {
  bool open_bracket = false;
  return any_unquoted(src, [&](char c) {
    if (c == '[') open_bracket = true;
    return c == '*' || c == '?' || (c == ']' && open_bracket);
  });
}

bool has_unquoted_brace_list(std::string_view src) {
  int depth = 0;
  return any_unquoted(src, [&](char c) {
    if (c == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    return c == ',' && depth > 0;
  });
}

std::vector<std::string> expand_brace_lists(std::string_view text) {
  std::vector<std::string> out;
  expand_into(std::string(text), out);
  return out;
}

}  // namespace dorv::shell_ast::program_words
