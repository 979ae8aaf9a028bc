#pragma once
// Unicode general categories where a rule says "letter or digit" in the Unicode sense, and the
// terminal cell widths of a text's characters.
#include <cstddef>
#include <string_view>
#include <vector>

namespace dorv::unicode_class {

// A letter (Lu, Ll, Lt, Lm, Lo) or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// One character of a text (a view into it) and the terminal cells it takes: a combining mark
// takes none, a wide character two; a byte that is not UTF-8 counts as one character of one cell.
struct CellChar {
  std::string_view bytes;
  std::size_t cells = 1;
};
std::vector<CellChar> cell_chars(std::string_view s);
std::size_t cell_width(std::string_view s);

}  // namespace dorv::unicode_class
