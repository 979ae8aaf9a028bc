/*
 * Counts the lines of a text that look like backtrace locations, cutting it line by line through
 * string views so that nothing is copied.
 */
#include "tools/symbols.hpp"

namespace dorv::symbols {

namespace {
// The scan starts at index 1: "a.c:12" passes, ":12" lacks the text and "a::b" the digit.
bool has_file_line(std::string_view rest) {
  // A ":" followed by at least one digit, after some text.
  for (std::size_t i = 1; i + 1 < rest.size(); ++i)
    if (rest[i] == ':' && rest[i + 1] >= '0' && rest[i + 1] <= '9') return true;
  return false;
}
}  // namespace

std::size_t count_file_line_frames(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without the npos case nl + 1 would wrap to 0 and the last line would be read forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("at ") && has_file_line(line.substr(3))) ++count;
  }
  return count;
}

}  // namespace dorv::symbols
