#include "common/log.hpp"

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
  const std::string line = format_line(prefix, level, text);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nothing better to do with a message
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void write(Level level, std::string_view text) {
  write_prefixed("[dorv] ", level, text);
}

}  // namespace common::log
