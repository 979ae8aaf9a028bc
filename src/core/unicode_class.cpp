#include "core/unicode_class.hpp"

#include <utf8proc.h>

#include "common/utf8.hpp"

namespace dorv::unicode_class {

bool is_alphanumeric(char32_t c) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

std::vector<CellChar> cell_chars(std::string_view s) {
  std::vector<CellChar> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    auto cp = common::utf8::decode(s, at);
    if (!cp) {
      out.push_back({s.substr(i, 1), 1});
      ++i;
      continue;
    }
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(*cp));
    out.push_back({s.substr(i, at - i), w < 0 ? 0 : static_cast<std::size_t>(w)});
    i = at;
  }
  return out;
}

std::size_t cell_width(std::string_view s) {
  std::size_t n = 0;
  for (const auto& c : cell_chars(s)) n += c.cells;
  return n;
}

}  // namespace dorv::unicode_class
