#pragma once
// User-facing messages on standard error: every line starts with "[dorv] ", optionally followed by
// a level word ("warning: ", "note: ", "error: "). No other module writes its own prefix.
#include <fmt/core.h>

#include <string>
#include <string_view>

namespace common::log {

enum class Level { plain, note, warning, error };

// Writes one whole line (prefix, level word, text, newline) with a single write so lines of
// concurrent threads never interleave.
void write(Level level, std::string_view text);
// Same, with another prefix such as "[dorv-daemon] ".
void write_prefixed(std::string_view prefix, Level level, std::string_view text);

// Same, the whole line (prefix included) in a terminal colour such as "\x1b[33m", reset before
// the newline.
void write_colored(std::string_view sgr, Level level, std::string_view text);

// Formats the line as write() would, without writing it (for tests and captured output).
std::string format_line(std::string_view prefix, Level level, std::string_view text);
// The line write() would write, for output that goes to a caller-given stream or is held.
std::string format_line(Level level, std::string_view text);
// The same without its newline: a message handed on as a text (a prompt, a held or queued line).
std::string format_message(Level level, std::string_view text);

template <class... A>
void plain(fmt::format_string<A...> f, A&&... a) {
  write(Level::plain, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void note(fmt::format_string<A...> f, A&&... a) {
  write(Level::note, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warning(fmt::format_string<A...> f, A&&... a) {
  write(Level::warning, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  write(Level::error, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace common::log
