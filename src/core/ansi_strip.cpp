/*
 * Filters text in one forward pass, copying the bytes outside escape sequences.
 */
#include "core/ansi_strip.hpp"

namespace dorv::ansi_strip {

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      // Parameters such as `1;31` contain no letter, so `ESC[1;31mred` is skipped through the `m`
      // and leaves `red`.
      while (j < text.size() &&
             !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z')))
        ++j;
      i = j;  // the final letter (or the end) is skipped too
    }
  }
  return out;
}

}  // namespace dorv::ansi_strip
