/*
 * Joins a prefix, a level word and a text into one line and sends it to standard error.
 * format_line ends each line with a newline, and the other functions build on that: format_message
 * removes it and write_colored inserts before it.
 */
#include "common/log.hpp"

#include "common/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace common::log {

namespace {
constexpr std::string_view kPrefix = "[dorv] ";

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
  // Ten covers the longest level word, "warning: " with nine characters, plus the newline.
  line.reserve(prefix.size() + 10 + text.size());
  line.append(prefix).append(level_word(level)).append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

std::string format_line(Level level, std::string_view text) {
  return format_line(kPrefix, level, text);
}

std::string format_message(Level level, std::string_view text) {
  std::string line = format_line(kPrefix, level, text);
  // Cannot hit an empty string, since format_line has just ensured the newline.
  line.pop_back();
  return line;
}

void write_prefixed(std::string_view prefix, Level level, std::string_view text) {
  // Standard error that is gone leaves nothing better to do with a message.
  (void)write_all(STDERR_FILENO, format_line(prefix, level, text));
}

void write_colored(std::string_view sgr, Level level, std::string_view text) {
  std::string line(sgr);
  line += format_line(kPrefix, level, text);
  // The reset goes before the newline, so the colour ends on its own line.
  line.insert(line.size() - 1, "\x1b[0m");
  (void)write_all(STDERR_FILENO, line);
}

void write(Level level, std::string_view text) {
  write_prefixed(kPrefix, level, text);
}

}  // namespace common::log
