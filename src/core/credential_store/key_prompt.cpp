#include "core/credential_store/key_prompt.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/credential_store/store.hpp"

namespace dorv::credential_store {
namespace {

void stderr_bytes(std::string_view bytes) {
  (void)!::write(STDERR_FILENO, bytes.data(), bytes.size());
}

// A byte that is part of an escape sequence arrives right behind the Esc.
bool more_input_soon(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 30) == 1;
}

}  // namespace

std::optional<std::string> prompt_api_key(std::string_view display_name) {
  const std::string prompt = fmt::format("{} API key: ", display_name);
  const int fd = STDIN_FILENO;
  termios saved{};
  if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_oflag = saved.c_oflag;  // line ends stay as the terminal had them
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return std::nullopt;
  // Asked only once echo is off: a key typed as soon as the question shows is never echoed or
  // dropped by the switch to raw mode.
  if (!common::write_all(STDERR_FILENO, prompt)) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    return std::nullopt;
  }

  std::string text;
  std::optional<std::string> result;
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failing read cancels
    if (c == '\r' || c == '\n') {
      result = text;
      break;
    }
    if (c == 0x03) break;  // Ctrl+C
    if (c == 0x1b) {
      if (!more_input_soon(fd)) break;  // Esc alone
      // An escape sequence (an arrow, a function key): read it whole and ignore it.
      unsigned char s[16];
      (void)!::read(fd, s, sizeof s);
      continue;
    }
    if (c == 0x7f || c == 0x08) {
      if (text.empty()) continue;
      const std::size_t cut = common::utf8::boundary_before(text, text.size() - 1);
      ::explicit_bzero(text.data() + cut, text.size() - cut);
      text.resize(cut);
      stderr_bytes("\b \b");
      continue;
    }
    if (c < 0x20) continue;  // other control keys
    text.push_back(static_cast<char>(c));
    // One "*" per character: continuation bytes of a UTF-8 character add none.
    if ((c & 0xC0) != 0x80) stderr_bytes("*");
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  common::write_all(STDERR_FILENO, "\n");
  wipe(text);
  return result;
}

}  // namespace dorv::credential_store
