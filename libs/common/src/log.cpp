#include "common/log.hpp"

#include "common/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace common::log {

namespace {
std::string_view level_word(Level level) {
  switch (level) {
    case Level::note:
      return "note: ";
    case Level::warning:
      return "warning: ";
    case Level::error:
      return "error: ";
    case Level::plain:
      break;
  }
  return "";
}
}  // namespace

std::string format_line(std::string_view prefix, Level level, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + 10 + text.size());
  line.append(prefix).append(level_word(level)).append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void write_prefixed(std::string_view prefix, Level level, std::string_view text) {
  // Standard error that is gone leaves nothing better to do with a message.
  (void)write_all(STDERR_FILENO, format_line(prefix, level, text));
}

void write(Level level, std::string_view text) {
  write_prefixed("[dorv] ", level, text);
}

}  // namespace common::log
