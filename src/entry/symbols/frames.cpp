/*
 * Counts the backtrace lines that name a source position, taking the text line by line without
 * copying it.
 */
#include "entry/symbols/frames.hpp"

namespace dorv::symbols {
namespace {

// For "src/x.cpp:12:5" the first round finds 5 with another number before it and drops it; the
// second finds 12 after a plain file name and accepts. "x.cpp:" fails because no digits follow the
// colon.
bool has_file_line(std::string_view loc) {
  // The last ":<digits>" group (or the one before a trailing ":<column>") is the line.
  while (!loc.empty() && (loc.back() == ' ' || loc.back() == '\r')) loc.remove_suffix(1);
  for (int groups = 0; groups < 2; ++groups) {
    auto colon = loc.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == loc.size()) return false;
    auto digits = loc.substr(colon + 1);
    bool all = true;
    for (char c : digits) all = all && c >= '0' && c <= '9';
    if (!all) return false;
    std::string_view file = loc.substr(0, colon);
    auto prev = file.rfind(':');
    bool prev_is_number = prev != std::string_view::npos && prev + 1 < file.size();
    if (prev_is_number) {
      for (char c : file.substr(prev + 1)) prev_is_number = prev_is_number && c >= '0' && c <= '9';
    }
    if (!prev_is_number) return !file.empty();
    loc = file;
  }
  // Reached when both rounds found a number before the last one, as in "a:1:2:3".
  return !loc.empty();
}

}  // namespace

std::size_t count_file_line_frames(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (line.substr(0, 3) == "at " && has_file_line(line.substr(3))) ++count;
  }
  return count;
}

}  // namespace dorv::symbols
